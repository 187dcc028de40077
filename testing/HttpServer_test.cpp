#include "testing/HttpServer.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/TempDir.h"

namespace duskmere::testing {
namespace {

// The folder server must give out what lies inside the folder and nothing else:
// other tests serve client folders next to files they must not reach.
TEST(HttpServerTest, ServesOnlyRegularFilesInsideTheFolder) {
  TempDir dir;
  const std::string big = PatternBytes(300 * 1024);
  dir.Write("site/updates.lst", "[files]\r\n");
  dir.Write("site/system/Engine.dll.zip", big);
  dir.Write("secret.txt", "outside");
#ifndef _WIN32  // no symbolic links without privileges on Windows
  std::filesystem::create_symlink(dir.File("secret.txt"), dir.File("site/link.txt"));
#endif
  HttpServer server;
  server.ServeDirectory(dir.File("site"));
  httplib::Client client("127.0.0.1", server.Port());
  client.set_keep_alive(false);

  struct Case {
    const char* path;
    int status;
    std::string body;  // checked when status is 200
  };
  const Case cases[] = {
      {"/updates.lst", 200, "[files]\r\n"},
      {"/system/Engine.dll.zip", 200, big},
      {"/missing.zip", 404, ""},
      {"/system", 404, ""},
      {"/../secret.txt", 404, ""},
      {"/system/../../secret.txt", 404, ""},
      {"/%2e%2e/secret.txt", 404, ""},
#ifndef _WIN32
      {"/link.txt", 404, ""},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = client.Get(c.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(res->body, c.body);
    } else {
      EXPECT_EQ(res->body.find("outside"), std::string::npos);
    }
  }
}

TEST(HttpServerTest, RoutesWinOverTheFolderAndRequestsAreRecorded) {
  TempDir dir;
  dir.Write("a.txt", "from the folder");
  HttpServer server;
  server.ServeDirectory(dir.Path());
  server.Body("/a.txt", "from the route");
  httplib::Client client("127.0.0.1", server.Port());
  auto res = client.Get("/a.txt", {{"User-Agent", "Updater.exe"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "from the route");
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].UserAgent, "Updater.exe");
  EXPECT_EQ(server.CountRequests("a.txt"), 1u);
  server.ClearRequests();
  EXPECT_TRUE(server.Requests().empty());
}

TEST(HttpServerTest, AStallEndsWhenTheServerStops) {
  // A test that gives up on a silent server must not wait out the silence when
  // the server goes away.
  auto server = std::make_unique<HttpServer>();
  server->Stall("/slow", std::chrono::minutes(5));
  std::thread client([port = server->Port()] {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(std::chrono::seconds(1));
    c.Get("/slow");
  });
  while (server->CountRequests("/slow") == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto start = std::chrono::steady_clock::now();
  server.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  client.join();
}

TEST(HttpServerTest, RefusingPortRefuses) {
  RefusingPort refusing;
  httplib::Client client("127.0.0.1", refusing.Port());
  auto res = client.Get("/");
  EXPECT_FALSE(res);
  EXPECT_EQ(res.error(), httplib::Error::Connection);
}

}  // namespace
}  // namespace duskmere::testing
