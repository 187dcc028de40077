// duskmere check, run as the real program, against a hostile or broken update
// server and against client folders with links planted in them. Each case states
// what the run must leave: its exit status, its words, the files of the client
// folder and of the folder outside it, and, where memory was the fault, a bound
// on the most memory the program held at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "publish/ChunkStore.h"
#include "publish/Signing.h"
#include "testing/HttpServer.h"
#include "testing/Subprocess.h"
#include "testing/TempDir.h"
#include "testing/ZipBuilder.h"
#include "update/chunks/ChunkIndex.h"
#include "update/trust/Signature.h"
#include "update/trust/TrustedComment.h"

namespace fs = std::filesystem;

namespace duskmere {
namespace {

using testing::HttpServer;
using testing::ProgramResult;
using testing::TempDir;
using testing::ZipBuilder;
using Names = std::vector<std::string>;
using namespace std::chrono_literals;

// The most memory a run may hold at once, whatever the server sends.
constexpr std::int64_t kMemoryBoundKiB = 64 * 1024;
// Under a sanitizer every allocation carries its shadow and quarantine: the bound
// says nothing there, and only the other outcomes are checked.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryMeasured = false;
#else
constexpr bool kMemoryMeasured = true;
#endif

constexpr std::uint64_t kBombSize = 256ull << 20;

// The bombs are made once: bzip2 takes a while over 256 MiB of zeros.
const std::string& Bomb(std::uint16_t method) {
  static const std::string bzip2 = ZipBuilder::Bomb("bomb.bin", kBombSize, testing::kBZip2);
  static const std::string deflate = ZipBuilder::Bomb("bomb.bin", kBombSize, testing::kDeflate);
  return method == testing::kBZip2 ? bzip2 : deflate;
}

// The cases below set the fixture up from outside: its parts are public.
class HostileServerTest : public ::testing::Test {
 public:
  HostileServerTest() { Config(); }

  // The list's bound is set to 8 MiB, so an endless list costs that much, not the
  // default's 256 MiB.
  void Config(const std::string& extra = "") {
    client.Write("updater.ini",
                 "[main]\r\nUpdatesUrl=" + server.Url("/") + "\r\nMaxListMiB=8\r\n" + extra);
  }
  // A list of these records (F1, F2, ...) and misc lines.
  void List(const Names& records, const std::string& misc = "") {
    std::string text = "[files]\r\nfcount=" + std::to_string(records.size() + 1) + "\r\n";
    for (std::size_t i = 0; i < records.size(); ++i) {
      text += "F" + std::to_string(i + 1) + "=" + records[i] + "\r\n";
    }
    list_ = text + misc;
    server.Body("/updates.lst", list_);
  }
  // A key for the client's updater.ini, with which the list is signed as a
  // publisher signs it, so that a case reaches the fetches after the list's.
  void KeyAndSignedList(const Names& records) {
    const SecretKey key = GenerateSecretKey();
    Config("PublicKey=" + PublicKeyLine(key.Public()) + "\r\n");
    List(records);
    const TempDir signing;
    const std::string file = signing.Write("updates.lst", list_);
    WriteSignatureFile(
        key, file, FormatListComment({1, static_cast<std::int64_t>(std::time(nullptr)) + 86400}));
    server.Body("/updates.lst.minisig", signing.Read("updates.lst.minisig"));
  }
  ProgramResult Check(const Names& words = {}) {
    Names argv = {DM_TOOL_PATH, "check"};
    argv.insert(argv.end(), words.begin(), words.end());
    argv.push_back(client.Path());
    return testing::RunAndWait(argv);
  }
  // Every name in a folder and below it, links not followed, sorted.
  static Names Files(const TempDir& dir) {
    Names names;
    for (const auto& e : fs::recursive_directory_iterator(dir.Path())) {
      if (!e.is_directory() || e.is_symlink())
        names.push_back(e.path().lexically_relative(dir.Path()));
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir client;
  TempDir outside;  // the hosts file, and where planted links lead
  HttpServer server;

 private:
  std::string list_;
};

struct HostileCase {
  const char* name;
  std::function<void(HostileServerTest&)> setUp;
  Names words;  // besides the client folder
  int exitCode;
  std::vector<std::string> said;  // texts the output holds
  Names clientFiles;              // the client folder afterwards
  bool memoryBound;               // the fault was memory: the run stays under kMemoryBoundKiB
};

void PrintTo(const HostileCase& c, std::ostream* os) {
  *os << c.name;
}

class HostileCases : public HostileServerTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileCases, EachFaultEndsInItsStatedState) {
  const HostileCase& c = GetParam();
  outside.Write("hosts", "127.0.0.1 localhost\n");
  c.setUp(*this);
  Names words = c.words;
  if (std::find(words.begin(), words.end(), "--full") != words.end()) {
    words.insert(words.end(), {"--hosts-file", outside.File("hosts")});
  }

  const ProgramResult r = Check(words);

  EXPECT_EQ(r.ExitCode, c.exitCode) << r.Output;
  for (const std::string& text : c.said) {
    EXPECT_NE(r.Output.find(text), std::string::npos) << "not said: " << text << "\n" << r.Output;
  }
  EXPECT_EQ(r.Output.find('\x1b'), std::string::npos) << "a raw escape reached the console";
  EXPECT_EQ(Files(client), c.clientFiles) << r.Output;
  EXPECT_EQ(outside.Read("hosts"), "127.0.0.1 localhost\n");
  EXPECT_EQ(Files(outside), Names{"hosts"});
  if (c.memoryBound && kMemoryMeasured) {
    EXPECT_LT(r.PeakMemoryKiB, kMemoryBoundKiB) << "peak memory of the run, KiB";
  }
}

const std::string kListTooLarge = "ERROR: updates.lst: Download stopped: more than 8388608 bytes";

const HostileCase kCases[] = {
    {"an endless list",
     [](HostileServerTest& t) { t.server.Endless("/updates.lst"); },
     {},
     1,
     {kListTooLarge},
     {"updater.ini"},
     true},
    {"a list announced at 1 GiB",
     [](HostileServerTest& t) { t.server.Huge("/updates.lst", 1ull << 30); },
     {"--full"},
     1,
     {kListTooLarge},
     {"updater.ini"},
     true},
    {"a list of 4 GiB without a length",
     [](HostileServerTest& t) { t.server.Huge("/updates.lst", 4ull << 30, false); },
     {},
     1,
     {kListTooLarge},
     {"updater.ini"},
     true},
    {"a maintenance page as the list",
     [](HostileServerTest& t) {
       t.server.Body("/updates.lst", "<html><body>Down for maintenance</body></html>\n",
                     "text/html");
     },
     {"--full"},
     1,
     {"ERROR: LST file is not an update list"},
     {"updater.ini"},
     false},
    {"a list without files section that asks for the hosts file",
     [](HostileServerTest& t) {
       t.server.Body("/updates.lst", "[misc]\r\nServer=192.0.2.9\r\nModifyHost=1\r\n");
     },
     {"--full"},
     1,
     {"ERROR: LST file is not an update list"},
     {"updater.ini"},
     false},
    {"an old list and no server",
     [](HostileServerTest& t) {
       t.client.Write("updates.lst",
                      "[files]\r\nfcount=2\r\nF1=a.txt|1|1|n\r\n[misc]\r\nServer=192.0.2."
                      "9\r\nModifyHost=1\r\n");
       t.client.Write("updater.ini",
                      "[main]\r\nUpdatesUrl=" + testing::UnresolvableUrl("/") + "\r\n");
     },
     {"--full"},
     1,
     {"ERROR: LST file not found"},
     {"updater.ini"},
     false},
    {"a bzip2 bomb of 256 MiB",
     [](HostileServerTest& t) {
       t.server.Body("/bomb.bin.zip", Bomb(testing::kBZip2));
       t.List({"bomb.bin|" + testing::CrcOf("real") + "|" +
               std::to_string(Bomb(testing::kBZip2).size()) + "|c"});
     },
     {},
     1,
     {"ERROR: bomb.bin: CRC mismatch", "ERROR: 1 file(s) could not be updated"},
     {"updater.ini"},
     true},
    {"a Deflate bomb of 256 MiB",
     [](HostileServerTest& t) {
       t.server.Body("/bomb.bin.zip", Bomb(testing::kDeflate));
       t.List({"bomb.bin|" + testing::CrcOf("real") + "|" +
               std::to_string(Bomb(testing::kDeflate).size()) + "|c"});
     },
     {},
     1,
     {"ERROR: bomb.bin: CRC mismatch"},
     {"updater.ini"},
     true},
    {"an archive of 5 GiB for a record of 1000 bytes",
     [](HostileServerTest& t) {
       t.server.Huge("/a.txt.zip", 5ull << 30, false);
       t.List({"a.txt|" + testing::CrcOf("real") + "|1000|c"});
     },
     {},
     1,
     {"ERROR: a.txt: Download stopped: more than 329290 bytes"},
     {"updater.ini"},
     true},
    {"an archive announced at 5 GiB",
     [](HostileServerTest& t) {
       t.server.Huge("/a.txt.zip", 5ull << 30);
       t.List({"a.txt|" + testing::CrcOf("real") + "|1000|c"});
     },
     {},
     1,
     {"ERROR: a.txt: Download stopped: more than 329290 bytes"},
     {"updater.ini"},
     true},
    {"a signature file of 4 GiB",
     [](HostileServerTest& t) {
       const std::string archive = ZipBuilder::SingleEntry("a.txt", "real");
       t.server.Body("/a.txt.zip", archive);
       t.server.Huge("/a.txt.zip.minisig", 4ull << 30, false);
       t.KeyAndSignedList(
           {"a.txt|" + testing::CrcOf("real") + "|" + std::to_string(archive.size()) + "|c"});
     },
     {},
     1,
     {"ERROR: a.txt: Download stopped: more than 16384 bytes"},
     {"updater.ini", "updater.state"},
     true},
    {"a list signature of 4 GiB",
     [](HostileServerTest& t) {
       t.KeyAndSignedList({"a.txt|1|1|c"});
       t.server.Huge("/updates.lst.minisig", 4ull << 30, false);
     },
     {"--full"},
     1,
     {"ERROR: updates.lst: Download stopped: more than 16384 bytes"},
     {"updater.ini"},
     true},
    {"an empty PublicKey",
     [](HostileServerTest& t) {
       t.Config("PublicKey=\r\n");
       const std::string archive = ZipBuilder::SingleEntry("a.txt", "real");
       t.server.Body("/a.txt.zip", archive);
       t.List({"a.txt|" + testing::CrcOf("real") + "|" + std::to_string(archive.size()) + "|c"});
     },
     {"--full"},
     1,
     {"ERROR: updates.lst: PublicKey in updater.ini is not a valid public key"},
     {"updater.ini"},
     false},
    {"records with unusable paths and a record cut at 2047 characters",
     [](HostileServerTest& t) {
       const std::string archive = ZipBuilder::SingleEntry("good.txt", "good");
       t.server.Body("/good.txt.zip", archive);
       t.List({"..\\up.txt|1|1|c", "C:\\drive.txt|1|1|c", "\\abs.txt|1|1|c",
               "long.txt|1|1|" + std::string(2100, 'c'),
               "good.txt|" + testing::CrcOf("good") + "|" + std::to_string(archive.size()) + "|c"});
     },
     {},
     1,
     {"ERROR: long.txt: The update list record is longer than 2047 characters",
      "ERROR: up.txt: The path leads outside the client folder",
      "ERROR: drive.txt: The path leads outside the client folder",
      "ERROR: abs.txt: The path leads outside the client folder",
      "ERROR: 4 file(s) could not be updated"},
     {"good.txt", "updater.ini"},
     false},
    {"a name that holds escape sequences",
     [](HostileServerTest& t) { t.List({"evil\x1b]0;owned\x07\x1b[2J.txt|1|1|c"}); },
     {},
     1,
     {"ERROR: evil\\x1b]0;owned\\x07\\x1b[2J.txt: Download failed"},
     {"updater.ini"},
     false},
    {"a folder link that leads out of the client folder",
     [](HostileServerTest& t) {
       fs::create_symlink(t.outside.Path(), t.client.File("sub"));
       const std::string archive = ZipBuilder::SingleEntry("f.txt", "planted");
       t.server.Body("/sub/f.txt.zip", archive);
       t.List({"sub\\f.txt|" + testing::CrcOf("planted") + "|" + std::to_string(archive.size()) +
               "|c"});
     },
     {},
     1,
     {"ERROR: f.txt: Cannot create file"},
     {"sub", "updater.ini"},
     false},
    {"a link at a temporary name that leads out",
     [](HostileServerTest& t) {
       fs::create_symlink(t.outside.File("hosts"), t.client.File("f.txt.utmp"));
       const std::string archive = ZipBuilder::SingleEntry("f.txt", "fresh");
       t.server.Body("/f.txt.zip", archive);
       t.List({"f.txt|" + testing::CrcOf("fresh") + "|" + std::to_string(archive.size()) + "|c"});
     },
     {},
     0,
     {},
     {"f.txt", "updater.ini"},
     false},
    // Swept: the top of the folder, and the folders the pass's records name; a
    // folder no record names is not looked at.
    {"what a killed run left",
     [](HostileServerTest& t) {
       t.client.Write("f.txt.utmp.dmtmp4242.7", std::string(1 << 20, 'x'));
       t.client.Write("sys/g.dll.utmp", "cut archive");
       t.client.Write("sys/g.dll.unew", "cut unpacking");
       t.client.Write("sys/g.dll", "g");
       t.client.Write("old/x.dll.utmp", "in a folder no record names");
       t.client.Write("updates.lst", "[files]\r\nfcount=1\r\n");
       const std::string archive = ZipBuilder::SingleEntry("f.txt", "fresh");
       t.server.Body("/f.txt.zip", archive);
       t.List({"f.txt|" + testing::CrcOf("fresh") + "|" + std::to_string(archive.size()) + "|c",
               "sys\\g.dll|" + testing::CrcOf("g") + "|10|c"});
     },
     {},
     0,
     {},
     {"f.txt", "old/x.dll.utmp", "sys/g.dll", "updater.ini"},
     false},
};

INSTANTIATE_TEST_SUITE_P(Faults, HostileCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<HostileCase>& info) {
                           std::string name;
                           for (const char ch : std::string(info.param.name)) {
                             if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
                           }
                           return name;
                         });

// An honest-looking chunk index of a 64 KiB file whose 64 patched chunks each take
// eight 128-byte slices of eight different 1 MiB objects: a few bytes on the wire
// each (they are mostly zeros), 512 MiB to keep for the file's 64 KiB. The tree
// (list, archive, index, objects) goes into folder; the file's content is returned.
std::string WriteAmplifyingTree(const TempDir& folder) {
  constexpr std::uint32_t kObjectSize = 1u << 20;
  constexpr std::uint32_t kSlice = 128;
  ChunkIndex index;
  index.Params = {1024, 2048, kObjectSize};
  index.Path = "pack.bin";
  ChunkEncoder encoder(1);
  std::string content;
  for (std::uint32_t e = 0; e < 64; ++e) {
    std::string chunk;
    for (std::uint32_t k = 0; k < kMaxPartsPerChunk; ++k) {
      const auto o = static_cast<std::uint32_t>(index.Objects.size());
      std::string object(kObjectSize, '\0');
      object.replace(0, 4, reinterpret_cast<const char*>(&o), 4);
      const std::string_view stored = encoder.Encode(object);
      const ChunkId id = HashChunk(object.data(), object.size());
      folder.Write(ChunkObjectPath(id), stored);
      index.Objects.push_back({id, kObjectSize, static_cast<std::uint32_t>(stored.size())});
      index.Parts.push_back({e, o, 0, kSlice});
      chunk += object.substr(0, kSlice);
    }
    index.Entries.push_back(
        {HashChunk(chunk.data(), chunk.size()), static_cast<std::uint32_t>(chunk.size()), 0});
    content += chunk;
  }
  index.FileSize = content.size();
  index.FileCrc = static_cast<std::uint32_t>(std::stoul(testing::CrcOf(content)));
  const std::string bytes = SerializeChunkIndex(index);
  folder.Write("pack.bin.cidx", bytes);
  const std::string archive = ZipBuilder::SingleEntry("pack.bin", content);
  folder.Write("pack.bin.zip", archive);
  const std::string crc = testing::CrcOf(content);
  folder.Write("updates.lst",
               "[files]\r\nfcount=2\r\nF1=pack.bin|" + crc + "|" + std::to_string(archive.size()) +
                   "|c\r\n[chunks]\r\nccount=2\r\n" +
                   "C1=" + ChunkAnnouncementValue("pack.bin", {crc, bytes.size()}) + "\r\n");
  return content;
}

// Such an index is refused before a single object is fetched, its reason named,
// and the file comes from its archive; nothing of the chunked way is left.
TEST_F(HostileServerTest, AnAmplifyingChunkIndexIsRefusedBeforeAnObjectIsFetched) {
  const TempDir tree;
  const std::string content = WriteAmplifyingTree(tree);
  HttpServer treeServer;
  treeServer.ServeDirectory(tree.Path());
  client.Write("updater.ini", "[main]\r\nUpdatesUrl=" + treeServer.Url("/") + "\r\n");
  client.Write("pack.bin", std::string(content.size(), 'o'));  // the old release

  const ProgramResult r = Check();

  EXPECT_EQ(r.ExitCode, 0) << r.Output;
  EXPECT_NE(r.Output.find("pack.bin: chunks not used (chunk index asks too much: objects of "
                          "536870912 bytes for a file of 65536), downloading the archive"),
            std::string::npos)
      << r.Output;
  EXPECT_TRUE(client.Read("pack.bin") == content);
  for (const auto& request : treeServer.Requests()) {
    EXPECT_NE(request.Path.rfind("/chunks/", 0), 0u) << "fetched " << request.Path;
  }
  EXPECT_EQ(Files(client), (Names{"pack.bin", "updater.ini"}));
}

// A server that drips a byte a second would hold a fetch for hours: the rate
// floor (1 KiB a second over a minute) ends it after its first minute.
TEST_F(HostileServerTest, ADrippingServerIsLeftAfterAMinuteUnderTheRateFloor) {
  server.Drip("/updates.lst", 1, 1s);
  const auto start = std::chrono::steady_clock::now();
  const ProgramResult r = Check();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_NE(r.Output.find(
                "ERROR: updates.lst: Download stopped: slower than 1024 bytes a second for 60 s"),
            std::string::npos)
      << r.Output;
  EXPECT_LT(took, 5min) << "the fetch was not ended by its floor";
  EXPECT_EQ(Files(client), Names{"updater.ini"});
}

}  // namespace
}  // namespace duskmere
