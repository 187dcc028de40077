// duskmere check on a client folder whose disk fills up during the pass: a small
// tmpfs mounted over the folder in a private mount namespace. The record that no
// longer fits fails with a message naming the cause; every client file holds its
// old or its new content, and no temporary file is left.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "publish/Publish.h"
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

  // Fills the disk with "filler" until keepPages pages are left free; false, with
  // seen saying so, when no more than that are free already.
  bool FillLeaving(unsigned long keepPages, std::string& seen) {
    const unsigned long free = FreePages(client.Path());
    if (free <= keepPages) {
      seen = "only " + std::to_string(free) + " pages free";
      return false;
    }
    WriteFile(client.File("filler"), std::string((free - keepPages) * kPage, 'f'));
    return true;
  }

  std::string List(const std::string& records, int count) {
    return "[files]\r\nfcount=" + std::to_string(count + 1) + "\r\n" + records +
           "[misc]\r\nModifyHost=0\r\n";
  }

  TempDir client;  // the mount point; what is written here vanishes with the child
  TempDir log;
  HttpServer server;
};

// True when output has a line that begins with text and goes on "<free> bytes
// free", where free is what was free before the run, less the few pages the
// list fetched meanwhile takes.
bool TellsFree(const std::string& output, const std::string& text, std::uint64_t before) {
  const std::size_t at = output.find(text);
  if (at == std::string::npos) return false;
  const std::uint64_t free = std::strtoull(output.c_str() + at + text.size(), nullptr, 10);
  return free <= before && free + 4 * kPage >= before &&
         output.compare(at + text.size() + std::to_string(free).size(), 12, " bytes free\n") == 0;
}

// The archives asked for since the last ClearRequests.
std::size_t ArchiveRequests(const HttpServer& server) {
  std::size_t n = 0;
  for (const auto& r : server.Requests()) n += r.Path.size() > 4 && r.Path.ends_with(".zip");
  return n;
}

// The second file's new version fits on the disk as an archive but not once more
// unpacked, and the third one's archive does not fit at all. A list that gives
// the files' sizes, or none (the archives' sizes stand in for them), has the pass
// refused before its first download, with the room it needs and the room there
// is. One whose sizes are too small lets it begin: then each record that no
// longer fits is refused before a byte of it is written.
TEST_F(DiskFullTest, APassThatCannotFitIsRefusedAndEachRecordStillGuardsItself) {
  const std::string oldBig = Noise(600 * 1024, 1), newBig = Noise(900 * 1024, 2);
  const std::string oldHuge = Noise(100 * 1024, 3), newHuge = Noise(1700 * 1024, 4);
  const std::string bigArchive = ZipBuilder::SingleEntry("big", newBig);
  const std::string hugeArchive = ZipBuilder::SingleEntry("huge", newHuge);
  server.Body("/small.txt.zip", ZipBuilder::SingleEntry("small", "new small"));
  server.Body("/big.dat.zip", bigArchive);
  server.Body("/huge.dat.zip", hugeArchive);
  // The three records numbered from first on; F1 then is one whose path is refused.
  const auto records = [&](int first, int count) {
    const std::string all[] = {
        "small.txt|" + CrcOf("new small") + "|100|n",
        "big.dat|" + CrcOf(newBig) + "|" + std::to_string(bigArchive.size()) + "|n",
        "huge.dat|" + CrcOf(newHuge) + "|" + std::to_string(hugeArchive.size()) + "|n"};
    std::string out = first > 1 ? "F1=..\\evil|1|1|n\r\n" : "";
    for (int i = 0; i < count; ++i) {
      out += "F" + std::to_string(first + i) + "=" + all[i] + "\r\n";
    }
    return List(out, first - 1 + count);
  };
  const auto honest = [&](int first) {
    return "[sizes]\r\nS" + std::to_string(first) + "=9\r\nS" + std::to_string(first + 1) + "=" +
           std::to_string(newBig.size()) + "\r\nS" + std::to_string(first + 2) + "=" +
           std::to_string(newHuge.size()) + "\r\n";
  };
  struct Case {
    int Downloads;
    int First;          // the small file's record number
    int Records;        // how many of the three
    std::string Sizes;  // the list's sizes section
    bool Refused;       // the pass as a whole
  };
  // Sizes too small let the pass begin where the archives fit (the huge one's
  // would not, whatever the sizes say).
  for (const Case& k :
       {Case{1, 1, 3, "", true}, Case{1, 1, 3, honest(1), true}, Case{4, 2, 3, honest(2), true},
        Case{1, 1, 2, "[sizes]\r\nS1=1\r\nS2=1\r\n", false}}) {
    SCOPED_TRACE(k.Sizes + " with Downloads " + std::to_string(k.Downloads));
    server.Body("/updates.lst", records(k.First, k.Records) + k.Sizes);
    server.ClearRequests();
    RunOnFullDisk([&](std::string& seen) {
      // One download at a time: the disk fills in record order, so which record
      // still fits is known. With several at once any of them may meet the full disk.
      WriteFile(client.File("updater.ini"), "[main]\r\nUpdatesUrl=" + server.Url("/") +
                                                "\r\nDownloads=" + std::to_string(k.Downloads) +
                                                "\r\n");
      WriteFile(client.File("small.txt"), "old small");
      WriteFile(client.File("big.dat"), oldBig);
      WriteFile(client.File("huge.dat"), oldHuge);
      const std::uint64_t free = FreePages(client.Path()) * kPage;
      const testing::ProgramResult r = Check();
      seen = "exit " + std::to_string(r.ExitCode) + "\n" + r.Output;
      const std::set<std::string> names = Names(client.Path());
      for (const std::string& n : names) seen += "left: " + n + "\n";
      const bool kept =
          ReadFile(client.File("big.dat")) == oldBig &&
          ReadFile(client.File("huge.dat")) == oldHuge &&
          names == std::set<std::string>{"updater.ini", "small.txt", "big.dat", "huge.dat"};
      if (k.Refused) {
        // The most is at the huge file's turn: what the two before it grew by,
        // its archive and its unpacked copy. Without sizes each file's archive
        // stands for its content (the small one's record gives 100 bytes).
        // Several at once: every file's growth, all the archives, and the copies
        // beside the files that are there.
        const std::uint64_t need =
            k.Downloads > 1 ? (newBig.size() - oldBig.size()) + (newHuge.size() - oldHuge.size()) +
                                  (100 + bigArchive.size() + hugeArchive.size()) +
                                  (9 + oldBig.size() + oldHuge.size())
            : !k.Sizes.empty()
                ? (newBig.size() - oldBig.size()) + hugeArchive.size() + newHuge.size()
                : (100 - 9) + (bigArchive.size() - oldBig.size()) + 2 * hugeArchive.size();
        // The plan says as much.
        const testing::ProgramResult plan =
            testing::RunAndWait({DM_TOOL_PATH, "check", "--plan", "--full", client.Path()});
        seen += plan.Output;
        return r.ExitCode == 1 && kept && ReadFile(client.File("small.txt")) == "old small" &&
               plan.Output.find(", " + std::to_string(need) + " bytes peak extra disk\n") !=
                   std::string::npos &&
               TellsFree(
                   r.Output,
                   "ERROR: Not enough disk space: " + std::to_string(need) + " bytes needed, ",
                   free) &&
               r.Output.find("ERROR: big.dat") == std::string::npos &&
               // A record before the refusal is still reported.
               (k.First == 1 || r.Output.find("ERROR: evil: ") != std::string::npos);
      }
      // The big one is refused before a byte of it is unpacked, saying what it
      // needs (its unpacked size) and what is free.
      const std::string bigLine =
          "ERROR: big.dat: Not enough disk space: " + std::to_string(newBig.size()) +
          " bytes needed, ";
      return r.ExitCode == 1 && kept && r.Output.find(bigLine) != std::string::npos &&
             r.Output.find("ERROR: small.txt") == std::string::npos &&
             ReadFile(client.File("small.txt")) == "new small";
    });
    // Refused before any archive was asked for.
    EXPECT_EQ(ArchiveRequests(server) == 0, k.Refused);
  }
}

// With a PublicKey the archive fills the disk to its last page, so the signature
// fetched after it cannot be written: the record fails and nothing is left of it.
TEST_F(DiskFullTest, SignatureThatDoesNotFitFailsTheRecord) {
  const SecretKey key = GenerateSecretKey();
  const std::string content = Noise(300 * 1024, 5);
  const std::string archive = ZipBuilder::SingleEntry("x", content);
  // Its size given as a byte lets the pass begin: the room for the archive is there.
  const std::string list =
      List("F1=x.dat|" + CrcOf(content) + "|" + std::to_string(archive.size()) + "|n\r\n", 1) +
      "[sizes]\r\nS1=1\r\n";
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
    if (!FillLeaving(archivePages, seen)) return false;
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

// A pass that needs less than is free runs, also where even the worst pass over
// its records would not fit: the pack that would need the room is up to date, so
// the CRC texts read for the room serve the pass and only the readme comes.
TEST_F(DiskFullTest, APassThatFitsRunsWhereTheWorstWouldNot) {
  const std::string pack = Noise(400 * 1024, 6);
  const std::string packArchive = ZipBuilder::SingleEntry("pack", pack);
  server.Body("/pack.dat.zip", packArchive);
  server.Body("/readme.txt.zip", ZipBuilder::SingleEntry("readme", "new readme"));
  // The readme first: at its fetch the pack's CRC text is read for the room, and
  // the pass takes it from there.
  server.Body("/updates.lst",
              List("F1=readme.txt|" + CrcOf("new readme") + "|200|n\r\nF2=pack.dat|" + CrcOf(pack) +
                       "|" + std::to_string(packArchive.size()) + "|n\r\n",
                   2) +
                  "[sizes]\r\nS1=10\r\nS2=" + std::to_string(pack.size()) + "\r\n");
  for (const int downloads : {1, 4}) {
    SCOPED_TRACE(downloads);
    server.ClearRequests();
    RunOnFullDisk([&](std::string& seen) {
      WriteFile(client.File("updater.ini"), "[main]\r\nUpdatesUrl=" + server.Url("/") +
                                                "\r\nDownloads=" + std::to_string(downloads) +
                                                "\r\n");
      WriteFile(client.File("pack.dat"), pack);
      WriteFile(client.File("readme.txt"), "old readme");
      // Less free than the pack's archive and a copy of it would take.
      if (!FillLeaving((2 * pack.size() - 64 * 1024) / kPage, seen)) return false;
      const testing::ProgramResult r = Check();
      seen = "exit " + std::to_string(r.ExitCode) + "\n" + r.Output;
      return r.ExitCode == 0 && ReadFile(client.File("readme.txt")) == "new readme" &&
             ReadFile(client.File("pack.dat")) == pack &&
             Names(client.Path()) ==
                 std::set<std::string>{"updater.ini", "pack.dat", "readme.txt", "filler"};
    });
    EXPECT_EQ(server.CountRequests("/readme.txt.zip"), 1u);
    EXPECT_EQ(ArchiveRequests(server), 1u);
  }
}

// The pack's new version fits by its chunks, not by its archive. UpdatesUrl
// answers 404 for its chunk index and a mirror serves it: the room check asks the
// mirror for it, as the pass does, and lets the pass run.
TEST_F(DiskFullTest, TheRoomOfAChunkedFileIsToldByTheIndexAMirrorServes) {
  TempDir tree;
  const std::string oldPack = Noise(600 * 1024, 7);
  std::string newPack = oldPack;
  newPack.replace(200000, 20000, Noise(20000, 8));
  std::filesystem::create_directories(tree.File("release"));
  PublishOptions options;
  options.ClientDir = tree.File("release");
  options.OutDir = tree.File("tree");
  options.ChunkThreshold = 64 * 1024;
  WriteFile(tree.File("release/pack.dat"), oldPack);
  Publish(options);
  WriteFile(tree.File("release/pack.dat"), newPack);
  Publish(options);
  server.ServeDirectory(tree.File("tree"));
  server.Status("/pack.dat.cidx", 404);
  HttpServer mirror;
  mirror.ServeDirectory(tree.File("tree"));
  RunOnFullDisk([&](std::string& seen) {
    WriteFile(client.File("updater.ini"), "[main]\r\nUpdatesUrl=" + server.Url("/") +
                                              "\r\nMirrors=" + mirror.Url("/") +
                                              "\r\nDownloads=1\r\n");
    WriteFile(client.File("pack.dat"), oldPack);
    // Room for the new copy and a third of it more: not for its archive as well.
    if (!FillLeaving((newPack.size() + newPack.size() / 3) / kPage, seen)) return false;
    const testing::ProgramResult r = Check();
    seen = "exit " + std::to_string(r.ExitCode) + "\n" + r.Output;
    return r.ExitCode == 0 && r.Output.find("chunks not used") == std::string::npos &&
           ReadFile(client.File("pack.dat")) == newPack;
  });
  EXPECT_EQ(server.CountRequests("/pack.dat.cidx"), 1u);
  EXPECT_EQ(ArchiveRequests(server) + ArchiveRequests(mirror), 0u);
}

}  // namespace
}  // namespace duskmere
