#include "update/trust/ListState.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/Error.h"
#include "testing/TempDir.h"

namespace duskmere {
namespace {

using testing::TempDir;

class ListStateTest : public ::testing::Test {
 protected:
  ListStateTest() { launcher.BaseDir = dir.Path() + "\\"; }
  TempDir dir;
  Launcher launcher;
};

TEST_F(ListStateTest, MissingStateIsSerialZeroAndAWrittenSerialReadsBack) {
  EXPECT_EQ(ReadAcceptedSerial(launcher), 0u);
  dir.Write("updater.state", "[other]\r\nSerial=5\r\n");
  EXPECT_EQ(ReadAcceptedSerial(launcher), 0u);  // no key in its section

  WriteAcceptedSerial(launcher, 1700000123);
  EXPECT_EQ(ReadAcceptedSerial(launcher), 1700000123u);
  WriteAcceptedSerial(launcher, 1700000124);
  EXPECT_EQ(ReadAcceptedSerial(launcher), 1700000124u);
  EXPECT_NE(dir.Read("updater.state").find("[other]"), std::string::npos);  // kept
  // Written through a temporary file that is renamed over the state: none is left.
  std::size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path())) {
    ++files;
    EXPECT_EQ(e.path().filename(), "updater.state");
  }
  EXPECT_EQ(files, 1u);
}

// A damaged state is an error, never serial 0: that would let any old list in.
TEST_F(ListStateTest, DamagedSerialIsAnErrorNamingTheFile) {
  for (const char* value : {"", "x", "-1", "012", "18446744073709551616"}) {
    SCOPED_TRACE(value);
    dir.Write("updater.state", std::string("[list]\r\nSerial=") + value + "\r\n");
    try {
      ReadAcceptedSerial(launcher);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find("updater.state\" is damaged"), std::string::npos)
          << e.what();
    }
  }
}

}  // namespace
}  // namespace duskmere
