#include "core/Launcher.h"

#include <gtest/gtest.h>

#include "testing/TempDir.h"

namespace duskmere {
namespace {

using testing::TempDir;

TEST(LauncherTest, StartUpReadsBothAddressesAndSetsTheRunState) {
  TempDir dir;
  dir.Write("updater.ini", "[MAIN]\r\nnewsurl=http://news/\r\nUpdatesUrl=http://up\r\n");
  Launcher l;
  l.PendingList.push_back("stale");
  ASSERT_TRUE(StartUp(l, dir.Path()));
  EXPECT_EQ(l.BaseDir, dir.Path() + "\\");
  EXPECT_TRUE(l.PendingList.empty());
  EXPECT_EQ(l.UrlList, (std::vector<std::string>{"http://news/", "http://up"}));
  EXPECT_EQ(l.StartupPass, 1);
  EXPECT_EQ(l.SelfUpdateState, 1);
  // The list's address is the base joined with nothing in between.
  EXPECT_EQ(l.UrlList[1] + kListName, "http://upupdates.lst");
}

TEST(LauncherTest, EmptyConfigurationGivesEmptyAddresses) {
  TempDir dir;
  dir.Write("updater.ini", "");
  Launcher l;
  ASSERT_TRUE(StartUp(l, dir.Path()));
  EXPECT_EQ(l.UrlList, (std::vector<std::string>{"", ""}));
}

TEST(LauncherTest, MissingConfigurationStopsBeforeAnythingIsRead) {
  TempDir dir;
  dir.Write("updater.ini/inside", "a folder of that name does not count");
  Launcher l;
  EXPECT_FALSE(StartUp(l, dir.Path()));
  EXPECT_TRUE(l.UrlList.empty());
  EXPECT_EQ(l.StartupPass, 0);
  EXPECT_EQ(l.SelfUpdateState, 0);
}

TEST(LauncherTest, RootFolderGetsItsOwnSeparatorAndABackslash) {
  Launcher l;
  StartUp(l, "/");
  EXPECT_EQ(l.BaseDir, "/\\");
  EXPECT_EQ(l.ConfigPath(), "/\\updater.ini");
}

}  // namespace
}  // namespace duskmere
