// Starting programs on Windows, under Wine: the game through CreateProcess with its
// first window restored, a batch script through the command interpreter, arguments
// as the C runtime splits them back, and RunProgram's current directory.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/Error.h"
#include "platform/Platform.h"
#include "platform/Process.h"
#include "testing/Programs.h"
#include "testing/ScopedEnv.h"
#include "testing/TempDir.h"

namespace duskmere::platform {
namespace {

using duskmere::testing::ScopedEnv;
using duskmere::testing::TempDir;
using duskmere::testing::WaitForFile;

class ProcessWinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = CurrentDirectory();
    env_.Set("DM_RECORD_FILE", dir_.File("record"));
  }
  void TearDown() override { platform::SetCurrentDirectory(saved_); }

  // A copy of the recording program at relative inside the test's folder.
  std::string Recorder(const std::string& relative) {
    const std::string path = dir_.File(relative);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::filesystem::copy_file(DM_RECORD_PROGRAM, path);
    return path;
  }

  TempDir dir_;
  ScopedEnv env_;
  std::string saved_;
};

TEST_F(ProcessWinTest, TheGameStartsRestoredInItsFolderWithoutArguments) {
  const std::string game = Recorder("my game\\bin\\Game.exe");
  Recorder("my.exe");  // what a path split at its first blank would start
  RunProgram(dir_.File("my game\\bin\\Game.exe"));
  const auto record = WaitForFile(dir_.File("record"));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(*record, "exe:" + game + "\ncwd:" + dir_.File("my game\\bin") +
                         "\nshow:" + std::to_string(SW_RESTORE) + "\n");
  EXPECT_EQ(CurrentDirectory(), dir_.File("my game\\bin"));
}

TEST_F(ProcessWinTest, ABatchScriptRunsInTheCommandInterpreter) {
  dir_.Write("up date\\update.bat", "@echo off\r\necho %CD%> \"" + dir_.File("record.part") +
                                        "\"\r\nmove /y \"" + dir_.File("record.part") + "\" \"" +
                                        dir_.File("record") + "\" > nul\r\n");
  RunProgram(dir_.File("up date\\update.bat"));
  const auto record = WaitForFile(dir_.File("record"));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(*record, dir_.File("up date") + "\r\n");
}

TEST_F(ProcessWinTest, ArgumentsArriveAsGiven) {
  const std::string program = Recorder("bin\\rec.exe");
  ASSERT_TRUE(SetCurrentDirectory(dir_.Path()));
  ASSERT_TRUE(StartDetached(program, {"one arg", "", "a\"b", "tail\\", "back\\\\\"slash"}));
  const auto record = WaitForFile(dir_.File("record"));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(*record,
            "exe:" + program + "\ncwd:" + dir_.Path() +
                "\nshow:-1\narg:one arg\narg:\narg:a\"b\narg:tail\\\narg:back\\\\\"slash\n");
}

TEST_F(ProcessWinTest, WhatCannotBeStartedIsReportedOrRaised) {
  EXPECT_FALSE(StartDetached(dir_.File("missing.exe")));
  EXPECT_FALSE(StartProgram(dir_.File("missing.exe"), ""));
  dir_.Write("plain.txt", "not a program");
  EXPECT_FALSE(StartProgram(dir_.File("plain.txt"), ""));
  EXPECT_THROW(RunProgram(dir_.File("none\\Game.exe")), Error);
  EXPECT_FALSE(dir_.Exists("record"));
}

}  // namespace
}  // namespace duskmere::platform
