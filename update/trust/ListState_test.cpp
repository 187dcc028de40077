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
// The message names the file as the system spells it, what is wrong and how to
// start afresh.
TEST_F(ListStateTest, DamagedStateIsAnErrorNamingTheFileAndTheWayOut) {
  struct Case {
    const char* state;
    const char* what;
  } cases[] = {
      {"Serial=", "Serial is \"\", not a number below 2^63"},
      {"Serial=x", "Serial is \"x\", not a number below 2^63"},
      {"Serial=-1", "Serial is \"-1\", not a number below 2^63"},
      {"Serial=012", "Serial is \"012\", not a number below 2^63"},
      {"Serial=18446744073709551616",
       "Serial is \"18446744073709551616\", not a number below 2^63"},
      {"Serial=5\r\nDigest=abc", "Digest is not 128 hexadecimal digits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    dir.Write("updater.state", std::string("[list]\r\n") + c.state + "\r\n");
    try {
      ReadAcceptedList(launcher);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()),
                "The state file \"" + std::filesystem::path(dir.File("updater.state")).string() +
                    "\" is damaged: " + c.what +
                    ". Delete it to start afresh: the next signed list is then taken, whatever "
                    "its serial");
    }
  }
}

TEST_F(ListStateTest, TheAcceptedListKeepsItsDigestAndAnOldStateHasNone) {
  dir.Write("updater.state", "[list]\r\nSerial=7\r\n");
  EXPECT_EQ(ReadAcceptedList(launcher).Serial, 7u);
  EXPECT_EQ(ReadAcceptedList(launcher).Digest, "");
  const std::string list = dir.Write("updates.lst", "[files]\r\n");
  WriteAcceptedList(launcher, {8, ListDigest(list)});
  EXPECT_EQ(ReadAcceptedList(launcher).Serial, 8u);
  EXPECT_EQ(ReadAcceptedList(launcher).Digest.size(), 128u);
  EXPECT_EQ(ReadAcceptedList(launcher).Digest, ListDigest(list));
  WriteAcceptedSerial(launcher, 9);  // a serial alone forgets the digest
  EXPECT_EQ(ReadAcceptedList(launcher).Digest, "");
}

}  // namespace
}  // namespace duskmere
