#include "update/pass/CheckPass.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "platform/Error.h"
#include "platform/File.h"
#include "testing/FileFault.h"
#include "testing/HttpServer.h"
#include "testing/TempDir.h"
#include "testing/ZipBuilder.h"
#include "update/list/Crc.h"
#include "update/list/UpdateList.h"
#include "update/list/UpdateRecord.h"
#include "update/pass/Workflow.h"

namespace duskmere {

// Failures show reports as "Kind<TAB>value".
static void PrintTo(const PassReport& report, std::ostream* out) {
  *out << FormatReport(report);
}

namespace {

using testing::CrcOf;
using testing::HttpServer;
using testing::TempDir;
using testing::ZipBuilder;
using Reports = std::vector<PassReport>;
using namespace std::chrono_literals;

PassReport Status(std::string text) {
  return PassReport::Message(ReportKind::StatusText, text);
}
PassReport Ended(std::string text) {
  return PassReport::Message(ReportKind::PassEnded, text);
}
PassReport FileMax(std::int64_t v) {
  return PassReport::Number(ReportKind::FileGaugeMax, v);
}
PassReport TotalMax(std::int64_t v) {
  return PassReport::Number(ReportKind::TotalGaugeMax, v);
}
PassReport Total(std::int64_t v) {
  return PassReport::Number(ReportKind::TotalGaugeProgress, v);
}
PassReport Progress(std::int64_t v) {
  return PassReport::Number(ReportKind::FileGaugeProgress, v);
}

// The progress a fetch of a whole body of `size` bytes reports: after every
// 1024-byte block, after the last short one, after the final empty read, then 0.
Reports FetchOf(std::size_t size) {
  Reports out;
  for (std::size_t done = 1024; done <= size; done += 1024) out.push_back(Progress(done));
  if (size % 1024 != 0) out.push_back(Progress(size));
  out.push_back(Progress(size));
  out.push_back(Progress(0));
  return out;
}

Reports Cat(std::initializer_list<Reports> parts) {
  Reports out;
  for (const Reports& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Bytes that do not compress, so a cut archive really lacks part of its entry.
std::string Noise(std::size_t count) {
  std::string out(count, '\0');
  std::uint32_t x = 12345;
  for (char& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

std::string Describe(const Reports& reports) {
  std::string out;
  for (const PassReport& r : reports) out += FormatReport(r) + "\n";
  return out;
}

class CheckPassTest : public ::testing::Test {
 protected:
  CheckPassTest() {
    launcher.BaseDir = dir.Path() + "\\";
    launcher.UrlList = {"", server.Url("/")};
    launcher.StartupPass = kStartupPassDue;
  }

  // Publishes content as the archive of path (with "\" between folders) and
  // returns the archive's size.
  std::size_t Publish(const std::string& path, const std::string& content,
                      std::uint16_t method = testing::kDeflate) {
    std::string archive = ZipBuilder::SingleEntry("entry", content, method);
    server.Body("/" + ReplaceSlashes(path) + ".zip", archive);
    return archive.size();
  }

  // A record whose CRC is that of content.
  static std::string Record(const std::string& path, std::string_view content, std::size_t size,
                            char mode = 'c') {
    return path + "|" + CrcOf(content) + "|" + std::to_string(size) + "|" + mode;
  }

  static std::string ReplaceSlashes(std::string path) {
    for (char& c : path) {
      if (c == '\\') c = '/';
    }
    return path;
  }

  Reports Run() {
    PassContext context{launcher, queue, stop, zip, DownloadOptions{"dm-test"}};
    result = CheckPass(context);
    Reports got;
    queue.Deliver([&](const PassReport& r) { got.push_back(r); });
    return got;
  }

  // No temporary archive or unpacked copy is left anywhere in the client folder.
  void ExpectNoLeftovers() {
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.Path())) {
      const std::string name = e.path().string();
      EXPECT_EQ(name.find(".utmp"), std::string::npos) << name;
      EXPECT_EQ(name.find(".unew"), std::string::npos) << name;
      EXPECT_FALSE(platform::IsTemporaryName(e.path().filename().string())) << name;
    }
  }

  TempDir dir;
  HttpServer server;
  Launcher launcher;
  ReportQueue queue;
  StopFlag stop;
  TZipReader zip;
  PassResult result;
};

TEST_F(CheckPassTest, StartupPassFetchesOnlyWhatDiffersOrIsMissing) {
  const std::string engine(5000, 'e');
  const std::size_t engineSize = Publish("system\\Engine.dll", engine);
  Publish("system\\sample.txt", "abc");
  dir.Write("system/sample.txt", "abc");
  launcher.PendingList = {Record("system\\Engine.dll", engine, engineSize),
                          Record("system\\sample.txt", "abc", 123)};
  dir.Write("old/keep.txt", "x");  // an unrelated folder stays as it is

  const Reports got = Run();

  const Reports want =
      Cat({{TotalMax(2), FileMax(engineSize), Status("Downloading Engine.dll ...")},
           FetchOf(engineSize),
           {Total(0), FileMax(123), Total(1), Ended("")}});
  EXPECT_EQ(got, want) << Describe(got);
  EXPECT_EQ(dir.Read("system/Engine.dll"), engine);
  EXPECT_EQ(server.CountRequests("/system/Engine.dll.zip"), 1u);
  EXPECT_EQ(server.CountRequests("/system/sample.txt.zip"), 0u);
  EXPECT_EQ(launcher.StartupPass, 0);
  EXPECT_TRUE(launcher.PendingList.empty());
  EXPECT_TRUE(result.Ended);
  EXPECT_EQ(result.FailedRecords, 0);
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].UserAgent, "dm-test");
  ExpectNoLeftovers();
}

TEST_F(CheckPassTest, FullCheckReplacesAnOldFileAndKeepsItsPermissions) {
  launcher.StartupPass = kStartupPassOver;
  const std::string fresh = "new content of the map";
  const std::size_t size = Publish("maps\\World01.map", fresh, testing::kBZip2);
  const std::string file = dir.Write("maps/World01.map", "old");
#ifndef _WIN32  // permission bits are Linux's
  ASSERT_EQ(::chmod(file.c_str(), 0750), 0);
#endif
  launcher.PendingList = {Record("maps\\World01.map", fresh, size, 'n')};

  const Reports got = Run();

  EXPECT_EQ(got, Cat({{TotalMax(1), FileMax(size), Status("Downloading World01.map ...")},
                      FetchOf(size),
                      {Total(0), Ended(kAllUpdatedText)}}))
      << Describe(got);
  EXPECT_EQ(dir.Read("maps/World01.map"), fresh);
#ifndef _WIN32  // permission bits are Linux's
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
#endif
  EXPECT_EQ(launcher.StartupPass, 0);
  ExpectNoLeftovers();
}

#ifndef _WIN32  // permission bits are Linux's; archives made by Linux's zip, bsdtar, python3
// The executable bits an archive entry carries come with its content: an updated
// game stays startable. Set-id bits and write for others never come from an
// archive, and an entry without a mode leaves the old file's bits alone.
TEST_F(CheckPassTest, AnEntrysExecutableBitsComeWithItsContent) {
  struct Case {
    const char* name;
    unsigned entryMode;  // the mode the archiver sees on the source file
    const char* archiver;
    unsigned oldMode;  // 0: no old file
    unsigned want;
  } cases[] = {
      {"zip, a new program", 0755, "zip -q -X a.zip game", 0, 0755},
      {"zip, a program that was not executable", 0755, "zip -q -X a.zip game", 0640, 0750},
      {"bsdtar, a program", 0755, "bsdtar --format zip -cf a.zip game", 0644, 0755},
      {"python, set-id bits and write for all", 06777,
       "python3 -c \"import zipfile;z=zipfile.ZipFile('a.zip','w');"
       "i=zipfile.ZipInfo('game');i.external_attr=(0o106777<<16);i.create_system=3;"
       "z.writestr(i,open('game','rb').read())\"",
       0644, 0755},
      {"zip, a file that is no longer a program", 0644, "zip -q -X a.zip game", 0755, 0644},
      {"an entry without a mode", 0,
       "python3 -c \"import zipfile;z=zipfile.ZipFile('a.zip','w');"
       "i=zipfile.ZipInfo('game');i.create_system=0;"
       "z.writestr(i,open('game','rb').read())\"",
       0750, 0750},
  };
  const std::string content = "#!/bin/sh\necho game\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    const std::string source = work.Write("game", content);
    ASSERT_EQ(::chmod(source.c_str(), c.entryMode == 0 ? 0644 : c.entryMode), 0);
    const std::string line = "cd '" + work.Path() + "' && " + c.archiver;
    ASSERT_EQ(std::system(line.c_str()), 0) << line;
    const std::string archive = work.Read("a.zip");
    server.Body("/bin/game.zip", archive);
    const std::string file = dir.Path() + "/bin/game";
    std::filesystem::remove(file);
    if (c.oldMode != 0) {
      dir.Write("bin/game", "old");
      ASSERT_EQ(::chmod(file.c_str(), c.oldMode), 0);
    }
    launcher.PendingList = {Record("bin\\game", content, archive.size())};
    launcher.StartupPass = kStartupPassDue;
    const ::mode_t oldMask = ::umask(022);
    Run();
    ::umask(oldMask);

    EXPECT_EQ(result.FailedRecords, 0);
    EXPECT_EQ(dir.Read("bin/game"), content);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.want);
  }
}
#endif

TEST_F(CheckPassTest, EmptyListGoesStraightToTheEnd) {
  struct Case {
    StartupPassState startupPass;
    const char* finalText;
  } cases[] = {{kStartupPassDue, ""}, {kStartupPassOver, kAllUpdatedText}};
  for (const Case& c : cases) {
    launcher.StartupPass = c.startupPass;
    EXPECT_EQ(Run(), Reports{Ended(c.finalText)}) << c.startupPass;
    EXPECT_EQ(launcher.StartupPass, 0);
  }
}

TEST_F(CheckPassTest, RecordTwiceIsHandledTwiceButFetchedOnce) {
  const std::string content = "twice";
  const std::size_t size = Publish("a.txt", content);
  const std::string record = Record("a.txt", content, size);
  launcher.PendingList = {record, record};

  const Reports got = Run();

  EXPECT_EQ(got, Cat({{TotalMax(2), FileMax(size), Status("Downloading a.txt ...")},
                      FetchOf(size),
                      {Total(0), FileMax(size), Total(1), Ended("")}}))
      << Describe(got);
  EXPECT_EQ(server.CountRequests("/a.txt.zip"), 1u);
}

// Each is named and counted as not updated: a list that asks for them is never
// taken for one that was carried out.
TEST_F(CheckPassTest, UnacceptablePathsAreNeitherReadNorFetched) {
  TempDir outside;
  outside.Write("victim.txt", "keep");
  const std::string escape =
      "..\\" + std::filesystem::path(outside.Path()).filename().string() + "\\victim.txt";
  launcher.PendingList = {Record(escape, "evil", 4), Record("\\abs.txt", "evil", 4),
                          Record("/abs.txt", "evil", 4), Record("C:evil.txt", "evil", 4),
                          Record("a/../b.txt", "evil", 4)};

  const Reports got = Run();

  const auto refused = [](const char* name) {
    return Status(std::string("ERROR: ") + name + ": " + kUnusablePathMessage);
  };
  EXPECT_EQ(got, (Reports{TotalMax(5), refused("victim.txt"), Total(0), refused("abs.txt"),
                          Total(1), refused("/abs.txt"), Total(2), refused("C:evil.txt"), Total(3),
                          refused("a/../b.txt"), Total(4),
                          Ended("ERROR: 5 file(s) could not be updated")}))
      << Describe(got);
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_EQ(outside.Read("victim.txt"), "keep");
  EXPECT_EQ(result.FailedRecords, 5);
}

TEST_F(CheckPassTest, PassedOverRecordsAreNamedFirstAndCounted) {
  launcher.PassedOver = {{"Long.dll", kRecordCutMessage}};
  const std::string content = "fresh";
  dir.Write("a.txt", content);
  launcher.PendingList = {Record("a.txt", content, 9)};

  const Reports got = Run();

  EXPECT_EQ(got, (Reports{Status(std::string("ERROR: Long.dll: ") + kRecordCutMessage), TotalMax(1),
                          FileMax(9), Total(0), Ended("ERROR: 1 file(s) could not be updated")}))
      << Describe(got);
  EXPECT_EQ(result.FailedRecords, 1);
  EXPECT_TRUE(launcher.PassedOver.empty());
}

TEST_F(CheckPassTest, MalformedRecordsFailAloneAndThePassGoesOn) {
  const std::string good = "good";
  const std::size_t size = Publish("good.txt", good);
  launcher.PendingList = {"system\\x.dll||5|c", "y.txt|" + CrcOf("y") + "|12x|c",
                          "z.txt|" + CrcOf("z") + "|-1|c", Record("good.txt", good, size)};

  const Reports got = Run();

  EXPECT_EQ(got,
            Cat({{TotalMax(4), Status("ERROR: x.dll: The update list record has too few fields"),
                  Total(0), Status("ERROR: y.txt: Invalid file size \"12x\""), Total(1),
                  Status("ERROR: z.txt: Invalid file size \"-1\""), Total(2), FileMax(size),
                  Status("Downloading good.txt ...")},
                 FetchOf(size),
                 {Total(3), Ended("ERROR: 3 file(s) could not be updated")}}))
      << Describe(got);
  EXPECT_EQ(dir.Read("good.txt"), good);
  EXPECT_EQ(launcher.StartupPass, 0);
  EXPECT_TRUE(launcher.PendingList.empty());
  EXPECT_EQ(result.FailedRecords, 3);
}

// A good client file is never emptied or changed by what the server sends in place
// of the right archive; the record fails and the next one is handled.
// An archive whose download went on from a part an earlier one kept (of another
// version, under a validator the server still gives) fails as any damaged
// archive does, and says that it was resumed; it is gone for the next try.
TEST_F(CheckPassTest, ADamagedResumedArchiveSaysItWasResumed) {
  const std::string v1 = ZipBuilder::SingleEntry("entry", Noise(40000));
  const std::string content = Noise(40001).substr(1);
  const std::string v2 = ZipBuilder::SingleEntry("entry", content);
  ASSERT_EQ(v1.size(), v2.size());
  dir.Write("data/file.bin.utmp.part", v1.substr(0, 20000));
  dir.Write("data/file.bin.utmp.part.validator", "\"v\"");
  server.Resumable("/data/file.bin.zip",
                   testing::ResumableFile{v2, "\"v\"", "", std::string::npos, true});
  launcher.PendingList = {Record("data\\file.bin", content, v2.size())};
  const Reports got = Run();
  EXPECT_EQ(result.FailedRecords, 1);
  bool said = false;
  for (const PassReport& r : got) {
    said = said || (r.Kind == ReportKind::StatusText && r.Text.rfind("ERROR: file.bin: ", 0) == 0 &&
                    r.Text.find("the download went on from 20000 bytes an earlier one had kept)") !=
                        std::string::npos);
  }
  EXPECT_TRUE(said) << Describe(got);
  EXPECT_FALSE(dir.Exists("data/file.bin.utmp.part"));
  EXPECT_FALSE(dir.Exists("data/file.bin.utmp"));
}

TEST_F(CheckPassTest, BadDownloadsLeaveTheClientFileAsItWas) {
  struct Case {
    const char* name;
    std::function<std::size_t(HttpServer&, const std::string&)> serve;  // returns the body size
    bool fetchSucceeds;
    std::string message;
    // A failure on the way: tried once more at the end of the pass, then reported.
    bool triedAgain = false;
  } cases[] = {
      {"wrong archive",
       [](HttpServer& s, const std::string& url) {
         std::string a = ZipBuilder::SingleEntry("x", "other content");
         s.Body(url, a);
         return a.size();
       },
       true, kCrcMismatchMessage},
      {"archive cut short",
       [](HttpServer& s, const std::string& url) {
         std::string a = ZipBuilder::SingleEntry("x", Noise(4000));
         a.resize(a.size() / 2);
         s.Body(url, a);
         return a.size();
       },
       true, kCrcMismatchMessage},
      {"error page with 200",
       [](HttpServer& s, const std::string& url) {
         std::string page = "<html><body>No such file</body></html>";
         s.Body(url, page, "text/html");
         return page.size();
       },
       true, "List index out of bounds (0)"},
      // The reader's own word for it stays "Error"; the status line tells why.
      {"corrupt Deflate data",
       [](HttpServer& s, const std::string& url) {
         std::string data = ZipBuilder::Deflate(Noise(4000));
         data[0] = '\x07';  // block type 3 does not exist
         ZipBuilder b;
         b.Add("file.bin", Noise(4000), 8).Data = data;
         std::string a = b.Build();
         s.Body(url, a);
         return a.size();
       },
       true, "Error (unpacking: corrupt data: invalid block type)"},
      // A fetch that brings no archive says why.
      {"404",
       [](HttpServer& s, const std::string& url) {
         s.Status(url, 404);
         return std::size_t{0};
       },
       false, std::string(kDownloadFailedMessage) + " (The server answered 404)"},
      {"connection cut",
       [](HttpServer& s, const std::string& url) {
         s.Resumable(url, testing::ResumableFile{Noise(4000), "", "", 100, true});
         return std::size_t{0};
       },
       false, std::string(kDownloadFailedMessage) + " (Transferred a partial file)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.ClearRequests();
    queue.Discard();
    dir.Write("data/file.bin", "old content");
    const std::size_t size = c.serve(server, "/data/file.bin.zip");
    const std::string record = Record("data\\file.bin", Noise(4000), 77);
    launcher.PendingList = {record};
    launcher.StartupPass = kStartupPassOver;

    const Reports got = Run();

    const Reports fetch = c.fetchSucceeds ? FetchOf(size) : Reports{Progress(0)};
    const Reports first =
        Cat({{TotalMax(1), FileMax(77), Status("Downloading file.bin ...")}, fetch});
    const Reports failed = {Status("ERROR: file.bin: " + c.message)};
    const Reports ended = {Ended("ERROR: 1 file(s) could not be updated")};
    const Reports want = c.triedAgain
                             ? Cat({first,
                                    {Total(0), FileMax(77), Status("Downloading file.bin ...")},
                                    fetch,
                                    failed,
                                    ended})
                             : Cat({first, failed, {Total(0)}, ended});
    EXPECT_EQ(got, want) << Describe(got);
    EXPECT_EQ(server.CountRequests("/data/file.bin.zip"), c.triedAgain ? 2u : 1u);
    EXPECT_EQ(dir.Read("data/file.bin"), "old content");
    EXPECT_EQ(result.FailedRecords, 1);
    ExpectNoLeftovers();
  }
}

TEST_F(CheckPassTest, ContentNamesAreAskedFirstAndWhatTheyBringIsCheckedAsAlways) {
  const std::string content = Noise(4000);
  const std::string good = ZipBuilder::SingleEntry("file.bin", content);
  const std::string wrong = ZipBuilder::SingleEntry("file.bin", "other content");
  const std::string name = "content/ab/" + std::string(64, 'a') + ".zip";
  const std::string first = ZipBuilder::SingleEntry("first.bin", "the first file");
  const std::string firstName = "content/cd/" + std::string(64, 'c') + ".zip";
  struct Case {
    const char* what;
    std::string listed;         // the name the content section gives file.bin
    std::string crc;            // the CRC the section gives it
    std::string at;             // the request path that name reaches
    const std::string* served;  // what is there; nullptr: 404
    std::size_t plainRequests;  // of /data/file.bin.zip
  } cases[] = {
      {"served by its content name", name, CrcOf(content), "/" + name, &good, 0},
      {"missing under its content name", name, CrcOf(content), "/" + name, nullptr, 1},
      {"other bytes under its content name", name, CrcOf(content), "/" + name, &wrong, 1},
      {"names of another content", name, "1", "/" + name, &good, 1},
      {"a name that leads out", "../evil.zip", CrcOf(content), "/evil.zip", &good, 1},
      {"a name with a query", "evil.zip?x=1", CrcOf(content), "/evil.zip", &good, 1},
      {"an absolute name", "/evil.zip", CrcOf(content), "/evil.zip", &good, 1},
      {"an address", "http://127.0.0.1:1/x.zip", CrcOf(content), "/x.zip", &good, 1},
  };
  for (const int downloads : {1, 4}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", Downloads=" + std::to_string(downloads));
      server.ClearRequests();
      queue.Discard();
      launcher.Downloads = downloads;
      launcher.StartupPass = kStartupPassOver;
      dir.Write("data/file.bin", "old content");
      std::filesystem::remove(dir.File("data/first.bin"));
      server.Body("/data/file.bin.zip", good);
      server.Body("/data/first.bin.zip", wrong);  // only its content name serves it
      server.Body("/" + firstName, first);
      if (c.served) {
        server.Body(c.at, *c.served);
      } else {
        server.Status(c.at, 404);
      }
      dir.Write("updates.lst",
                "[files]\r\nfcount=1\r\n\r\n[content]\r\nncount=3\r\nN1=data\\first.bin|" +
                    CrcOf("the first file") + "|" + firstName + "\r\nN2=data\\file.bin|" + c.crc +
                    "|" + c.listed + "\r\n");
      launcher.PendingList = {Record("data\\first.bin", "the first file", first.size(), 'n'),
                              Record("data\\file.bin", content, good.size(), 'n')};

      Run();

      EXPECT_EQ(result.FailedRecords, 0);
      EXPECT_EQ(dir.Read("data/first.bin"), "the first file");
      EXPECT_EQ(dir.Read("data/file.bin"), content);
      EXPECT_EQ(server.CountRequests("/data/first.bin.zip"), 0u);
      EXPECT_EQ(server.CountRequests("/data/file.bin.zip"), c.plainRequests);
      const bool asked = c.listed == name && c.crc == CrcOf(content);
      EXPECT_EQ(server.CountRequests(c.at), asked ? 1u : 0u);
      ExpectNoLeftovers();
    }
  }
}

TEST_F(CheckPassTest, FileThatCannotBeReplacedFailsAndStays) {
  const std::string content = "content";
  const std::size_t size = Publish("busy", content);
  dir.Write("busy/inside.txt", "still here");  // the target is a folder that is not empty
  launcher.PendingList = {Record("busy", content, size)};

  const Reports got = Run();

  ASSERT_EQ(got.size(), 4 + FetchOf(size).size() + 2) << Describe(got);
  const PassReport& failure = got[got.size() - 3];
  EXPECT_EQ(failure.Kind, ReportKind::StatusText);
  EXPECT_EQ(failure.Text.rfind("ERROR: busy: Cannot replace file \"" + dir.File("busy") + "\"", 0),
            0u)
      << failure.Text;
  EXPECT_EQ(got.back(), Ended("ERROR: 1 file(s) could not be updated"));
  EXPECT_EQ(dir.Read("busy/inside.txt"), "still here");
  ExpectNoLeftovers();
}

// A new file is put in place only once its content is on the disk: a flush that
// fails leaves that record's old file (and no temporary one), whether the files
// are unpacked one after another or flushed in batches, and the others go on.
TEST_F(CheckPassTest, AFileWhoseFlushFailsKeepsItsOldContentAndTheOthersAreUpdated) {
  launcher.StartupPass = kStartupPassOver;
  for (int downloads : {1, 4}) {
    SCOPED_TRACE(downloads);
    launcher.Downloads = downloads;
    std::vector<std::string> records;
    std::map<std::string, std::string> want;
    for (int i = 0; i < 24; ++i) {
      const std::string name = "f" + std::to_string(i) + ".bin";
      const std::string content = Noise(static_cast<std::size_t>(2000 + i * 101));
      dir.Write("data/" + name, "old " + name);
      records.push_back(Record("data\\" + name, content, Publish("data\\" + name, content)));
      want[name] = content;
    }
    want["f7.bin"] = "old f7.bin";
    launcher.PendingList = records;
    const testing::FileFault fault(platform::FileStep::Sync, "f7.bin.dmtmp", EIO);

    const Reports got = Run();

    EXPECT_EQ(fault.Strikes(), 1);
    EXPECT_EQ(result.FailedRecords, 1);
    const std::string failure =
        "ERROR: f7.bin: Cannot replace file \"" + dir.File("data/f7.bin") + "\"";
    EXPECT_EQ(std::count_if(got.begin(), got.end(),
                            [&](const PassReport& r) { return r.Text.rfind(failure, 0) == 0; }),
              1)
        << Describe(got);
    for (const auto& [name, content] : want) {
      EXPECT_TRUE(dir.Read("data/" + name) == content) << name;
    }
    ExpectNoLeftovers();
  }
}

#ifndef _WIN32  // symbolic links need privileges on Windows
// Links planted in the client folder, at a temporary name, at a client file or at
// a folder's name, never lead a write out of it: the file they point to keeps its
// content whatever the archive holds, and a folder link fails its record.
TEST_F(CheckPassTest, PlantedLinksNeverLeadAWriteOutOfTheClientFolder) {
  namespace fs = std::filesystem;
  TempDir outside;
  const std::string content = "new content";
  struct Case {
    const char* name;
    std::string path;     // the record's path
    std::string plant;    // where a link to outside is put ("" none)
    bool toFolder;        // the link points to the outside folder, else to its file
    std::string crcOf;    // the record's CRC is that of this
    std::string failure;  // the start of the record's failure text; "" when it is updated
  } cases[] = {
      {"link at the temporary archive", "a.txt", "a.txt.utmp", false, content, ""},
      {"link at the temporary archive, wrong CRC", "b.txt", "b.txt.utmp", false, "other",
       "ERROR: b.txt: CRC mismatch"},
      {"link at the client file", "c.txt", "c.txt", false, content, ""},
      {"link at an older unpack name", "d.txt", "d.txt.unew", false, content, ""},
      {"link at a folder of the path", "sub\\e.txt", "sub", true, content,
       "ERROR: e.txt: Cannot create file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    outside.Write("victim", "keep");
    const std::size_t size = Publish(c.path, content);
    if (!c.plant.empty()) {
      fs::create_symlink(c.toFolder ? outside.Path() : outside.File("victim"), dir.File(c.plant));
    }
    launcher.PendingList = {Record(c.path, c.crcOf, size)};

    const Reports got = Run();

    EXPECT_EQ(outside.Read("victim"), "keep");
    EXPECT_EQ(std::distance(fs::directory_iterator(outside.Path()), {}), 1)
        << "nothing made outside";
    const std::string local = dir.File(ReplaceSlashes(c.path));
    if (c.failure.empty()) {
      EXPECT_EQ(result.FailedRecords, 0) << Describe(got);
      EXPECT_FALSE(fs::is_symlink(local));
      EXPECT_EQ(dir.Read(ReplaceSlashes(c.path)), content);
    } else {
      EXPECT_EQ(result.FailedRecords, 1);
      bool named = false;
      for (const PassReport& r : got) named = named || r.Text.rfind(c.failure, 0) == 0;
      EXPECT_TRUE(named) << Describe(got);
    }
    EXPECT_FALSE(fs::exists(dir.File(ReplaceSlashes(c.path) + ".utmp")));
  }
}
#endif

TEST_F(CheckPassTest, MissingFileWithCrcZeroIsNotFetched) {
  launcher.PendingList = {"empty.dat|0|0|c"};

  const Reports got = Run();

  EXPECT_EQ(got, (Reports{TotalMax(1), FileMax(0), Total(0), Ended("")})) << Describe(got);
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_FALSE(dir.Exists("empty.dat"));
}

TEST_F(CheckPassTest, ForwardSlashPathMakesNoFolder) {
  const std::size_t size = Publish("sub\\deep.txt", "deep");
  launcher.PendingList = {Record("sub/deep.txt", "deep", size)};

  const Reports got = Run();

  // The archive URL is the same as with "\", but "sub" is not created, so the
  // temporary archive cannot be written.
  EXPECT_EQ(server.CountRequests("/sub/deep.txt.zip"), 1u);
  ASSERT_EQ(got.size(), 6u) << Describe(got);
  EXPECT_EQ(got[2], Status("Downloading sub/deep.txt ..."));
  EXPECT_EQ(got[3].Text.rfind("ERROR: sub/deep.txt: Cannot create file", 0), 0u) << got[3].Text;
  EXPECT_EQ(got[4], Total(0));
  EXPECT_FALSE(dir.Exists("sub"));
}

TEST_F(CheckPassTest, OlderTemporaryArchiveIsUnpackedWhenTheFetchFails) {
  struct Case {
    const char* name;
    std::string leftover;  // content of the older archive's entry
    bool updated;
  } cases[] = {{"right content", "from an earlier run", true},
               {"wrong content", "something else", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    queue.Discard();
    dir.Write("f.txt", "old");
    dir.Write("f.txt.utmp", ZipBuilder::SingleEntry("f", c.leftover));
    server.Status("/f.txt.zip", 404);
    launcher.PendingList = {Record("f.txt", "from an earlier run", 50)};
    launcher.StartupPass = kStartupPassOver;

    const Reports got = Run();

    const Reports end = c.updated
                            ? Reports{Total(0), Ended(kAllUpdatedText)}
                            : Reports{Status(std::string("ERROR: f.txt: ") + kCrcMismatchMessage),
                                      Total(0), Ended("ERROR: 1 file(s) could not be updated")};
    EXPECT_EQ(got,
              Cat({{TotalMax(1), FileMax(50), Status("Downloading f.txt ..."), Progress(0)}, end}))
        << Describe(got);
    EXPECT_EQ(dir.Read("f.txt"), c.updated ? c.leftover : "old");
    ExpectNoLeftovers();
  }
}

// CRC texts are compared as texts: a record whose text has a leading zero, a sign or
// a blank never matches, so its file is fetched at every pass (and, as the unpacked
// content's text differs from the record's too, never replaced).
TEST_F(CheckPassTest, CrcTextThatIsNotTheCanonicalFormIsFetchedAtEveryPass) {
  const std::size_t size = Publish("f.txt", "abc");
  dir.Write("f.txt", "abc");
  int fetches = 0;
  for (const std::string crcText : {"0891568578", "+891568578", " 891568578"}) {
    SCOPED_TRACE("CRC text \"" + crcText + "\"");
    for (int pass = 0; pass < 2; ++pass) {
      launcher.PendingList = {"f.txt|" + crcText + "|" + std::to_string(size) + "|c"};
      const Reports got = Run();
      EXPECT_EQ(server.CountRequests("/f.txt.zip"), static_cast<std::size_t>(++fetches));
      EXPECT_NE(std::find(got.begin(), got.end(),
                          Status(std::string("ERROR: f.txt: ") + kCrcMismatchMessage)),
                got.end())
          << Describe(got);
      EXPECT_EQ(result.FailedRecords, 1);
      EXPECT_EQ(dir.Read("f.txt"), "abc");
    }
  }
  // The canonical text of the same content matches and is not fetched.
  launcher.PendingList = {Record("f.txt", "abc", size)};
  Run();
  EXPECT_EQ(server.CountRequests("/f.txt.zip"), static_cast<std::size_t>(fetches));
  EXPECT_EQ(result.FailedRecords, 0);
  ExpectNoLeftovers();
}

TEST_F(CheckPassTest, StopBeforeARecordEndsThePassWithoutItsEndSteps) {
  launcher.PendingList = {Record("a.txt", "a", 1)};
  stop.Request();

  const Reports got = Run();

  EXPECT_EQ(got, Reports{TotalMax(1)}) << Describe(got);
  EXPECT_FALSE(result.Ended);
  EXPECT_EQ(launcher.PendingList.size(), 1u);
  EXPECT_EQ(launcher.StartupPass, 1);
  EXPECT_TRUE(server.Requests().empty());
}

// One download at a time asks for the next archive while the last one is
// unpacked; the reports stay those of one record after another.
TEST_F(CheckPassTest, OneDownloadAtATimeKeepsEveryRecordsReportsTogether) {
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 4; ++i) {
    sizes.push_back(Publish("d\\f" + std::to_string(i), Noise(3000 + 1500 * i)));
    launcher.PendingList.push_back(
        Record("d\\f" + std::to_string(i), Noise(3000 + 1500 * i), sizes.back()));
  }
  server.Status("/d/f2.zip", 404);
  const Reports got = Run();
  Reports want{TotalMax(4)};
  for (int i = 0; i < 4; ++i) {
    const std::string name = "f" + std::to_string(i);
    want = Cat(
        {want,
         {FileMax(sizes[i]), Status("Downloading " + name + " ...")},
         i == 2 ? Reports{Progress(0), Status("ERROR: f2: " + std::string(kDownloadFailedMessage) +
                                              " (The server answered 404)")}
                : FetchOf(sizes[i]),
         {Total(i)}});
  }
  want.push_back(Ended("ERROR: 1 file(s) could not be updated"));
  EXPECT_EQ(got, want) << Describe(got);
  for (int i : {0, 1, 3}) EXPECT_EQ(dir.Read("d/f" + std::to_string(i)), Noise(3000 + 1500 * i));
  ExpectNoLeftovers();
}

// --- Several downloads at once ---

// The reports of a pass with several downloads, checked for what the window relies
// on: the total gauge record by record in list order, each failure's text just
// before its record's step, a "Downloading" line before every fetch's end, the
// file gauge back at 0 and PassEnded last.
void ExpectPipelineOrder(const Reports& got, std::size_t records,
                         const std::map<std::size_t, std::string>& errors,
                         const std::set<std::string>& fetchedNames, const std::string& ended) {
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), TotalMax(static_cast<std::int64_t>(records)));
  EXPECT_EQ(got.back(), Ended(ended));
  std::size_t nextTotal = 0;
  std::set<std::string> downloading;
  std::int64_t lastProgress = 0;
  int countTexts = 0;
  for (std::size_t i = 1; i + 1 < got.size(); ++i) {
    const PassReport& r = got[i];
    switch (r.Kind) {
      case ReportKind::TotalGaugeProgress: {
        ASSERT_EQ(r.Value, static_cast<std::int64_t>(nextTotal)) << "report " << i;
        auto e = errors.find(nextTotal);
        if (e != errors.end()) {
          EXPECT_EQ(got[i - 1], Status(e->second)) << "report " << i;
        }
        ++nextTotal;
        break;
      }
      case ReportKind::StatusText:
        if (std::smatch m;
            std::regex_match(r.Text, m, std::regex("Downloading (\\d+) files \\.\\.\\."))) {
          // Several under way: the status line says how many the gauge follows.
          const int count = std::stoi(m[1]);
          EXPECT_GE(count, 2) << r.Text;
          ++countTexts;
        } else if (r.Text.rfind("Downloading ", 0) == 0) {
          downloading.insert(r.Text.substr(12, r.Text.size() - 16));
        } else {
          // A failure's text stands just before its record's step.
          ASSERT_LT(i + 1, got.size());
          EXPECT_EQ(got[i + 1].Kind, ReportKind::TotalGaugeProgress) << r.Text;
        }
        break;
      case ReportKind::FileGaugeProgress:
        lastProgress = r.Value;
        break;
      case ReportKind::FileGaugeMax:
        break;
      default:
        ADD_FAILURE() << "unexpected " << FormatReport(r);
    }
  }
  EXPECT_EQ(nextTotal, records);
  EXPECT_EQ(downloading, fetchedNames);
  EXPECT_EQ(lastProgress, 0);
  if (fetchedNames.size() > 1) {
    EXPECT_GT(countTexts, 0) << "several fetches ran at once";
  }
}

TEST_F(CheckPassTest, SeveralDownloadsAtOnceKeepTheReportsInRecordOrder) {
  launcher.StartupPass = kStartupPassOver;
  launcher.Downloads = 4;
  std::vector<std::string> records;
  std::map<std::size_t, std::string> errors;
  std::set<std::string> fetched;
  std::map<std::string, std::string> want;  // file: content after the pass
  for (int i = 0; i < 40; ++i) {
    const std::string name = "f" + std::to_string(i) + ".bin";
    const std::string content = Noise(static_cast<std::size_t>(100 + i * 3001));
    const std::size_t size = Publish("data\\" + name, content);
    switch (i % 8) {
      case 1:  // up to date
        dir.Write("data/" + name, content);
        break;
      case 3:  // malformed
        records.push_back("data\\" + name + "|x|" + std::to_string(size) + "y|n");
        errors[records.size() - 1] =
            "ERROR: " + name + ": Invalid file size \"" + std::to_string(size) + "y\"";
        continue;
      case 5:  // not on the server
        server.Status("/data/" + name + ".zip", 404);
        errors[records.size()] =
            "ERROR: " + name + ": " + kDownloadFailedMessage + " (The server answered 404)";
        fetched.insert(name);
        break;
      case 6:  // a wrong archive
        server.Body("/data/" + name + ".zip", ZipBuilder::SingleEntry("x", "other"));
        errors[records.size()] = "ERROR: " + name + ": " + kCrcMismatchMessage;
        fetched.insert(name);
        break;
      default:
        fetched.insert(name);
        want[name] = content;
    }
    records.push_back(Record("data\\" + name, content, size, 'n'));
  }
  launcher.PendingList = records;

  const Reports got = Run();

  ExpectPipelineOrder(got, records.size(), errors, fetched,
                      "ERROR: " + std::to_string(errors.size()) + " file(s) could not be updated");
  EXPECT_EQ(result.FailedRecords, static_cast<int>(errors.size()));
  for (const auto& [name, content] : want) EXPECT_TRUE(dir.Read("data/" + name) == content) << name;
  // Connections are kept between the fetches of the pass.
  EXPECT_LE(server.CountConnections(), 4u);
  ExpectNoLeftovers();
}

// The status line names what the file gauge follows: while a large archive is
// under way and a small one starts beside it, it says how many run; once the
// small one is done, it names the large one again, whose bytes the gauge shows.
TEST_F(CheckPassTest, TheStatusLineNamesWhatTheGaugeFollows) {
  launcher.StartupPass = kStartupPassOver;
  launcher.Downloads = 2;
  const std::string big = Noise(200000), small = Noise(3000);
  const std::string bigArchive = ZipBuilder::SingleEntry("big", big);
  server.StallMidBody("/big.bin.zip", bigArchive.substr(0, 4096), 500ms, bigArchive.substr(4096));
  const std::size_t smallSize = Publish("small.bin", small);
  launcher.PendingList = {Record("big.bin", big, bigArchive.size(), 'n'),
                          Record("small.bin", small, smallSize, 'n')};

  const Reports got = Run();

  std::vector<std::string> texts;
  for (const PassReport& r : got) {
    if (r.Kind == ReportKind::StatusText) texts.push_back(r.Text);
  }
  EXPECT_EQ(texts,
            (std::vector<std::string>{"Downloading big.bin ...", "Downloading small.bin ...",
                                      "Downloading 2 files ...", "Downloading big.bin ..."}));
  EXPECT_EQ(dir.Read("big.bin"), big);
  EXPECT_EQ(dir.Read("small.bin"), small);
}

// One file listed twice with different CRC texts: the second record is checked
// against what the first one put there, as one record after another would.
TEST_F(CheckPassTest, AFileListedTwiceIsFetchedInListOrderWithSeveralDownloads) {
  for (int downloads : {1, 4}) {
    SCOPED_TRACE(std::to_string(downloads) + " downloads");
    launcher.Downloads = downloads;
    server.ClearRequests();
    queue.Discard();
    const std::string first = Noise(3000), second = "second";
    dir.Write("dir/f.txt", second);
    const std::size_t a = Publish("dir\\f.txt", first);
    launcher.PendingList = {Record("dir\\f.txt", first, a), Record("dir\\f.txt", second, a),
                            Record("dir\\g.txt", "", 0)};
    Run();
    // The first record brings "first"; the second then finds "first" where
    // "second" was, fetches, gets "first" again and fails its check. Read before
    // the first record's fetch, its file would have matched and not been fetched.
    EXPECT_EQ(server.CountRequests("/dir/f.txt.zip"), 2u);
    EXPECT_EQ(dir.Read("dir/f.txt"), first);
    EXPECT_EQ(result.FailedRecords, 1);
  }
}

// A stop while several fetches wait on a silent server ends the pass at once:
// nothing is unpacked and no PassEnded is posted.
TEST_F(CheckPassTest, AStopEndsEveryRunningDownloadOfThePass) {
  launcher.Downloads = 4;
  launcher.StartupPass = kStartupPassOver;
  for (int i = 0; i < 6; ++i) {
    const std::string name = "s" + std::to_string(i) + ".bin";
    server.StallMidBody("/" + name + ".zip", Noise(2048), 60s, "rest");
    launcher.PendingList.push_back(Record(name, "content", 4000, 'n'));
  }
  PassContext context{launcher, queue, stop, zip, DownloadOptions{"dm-test"}};
  std::chrono::steady_clock::time_point stopAt;
  std::thread ui([&] {
    // Until four fetches have begun and sent their first blocks.
    for (int i = 0; i < 400 && server.Requests().size() < 4; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(100ms);
    stopAt = std::chrono::steady_clock::now();
    stop.Request();
  });
  result = CheckPass(context);
  const auto returnedAt = std::chrono::steady_clock::now();
  ui.join();
  EXPECT_LT(returnedAt - stopAt, 1s);
  EXPECT_FALSE(result.Ended);
  EXPECT_EQ(server.Requests().size(), 4u);
  Reports got;
  queue.Deliver([&](const PassReport& r) { got.push_back(r); });
  for (const PassReport& r : got) EXPECT_NE(r.Kind, ReportKind::PassEnded);
  EXPECT_EQ(launcher.PendingList.size(), 6u);
  for (int i = 0; i < 6; ++i) EXPECT_FALSE(dir.Exists("s" + std::to_string(i) + ".bin"));
}

// A pass stopped in the middle of an archive asks the next pass for the rest only.
TEST_F(CheckPassTest, TheNextPassResumesAnArchiveCutShort) {
  for (int downloads : {1, 4}) {
    SCOPED_TRACE(std::to_string(downloads) + " downloads");
    launcher.Downloads = downloads;
    server.ClearRequests();
    queue.Discard();
    const std::string content = Noise(400000);
    const std::string archive = ZipBuilder::SingleEntry("entry", content, testing::kStored);
    server.Resumable("/big.bin.zip", testing::ResumableFile{archive, "\"a1\"", "", 150000, true});
    launcher.PendingList = {Record("big.bin", content, archive.size())};
    launcher.StartupPass = kStartupPassDue;
    Run();
    // The pass tried it once more at its end, asking for the rest only; that
    // answer was cut short too.
    EXPECT_EQ(result.FailedRecords, 1);
    EXPECT_FALSE(dir.Exists("big.bin"));
    EXPECT_EQ(std::filesystem::file_size(dir.File("big.bin.utmp.part")), 300000u);

    server.Resumable("/big.bin.zip",
                     testing::ResumableFile{archive, "\"a1\"", "", std::string::npos, true});
    launcher.PendingList = {Record("big.bin", content, archive.size())};
    Run();
    EXPECT_EQ(result.FailedRecords, 0);
    EXPECT_TRUE(dir.Read("big.bin") == content);
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].Headers.count("Range"), 0u);
    EXPECT_EQ(requests[1].Headers.find("Range")->second, "bytes=150000-");
    EXPECT_EQ(requests[2].Headers.find("Range")->second, "bytes=300000-");
    ExpectNoLeftovers();
    std::filesystem::remove(dir.File("big.bin"));
  }
}

// MaxKBps caps the pass's downloads together, one at a time or several at once.
TEST_F(CheckPassTest, MaxKBpsCapsThePassesDownloads) {
  launcher.MaxKBps = 100;
  for (int downloads : {1, 3}) {
    SCOPED_TRACE(std::to_string(downloads) + " downloads");
    launcher.Downloads = downloads;
    launcher.PendingList.clear();
    std::size_t bytes = 0;
    for (int i = 0; i < 3; ++i) {
      const std::string name = "c" + std::to_string(downloads) + std::to_string(i);
      const std::string content = Noise(50 * 1024);
      bytes += Publish(name, content, testing::kStored);
      launcher.PendingList.push_back(Record(name, content, 50 * 1024));
    }
    const auto start = std::chrono::steady_clock::now();
    Run();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(result.FailedRecords, 0);
    // Never faster than the cap allows, but for its credit: a twentieth of a
    // second (16 KiB at least) at the start, and the last read (at most 16 KiB),
    // which is paid for only by reads that never come.
    EXPECT_GE(seconds, (static_cast<double>(bytes) - 2 * 16 * 1024) / (100 * 1024)) << bytes;
  }
}

// A record whose fetch failed on the way (a busy server) is tried once more at
// the end of the pass, after the others, and reported only when that fails too;
// a missing archive (404) is not asked for again.
TEST_F(CheckPassTest, RecordsWhoseFetchFailedAreTriedAgainBeforeTheyAreReported) {
  for (int downloads : {1, 4}) {
    SCOPED_TRACE(std::to_string(downloads) + " downloads");
    launcher.Downloads = downloads;
    launcher.StartupPass = kStartupPassOver;
    server.ClearRequests();
    queue.Discard();
    const std::string content = Noise(5000);
    const std::string archive = ZipBuilder::SingleEntry("entry", content);
    // busy.bin: 503 at the first request, its archive at the second; down.bin:
    // always 503; gone.bin: 404.
    server.Route("/busy.bin.zip", [&](const httplib::Request&, httplib::Response& res) {
      if (server.CountRequests("/busy.bin.zip") == 1) {
        res.status = 503;
        res.set_content("busy", "text/plain");
      } else {
        res.set_content(archive, "application/zip");
      }
    });
    server.Status("/down.bin.zip", 503);
    server.Status("/gone.bin.zip", 404);
    const std::size_t okSize = Publish("ok.bin", "ok");
    launcher.PendingList = {
        Record("busy.bin", content, archive.size(), 'n'), Record("down.bin", content, 10, 'n'),
        Record("gone.bin", content, 10, 'n'), Record("ok.bin", "ok", okSize, 'n')};
    const Reports got = Run();
    EXPECT_EQ(result.FailedRecords, 2);
    EXPECT_TRUE(dir.Read("busy.bin") == content);
    EXPECT_EQ(dir.Read("ok.bin"), "ok");
    EXPECT_EQ(server.CountRequests("/busy.bin.zip"), 2u);
    EXPECT_EQ(server.CountRequests("/down.bin.zip"), 2u);
    EXPECT_EQ(server.CountRequests("/gone.bin.zip"), 1u);
    // Each failure is reported once: gone.bin's in its place, down.bin's after
    // the last record's step, once its second try failed.
    std::vector<std::string> errors;
    std::size_t lastTotal = 0, downError = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (got[i].Kind == ReportKind::TotalGaugeProgress) lastTotal = i;
      if (got[i].Kind == ReportKind::StatusText && got[i].Text.rfind("ERROR: ", 0) == 0) {
        errors.push_back(got[i].Text);
        if (got[i].Text.rfind("ERROR: down.bin", 0) == 0) downError = i;
      }
    }
    EXPECT_EQ(errors,
              (std::vector<std::string>{"ERROR: gone.bin: " + std::string(kDownloadFailedMessage) +
                                            " (The server answered 404)",
                                        "ERROR: down.bin: " + std::string(kDownloadFailedMessage) +
                                            " (The server answered 503)"}));
    EXPECT_GT(downError, lastTotal);
    EXPECT_EQ(got.back(), Ended("ERROR: 2 file(s) could not be updated"));
    ExpectNoLeftovers();
    std::filesystem::remove(dir.File("busy.bin"));
    std::filesystem::remove(dir.File("ok.bin"));
  }
}

// With the launcher's retries a busy answer is waited out within the record's own
// fetch, and the wait is shown on the status line.
TEST_F(CheckPassTest, AWaitForTheServerIsShownOnTheStatusLine) {
  const std::string content = Noise(3000);
  const std::string archive = ZipBuilder::SingleEntry("entry", content);
  server.Route("/a.bin.zip", [&](const httplib::Request&, httplib::Response& res) {
    if (server.CountRequests("/a.bin.zip") == 1) {
      res.status = 429;
      res.set_header("Retry-After", "1");
      res.set_content("slow down", "text/plain");
    } else {
      res.set_content(archive, "application/zip");
    }
  });
  launcher.PendingList = {Record("a.bin", content, archive.size())};
  DownloadOptions options = LauncherDownload("dm-test");
  PassContext context{launcher, queue, stop, zip, options};
  result = CheckPass(context);
  Reports got;
  queue.Deliver([&](const PassReport& r) { got.push_back(r); });
  EXPECT_EQ(result.FailedRecords, 0);
  EXPECT_TRUE(dir.Read("a.bin") == content);
  EXPECT_EQ(server.CountRequests("/a.bin.zip"), 2u);
  // Retry-After 1 and the first retry's jitter below 1 s: "in 1 s" or "in 2 s".
  EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](const PassReport& r) {
    return r == Status(RetryingText(std::chrono::seconds(1))) ||
           r == Status(RetryingText(std::chrono::seconds(2)));
  })) << Describe(got);
  EXPECT_EQ(RetryingText(std::chrono::milliseconds(1001)),
            "The server is busy: trying again in 2 s ...");
}

TEST(RecordFieldsTest, SizesAreWholeNumbersOfZeroOrMore) {
  EXPECT_EQ(ParseRecordSize("0"), 0);
  EXPECT_EQ(ParseRecordSize("140"), 140);
  EXPECT_EQ(ParseRecordSize("9223372036854775807"), INT64_MAX);
  for (const char* bad : {"", "-1", "+1", " 1", "1 ", "12x", "c", "9223372036854775808", "0x10"}) {
    EXPECT_THROW(ParseRecordSize(bad), Error) << bad;
  }
  EXPECT_NO_THROW(ParseUpdateRecord("p|2|1|c", RecordForm::File));
  EXPECT_THROW(ParseUpdateRecord("p|1|c", RecordForm::File), Error);
}

TEST(FinalPassTextTest, FailuresWinOverTheKindOfPass) {
  EXPECT_EQ(FinalPassText(true, 0), "");
  EXPECT_EQ(FinalPassText(false, 0), kAllUpdatedText);
  EXPECT_EQ(FinalPassText(true, 2), "ERROR: 2 file(s) could not be updated");
  EXPECT_EQ(FinalPassText(false, 1), "ERROR: 1 file(s) could not be updated");
}

}  // namespace
}  // namespace duskmere
