/*
 * Checks the desktop lookup in two layers, then the execute bits. The parser is given literal
 * texts and a fixed home, so those cases touch neither files nor environment. The lookup tests
 * point the variables at temporary folders and change one thing at a time, so their steps build on
 * each other and their order matters.
 */
#include "platform/DesktopFolder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>

#include "testing/ScopedEnv.h"
#include "testing/TempDir.h"

namespace duskmere::platform {
namespace {

using duskmere::testing::ScopedEnv;
using duskmere::testing::TempDir;

// One user-dirs text and the folder it must give; std::nullopt means that no line in it is usable.
struct UserDirsCase {
  const char* name;
  const char* content;
  std::optional<std::string> expected;
};

class UserDirsTest : public ::testing::TestWithParam<UserDirsCase> {};

TEST_P(UserDirsTest, FindsTheDesktopLine) {
  EXPECT_EQ(DesktopFromUserDirs(GetParam().content, "/home/ann"), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, UserDirsTest,
    ::testing::Values(
        UserDirsCase{"as written by the tool",
                     "# This file is written by xdg-user-dirs-update\n"
                     "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\nXDG_DESKTOP_DIR=\"$HOME/Bureau\"\n",
                     "/home/ann/Bureau"},
        UserDirsCase{"absolute", "XDG_DESKTOP_DIR=\"/data/desk\"\n", "/data/desk"},
        UserDirsCase{"home itself", "XDG_DESKTOP_DIR=\"$HOME/\"\n", "/home/ann"},
        UserDirsCase{"blanks and crlf", "  XDG_DESKTOP_DIR = \"$HOME/D\"\r\n", "/home/ann/D"},
        UserDirsCase{"escaped characters", "XDG_DESKTOP_DIR=\"$HOME/a \\\"b\\\" \\$c\"\n",
                     "/home/ann/a \"b\" $c"},
        UserDirsCase{"trailing slashes", "XDG_DESKTOP_DIR=\"/d//\"", "/d"},
        UserDirsCase{"last line counts",
                     "XDG_DESKTOP_DIR=\"$HOME/one\"\nXDG_DESKTOP_DIR=\"$HOME/two\"\n",
                     "/home/ann/two"},
        UserDirsCase{"comment", "#XDG_DESKTOP_DIR=\"/x\"\n", std::nullopt},
        UserDirsCase{"relative", "XDG_DESKTOP_DIR=\"Desktop\"\n", std::nullopt},
        UserDirsCase{"no quotes", "XDG_DESKTOP_DIR=$HOME/Desktop\n", std::nullopt},
        UserDirsCase{"unclosed quote", "XDG_DESKTOP_DIR=\"$HOME/Desktop\n", std::nullopt},
        UserDirsCase{"other variable", "XDG_DESKTOP_DIRS=\"/x\"\n", std::nullopt},
        UserDirsCase{"home prefix of a longer name", "XDG_DESKTOP_DIR=\"$HOMEDIR/x\"\n",
                     std::nullopt},
        UserDirsCase{"empty", "", std::nullopt}),
    [](const auto& info) {
      // GoogleTest takes only letters, digits and underscores in a parameter's name, so "home
      // itself" becomes "home_itself". The names must still differ after that, as duplicates are
      // refused.
      std::string n = info.param.name;
      for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// An empty home spoils just the lines that need it; an absolute path is returned all the same.
TEST(UserDirsTest, HomeNeededButUnknown) {
  EXPECT_EQ(DesktopFromUserDirs("XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n", ""), std::nullopt);
  EXPECT_EQ(DesktopFromUserDirs("XDG_DESKTOP_DIR=\"/abs\"\n", ""), "/abs");
}

// The lookup takes every location from the environment.
TEST(DesktopFolderTest, FollowsHomeAndConfigVariables) {
  TempDir home, config;
  ScopedEnv env;
  // All three variables are settled before the first lookup, so that the values of the session
  // running the tests play no part.
  env.Set("HOME", home.Path());
  env.Unset("XDG_CONFIG_HOME");
  env.Unset("XDG_DESKTOP_DIR");
  EXPECT_EQ(DesktopFolder(), home.Path() + "/Desktop");  // no user-dirs file anywhere

  home.Write(".config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
  EXPECT_EQ(DesktopFolder(), home.Path() + "/Schreibtisch");

  // From here both files exist and name different folders, so the result tells which one was read.
  config.Write("user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Escritorio\"\n");
  env.Set("XDG_CONFIG_HOME", config.Path());
  EXPECT_EQ(DesktopFolder(), home.Path() + "/Escritorio");

  env.Set("XDG_CONFIG_HOME", "relative/config");  // not absolute: the default counts
  EXPECT_EQ(DesktopFolder(), home.Path() + "/Schreibtisch");

  // The file is found but names no desktop. The lookup then goes straight to $HOME/Desktop and
  // does not try .config/user-dirs.dirs, which still names Schreibtisch.
  config.Write("user-dirs.dirs", "XDG_MUSIC_DIR=\"$HOME/Music\"\n");
  env.Set("XDG_CONFIG_HOME", config.Path());
  EXPECT_EQ(DesktopFolder(), home.Path() + "/Desktop");
}

TEST(DesktopFolderTest, NothingWithoutHome) {
  TempDir config;
  ScopedEnv env;
  env.Unset("HOME");
  env.Unset("XDG_CONFIG_HOME");
  env.Unset("XDG_DESKTOP_DIR");
  EXPECT_EQ(DesktopFolder(), std::nullopt);
  // A relative HOME counts as none at all, rather than giving a relative desktop.
  env.Set("HOME", "not/absolute");
  EXPECT_EQ(DesktopFolder(), std::nullopt);
  // HOME is still unusable here, yet the lookup succeeds, because neither the configuration's
  // place nor the line's path needs it.
  config.Write("user-dirs.dirs", "XDG_DESKTOP_DIR=\"/srv/desk\"\n");
  env.Set("XDG_CONFIG_HOME", config.Path());
  EXPECT_EQ(DesktopFolder(), "/srv/desk");
}

TEST(MarkExecutableTest, AddsExecuteWhereReadable) {
  TempDir dir;
  const std::string path = dir.Write("entry", "x");
  ::chmod(path.c_str(), 0640);
  EXPECT_TRUE(MarkExecutable(path));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Owner and group may read and so gain execute; the others have no read bit and gain nothing.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  // stat fails on the missing file, which is told by the result and not by an exception.
  EXPECT_FALSE(MarkExecutable(dir.File("missing")));
}

}  // namespace
}  // namespace duskmere::platform
