/*
 * Runs a real download from a local HTTP server and records both callbacks in one list, so that
 * their relative order can be compared.
 */
#include "app/UiFetchObserver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/HttpServer.h"
#include "testing/TempDir.h"

namespace duskmere {
namespace {

using namespace std::chrono_literals;
using testing::PatternBytes;

TEST(UiFetchObserverTest, ProcessesEventsBeforeEverySettingOfTheGauge) {
  testing::TempDir dir;
  testing::HttpServer server;
  server.Body("/f", PatternBytes(2048));
  DownloadOptions options{"Updater.exe", 5s, 20s};
  std::vector<std::string> calls;
  UiFetchObserver ui([&] { calls.push_back("events"); },
                     [&](std::int64_t v) { calls.push_back("gauge " + std::to_string(v)); });
  ASSERT_TRUE(DownloadFile(server.Url("/f"), dir.File("out.bin"), ui, options));
  // The 2048 bytes are reported at 1024 and 2048; two more reports follow, 2048 again and then 0,
  // each with its own event call first.
  EXPECT_EQ(calls, (std::vector<std::string>{"events", "gauge 1024", "events", "gauge 2048",
                                             "events", "gauge 2048", "events", "gauge 0"}));
}

}  // namespace
}  // namespace duskmere
