// duskmere check on a client folder whose disk fills up during the pass: a small
// tmpfs mounted over the folder in a private mount namespace. The record that no
// longer fits fails with a message naming the cause; every client file holds its
// old or its new content, and no temporary file is left.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "publish/Signing.h"
#include "testing/HttpServer.h"
#include "testing/MountNamespace.h"
#include "testing/SignedTree.h"
#include "testing/Subprocess.h"
#include "testing/TempDir.h"
#include "testing/ZipBuilder.h"
#include "update/list/Crc.h"
#include "update/trust/TrustedComment.h"

namespace fs = std::filesystem;

namespace duskmere {
namespace {

using testing::CrcOf;
using testing::HttpServer;
using testing::TempDir;
using testing::ZipBuilder;

constexpr unsigned long kDiskSize = 2 * 1024 * 1024;
constexpr unsigned long kPage = 4096;

// Bytes that do not compress, so an archive is as large as its content.
std::string Noise(std::size_t count, std::uint32_t seed) {
  std::string out(count, '\0');
  for (char& c : out) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 24);
  }
  return out;
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary)
      .write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    names.insert(fs::relative(e.path(), dir).string());
  }
  return names;
}

unsigned long FreePages(const std::string& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return 0;
  return st.f_bavail * st.f_frsize / kPage;
}

class DiskFullTest : public ::testing::Test {
 protected:
  // Runs body in a child with a kDiskSize tmpfs over client; body returns 0 when
  // every expectation held and writes what it saw to the report file.
  void RunOnFullDisk(const std::function<bool(std::string&)>& body) {
    const std::string report = log.File("report");
    const std::optional<int> rc = testing::RunWithPrivateMounts([&] {
      if (!testing::MountTmpfs(client.Path(), kDiskSize)) return 126;
      std::string seen;
      const bool ok = body(seen);
      WriteFile(report, seen);
      return ok ? 0 : 1;
    });
    if (!rc) GTEST_SKIP() << "no private mount namespace or tmpfs here";
    EXPECT_EQ(*rc, 0) << ReadFile(report);
  }

  testing::ProgramResult Check() {
    return testing::RunAndWait({DM_TOOL_PATH, "check", "--full", client.Path()});
  }

  std::string List(const std::string& records, int count) {
    return "[files]\r\nfcount=" + std::to_string(count + 1) + "\r\n" + records +
           "[misc]\r\nModifyHost=0\r\n";
  }

  TempDir client;  // the mount point; what is written here vanishes with the child
  TempDir log;
  HttpServer server;
};

// The second file's new version fits on the disk as an archive but not once more
// unpacked, and the third one's archive does not fit at all: both are refused with
// the room they need and the room there is.
TEST_F(DiskFullTest, RecordsThatNoLongerFitFailAndLeaveTheirOldContent) {
  const std::string oldBig = Noise(600 * 1024, 1), newBig = Noise(900 * 1024, 2);
  const std::string oldHuge = Noise(100 * 1024, 3), newHuge = Noise(1700 * 1024, 4);
  const std::string bigArchive = ZipBuilder::SingleEntry("big", newBig);
  const std::string hugeArchive = ZipBuilder::SingleEntry("huge", newHuge);
  server.Body("/small.txt.zip", ZipBuilder::SingleEntry("small", "new small"));
  server.Body("/big.dat.zip", bigArchive);
  server.Body("/huge.dat.zip", hugeArchive);
  server.Body("/updates.lst",
              List("F1=small.txt|" + CrcOf("new small") +
                       "|100|n\r\n"
                       "F2=big.dat|" +
                       CrcOf(newBig) + "|" + std::to_string(bigArchive.size()) +
                       "|n\r\n"
                       "F3=huge.dat|" +
                       CrcOf(newHuge) + "|" + std::to_string(hugeArchive.size()) + "|n\r\n",
                   3));

  RunOnFullDisk([&](std::string& seen) {
    // One download at a time: the disk fills in record order, so which record
    // still fits is known. With several at once any of them may meet the full disk.
    WriteFile(client.File("updater.ini"),
              "[main]\r\nUpdatesUrl=" + server.Url("/") + "\r\nDownloads=1\r\n");
    WriteFile(client.File("small.txt"), "old small");
    WriteFile(client.File("big.dat"), oldBig);
    WriteFile(client.File("huge.dat"), oldHuge);
    const testing::ProgramResult r = Check();
    seen = "exit " + std::to_string(r.ExitCode) + "\n" + r.Output;
    const std::set<std::string> names = Names(client.Path());
    for (const std::string& n : names) seen += "left: " + n + "\n";
    // Each is refused before a byte of it is written, saying what it needs (the
    // unpacked size, the archive's size) and what is free.
    const std::string bigLine =
        "ERROR: big.dat: Not enough disk space: " + std::to_string(newBig.size()) +
        " bytes needed, ";
    const std::string hugeLine =
        "ERROR: huge.dat: Not enough disk space: " + std::to_string(hugeArchive.size()) +
        " bytes needed, ";
    return r.ExitCode == 1 && r.Output.find(bigLine) != std::string::npos &&
           r.Output.find(hugeLine) != std::string::npos &&
           r.Output.find("ERROR: small.txt") == std::string::npos &&
           ReadFile(client.File("small.txt")) == "new small" &&
           ReadFile(client.File("big.dat")) == oldBig &&
           ReadFile(client.File("huge.dat")) == oldHuge &&
           names == std::set<std::string>{"updater.ini", "small.txt", "big.dat", "huge.dat"};
  });
}

// With a PublicKey the archive fills the disk to its last page, so the signature
// fetched after it cannot be written: the record fails and nothing is left of it.
TEST_F(DiskFullTest, SignatureThatDoesNotFitFailsTheRecord) {
  const SecretKey key = GenerateSecretKey();
  const std::string content = Noise(300 * 1024, 5);
  const std::string archive = ZipBuilder::SingleEntry("x", content);
  const std::string list =
      List("F1=x.dat|" + CrcOf(content) + "|" + std::to_string(archive.size()) + "|n\r\n", 1);
  server.Body("/x.dat.zip", archive);
  server.Body("/updates.lst", list);
  {
    TempDir signing;
    WriteFile(signing.File("x.dat.zip"), archive);
    WriteSignatureFile(
        key, signing.File("x.dat.zip"),
        FormatFileComment({"x.dat", CrcOf(content), std::to_string(archive.size())}));
    server.Body("/x.dat.zip.minisig", ReadFile(signing.File("x.dat.zip.minisig")));
    WriteFile(signing.File("updates.lst"), list);
    WriteSignatureFile(key, signing.File("updates.lst"),
                       FormatListComment({1, testing::InThirtyDays()}));
    server.Body("/updates.lst.minisig", ReadFile(signing.File("updates.lst.minisig")));
  }

  RunOnFullDisk([&](std::string& seen) {
    // One download at a time: the signature's fetch follows the archive's, so it is
    // the one that meets the full disk. With several at once the signature comes
    // beside the archive, and either may be the one that does not fit.
    WriteFile(client.File("updater.ini"),
              "[main]\r\nUpdatesUrl=" + server.Url("/") +
                  "\r\nDownloads=1\r\nPublicKey=" + PublicKeyLine(key.Public()) + "\r\n");
    // The list the run fetches replaces one of the same size, and the state already
    // holds its serial, so after its fetch exactly the archive's pages are free.
    WriteFile(client.File("updates.lst"), list);
    WriteFile(client.File("updater.state"), "[list]\r\nSerial=1\r\n");
    const unsigned long archivePages = (archive.size() + kPage - 1) / kPage;
    const unsigned long free = FreePages(client.Path());
    if (free <= archivePages) return false;
    WriteFile(client.File("filler"), std::string((free - archivePages) * kPage, 'f'));
    seen = "free pages for the archive: " + std::to_string(FreePages(client.Path())) + " of " +
           std::to_string(archivePages) + "\n";
    const testing::ProgramResult r = Check();
    seen += "exit " + std::to_string(r.ExitCode) + "\n" + r.Output;
    const std::set<std::string> names = Names(client.Path());
    for (const std::string& n : names) seen += "left: " + n + "\n";
    return r.ExitCode == 1 &&
           r.Output.find("ERROR: x.dat: Cannot write file \"" + client.Path() +
                         "/x.dat.utmp.minisig\". No space left on device\n") != std::string::npos &&
           names == std::set<std::string>{"updater.ini", "updater.state", "filler"};
  });
}

}  // namespace
}  // namespace duskmere
