// duskmere serve, run as the real program and asked by curl.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <regex>

#include "testing/Subprocess.h"
#include "testing/TempDir.h"

namespace fs = std::filesystem;

namespace duskmere {
namespace {

using testing::RunAndWait;
using testing::Subprocess;
using testing::TempDir;

// The tool as built beside this test.
std::string Tool() {
  return DM_TOOL_PATH;
}

// A server started on a free port over dir/www, with a secret beside www.
class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("secret.txt", "not for the web");
    dir_.Write("www/updates.lst", "[files]\r\nfcount=1\r\n");
    dir_.Write("www/system/Engine.dll.zip", std::string(3 << 20, 'z') + "end");
    fs::create_symlink("../secret.txt", dir_.File("www/leak"));
    fs::create_symlink("updates.lst", dir_.File("www/alias.lst"));
  }

  // Starts the server with extra words and reads the port from its first line.
  void Start(std::vector<std::string> extra = {}, const std::string& host = "127.0.0.1") {
    std::vector<std::string> argv = {Tool(), "serve", dir_.File("www"), "--port", "0"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    server_ = std::make_unique<Subprocess>(argv);
    const auto line = server_->ReadLine();
    ASSERT_TRUE(line.has_value()) << "no start line";
    std::smatch m;
    const std::regex form("Serving (.*) on http://([0-9.]+):([0-9]+)/");
    ASSERT_TRUE(std::regex_match(*line, m, form)) << *line;
    EXPECT_EQ(m[1].str(), dir_.File("www"));
    EXPECT_EQ(m[2].str(), host);
    port_ = std::stoi(m[3].str());
    EXPECT_GT(port_, 0);
  }

  std::string Url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port_) + path;
  }

  // curl's status code for path; the body goes to the file "got".
  std::string Status(const std::string& path, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"curl", "-s", "-o", dir_.File("got"), "-w", "%{http_code}"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(Url(path));
    return RunAndWait(argv).Output;
  }

  TempDir dir_;
  std::unique_ptr<Subprocess> server_;
  int port_ = 0;
};

TEST_F(ServeTest, ServesFilesByteExactlyAndLogsEachRequest) {
  Start();
  EXPECT_EQ(Status("/updates.lst"), "200");
  EXPECT_EQ(dir_.Read("got"), "[files]\r\nfcount=1\r\n");
  EXPECT_EQ(server_->ReadLine().value_or(""), "GET /updates.lst 200 19");

  EXPECT_EQ(Status("/system/Engine.dll.zip"), "200");
  EXPECT_EQ(dir_.Read("got"), dir_.Read("www/system/Engine.dll.zip"));
  EXPECT_EQ(server_->ReadLine().value_or(""),
            "GET /system/Engine.dll.zip 200 " + std::to_string((3 << 20) + 3));

  EXPECT_EQ(Status("/alias.lst"), "200");  // a link that stays inside
  EXPECT_EQ(dir_.Read("got"), "[files]\r\nfcount=1\r\n");
  EXPECT_EQ(server_->ReadLine().value_or(""), "GET /alias.lst 200 19");
}

// A resuming client asks for the rest of an archive with the validator it kept.
TEST_F(ServeTest, AnswersOneRangeWhenItsValidatorStillHolds) {
  Start();
  const std::string whole = dir_.Read("www/system/Engine.dll.zip");
  const std::string size = std::to_string(whole.size());
  // The validators come with the whole file.
  ASSERT_EQ(Status("/system/Engine.dll.zip", {"-D", dir_.File("head")}), "200");
  const std::string head = dir_.Read("head");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(head, m, std::regex("ETag: (\"[^\"]+\")"))) << head;
  const std::string etag = m[1];
  ASSERT_TRUE(std::regex_search(head, m, std::regex("Last-Modified: ([^\r]+)"))) << head;
  const std::string date = m[1];
  EXPECT_NE(head.find("Accept-Ranges: bytes"), std::string::npos);

  struct Case {
    std::vector<std::string> curl;
    std::string status;
    std::string body;          // what must arrive
    std::string contentRange;  // "" when none may be sent
  };
  const std::size_t n = whole.size();
  const Case cases[] = {
      {{"-r", "1000-"},
       "206",
       whole.substr(1000),
       "bytes 1000-" + std::to_string(n - 1) + "/" + size},
      {{"-r", "0-9"}, "206", whole.substr(0, 10), "bytes 0-9/" + size},
      {{"-r", "-3"},
       "206",
       "end",
       "bytes " + std::to_string(n - 3) + "-" + std::to_string(n - 1) + "/" + size},
      {{"-r", "10-", "-H", "If-Range: " + etag}, "206", whole.substr(10), ""},
      {{"-r", "10-", "-H", "If-Range: " + date}, "206", whole.substr(10), ""},
      // Another version on the client: the whole file.
      {{"-r", "10-", "-H", "If-Range: \"other\""}, "200", whole, ""},
      {{"-r", "10-", "-H", "If-Range: W/" + etag}, "200", whole, ""},
      {{"-r", "10-", "-H", "If-Range: Mon, 01 Jan 2001 00:00:00 GMT"}, "200", whole, ""},
      // Several ranges: the whole file.
      {{"-r", "0-1,5-9"}, "200", whole, ""},
      {{"-r", size + "-"}, "416", "", "bytes */" + size},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.curl));
    std::vector<std::string> extra = c.curl;
    extra.insert(extra.end(), {"-D", dir_.File("head")});
    EXPECT_EQ(Status("/system/Engine.dll.zip", extra), c.status);
    if (c.status != "416") {
      EXPECT_TRUE(dir_.Read("got") == c.body) << dir_.Read("got").size();
    }
    const std::string seen = dir_.Read("head");
    if (!c.contentRange.empty()) {
      EXPECT_NE(seen.find("Content-Range: " + c.contentRange + "\r"), std::string::npos) << seen;
    }
    if (c.status == "200") {
      EXPECT_EQ(seen.find("Content-Range"), std::string::npos) << seen;
    }
  }
}

// A file rewritten in place gets new validators, so an old partial copy restarts.
TEST_F(ServeTest, ARewrittenFileGetsANewEntityTag) {
  Start();
  auto etagOf = [&] {
    EXPECT_EQ(Status("/updates.lst", {"-D", dir_.File("head")}), "200");
    std::smatch m;
    const std::string head = dir_.Read("head");
    return std::regex_search(head, m, std::regex("ETag: (\"[^\"]+\")")) ? m[1].str() : "";
  };
  const std::string before = etagOf();
  dir_.Write("www/updates.lst", "[files]\r\nfcount=2\r\n");  // same size
  const std::string after = etagOf();
  EXPECT_FALSE(before.empty());
  EXPECT_NE(before, after);
  EXPECT_EQ(Status("/updates.lst", {"-r", "5-", "-H", "If-Range: " + before}), "200");
  EXPECT_EQ(dir_.Read("got"), "[files]\r\nfcount=2\r\n");
}

TEST_F(ServeTest, MissingFilesAndFoldersAreNotFound) {
  Start();
  for (const char* path : {"/none.zip", "/system", "/system/", "/"}) {
    EXPECT_EQ(Status(path), "404") << path;
    EXPECT_EQ(server_->ReadLine().value_or("").rfind(std::string("GET ") + path + " 404 ", 0), 0u);
  }
}

TEST_F(ServeTest, NothingOutsideTheFolderIsServed) {
  Start();
  struct Case {
    std::string path;
    std::vector<std::string> curl;
  };
  const Case cases[] = {
      {"/../secret.txt", {"--path-as-is"}},
      {"/system/../../secret.txt", {"--path-as-is"}},
      {"/%2e%2e/secret.txt", {"--path-as-is"}},
      {"/..%5csecret.txt", {"--path-as-is"}},
      {"/leak", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Status(c.path, c.curl), "403");
    EXPECT_EQ(dir_.Read("got").find("not for the web"), std::string::npos);
  }
}

TEST_F(ServeTest, ListensOnLoopbackOnlyUnlessToldOtherwise) {
  Start();
  // 127.0.0.2 reaches this machine too, but the server is bound to 127.0.0.1 alone.
  auto other = RunAndWait(
      {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", Url("/updates.lst", "127.0.0.2")});
  EXPECT_NE(other.ExitCode, 0);
  EXPECT_EQ(other.Output, "000");
  server_.reset();

  Start({"--bind", "127.0.0.2"}, "127.0.0.2");
  other = RunAndWait(
      {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", Url("/updates.lst", "127.0.0.2")});
  EXPECT_EQ(other.Output, "200");
  EXPECT_NE(Status("/updates.lst"), "200");
}

TEST_F(ServeTest, StopsCleanlyOnSigtermAndSigint) {
  for (int signal : {SIGTERM, SIGINT}) {
    Start();
    EXPECT_EQ(Status("/updates.lst"), "200");
    server_->Signal(signal);
    EXPECT_EQ(server_->Wait(), std::optional<int>(0)) << "signal " << signal;
  }
}

TEST_F(ServeTest, RefusesWhatItCannotServe) {
  Start();
  // The port is taken now.
  Subprocess taken({Tool(), "serve", dir_.File("www"), "--port", std::to_string(port_)});
  EXPECT_EQ(taken.Wait(std::chrono::seconds(5)), std::optional<int>(1)) << "shared a taken port";
  const std::string said = taken.ReadRest(std::chrono::seconds(1));
  EXPECT_NE(said.find("Cannot listen"), std::string::npos) << said;
  auto missing = RunAndWait({Tool(), "serve", dir_.File("none"), "--port", "0"});
  EXPECT_EQ(missing.ExitCode, 1);
  EXPECT_NE(missing.Output.find("not a folder"), std::string::npos) << missing.Output;
  auto badPort = RunAndWait({Tool(), "serve", dir_.File("www"), "--port", "70000"});
  EXPECT_EQ(badPort.ExitCode, 1);
  EXPECT_NE(badPort.Output.find("--port"), std::string::npos) << badPort.Output;
}

}  // namespace
}  // namespace duskmere
