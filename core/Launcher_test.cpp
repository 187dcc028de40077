/*
 * Checks how a Launcher is filled from an updater.ini and how addresses and file names are built
 * from its fields. The tests of settings write the file into a temporary folder, run StartUp on
 * that folder and then read the public fields, so reading, bounds and warnings are checked
 * together through one entry point. The tests of names and addresses set BaseDir or UrlList by
 * hand and need no folder. Warnings are compared as whole texts in order, so new wording or
 * another order of reading the settings fails here.
 */
#include "core/Launcher.h"

#include <gtest/gtest.h>

#include "testing/TempDir.h"

namespace duskmere {
namespace {

using testing::TempDir;

TEST(LauncherTest, StartUpReadsBothAddressesAndSetsTheRunState) {
  TempDir dir;
  // Section and key are written in mixed letter cases on purpose: the lookup must ignore case. The
  // second address has no trailing slash, and none may be added.
  dir.Write("updater.ini", "[MAIN]\r\nnewsurl=http://news/\r\nUpdatesUrl=http://up\r\n");
  Launcher l;
  // A record queued before StartUp must be gone after it.
  l.PendingList.push_back("stale");
  ASSERT_TRUE(StartUp(l, dir.Path()));
  EXPECT_EQ(l.BaseDir, dir.Path() + "\\");
  EXPECT_TRUE(l.PendingList.empty());
  EXPECT_EQ(l.UrlList, (std::vector<std::string>{"http://news/", "http://up"}));
  // The bare numbers pin the enum values: 1 is kStartupPassDue here and kSelfUpdateChecking in the
  // next check.
  EXPECT_EQ(l.StartupPass, 1);
  EXPECT_EQ(l.SelfUpdateState, 1);
  // The list's address is the base joined with nothing in between.
  EXPECT_EQ(l.UrlList[1] + kListName, "http://upupdates.lst");
}

// The places of UrlList by name: the news page, the update base, the launcher
// record the self-update check puts last; a place not filled reads empty.
TEST(LauncherTest, UrlListPlacesHaveNames) {
  Launcher l;
  EXPECT_EQ(l.NewsUrl(), "");
  EXPECT_EQ(l.ArchiveUrl("a\\b"), "a/b.zip");
  // UrlList is still empty, so the two places before the record are filled with empty texts; the
  // record then stands at index 2 and not at 0.
  l.SetLauncherRecord("Launcher|1|2");
  EXPECT_EQ(l.UrlList, (std::vector<std::string>{"", "", "Launcher|1|2"}));
  // A list of two entries has no place 2, so LauncherRecord must give the empty text and not read
  // past the end.
  l.UrlList = {"http://news/", "http://up/"};
  EXPECT_EQ(l.NewsUrl(), "http://news/");
  EXPECT_EQ(l.UpdatesUrl(), "http://up/");
  EXPECT_EQ(l.LauncherRecord(), "");
  EXPECT_EQ(l.ArchiveUrl("maps\\World.map"), "http://up/maps/World.map.zip");
  // The second call replaces the first record; the list stays at three entries.
  l.SetLauncherRecord("first");
  l.SetLauncherRecord("second");
  EXPECT_EQ(l.UrlList, (std::vector<std::string>{"http://news/", "http://up/", "second"}));
  EXPECT_EQ(l.LauncherRecord(), "second");
}

TEST(LauncherTest, TransferSettingsHaveDefaultsAndBounds) {
  struct Case {
    std::string lines;
    std::int32_t downloads, maxKBps;
    std::vector<std::string> warnings;  // what the user is told, in this order
    // Last and with a default, so that rows about the other settings can leave it out.
    std::int32_t maxListMiB = kDefaultMaxListMiB;
  };
  // A number out of range moves to the nearest bound, while text that is no number gives the
  // default: Downloads=0 gives 1, 1000 gives 32 and "many" gives 4. "12k" is refused as a whole
  // and not read as 12, "0x10" is read as hexadecimal 16, and the blanks around 64 are skipped. A
  // key without a value brings a warning; a missing key takes the default silently.
  const Case cases[] = {
      {"", kDefaultDownloads, 0, {}},
      {"Downloads=1\r\nMaxKBps=512\r\n", 1, 512, {}},
      {"downloads=8\r\n", 8, 0, {}},
      {"Downloads=0\r\nMaxKBps=-5\r\n",
       1,
       0,
       {"updater.ini: Downloads=0 in [main] is below 1; 1 is used",
        "updater.ini: MaxKBps=-5 in [main] is below 0; 0 is used"}},
      {"Downloads=-3\r\n", 1, 0, {"updater.ini: Downloads=-3 in [main] is below 1; 1 is used"}},
      {"Downloads=1000\r\n",
       kMaxDownloads,
       0,
       {"updater.ini: Downloads=1000 in [main] is above 32; 32 is used"}},
      {"Downloads=many\r\n",
       kDefaultDownloads,
       0,
       {"updater.ini: Downloads=many in [main] is not a number; 4 is used"}},
      {"Downloads=abc\r\nMaxKBps=12k\r\n",
       kDefaultDownloads,
       0,
       {"updater.ini: Downloads=abc in [main] is not a number; 4 is used",
        "updater.ini: MaxKBps=12k in [main] is not a number; 0 is used"}},
      {"Downloads=\r\n",
       kDefaultDownloads,
       0,
       {"updater.ini: Downloads= in [main] is not a number; 4 is used"}},
      {"Downloads=0x10\r\nMaxKBps= 64 \r\n", 16, 64, {}},
      {"MaxListMiB=1024\r\n", kDefaultDownloads, 0, {}, 1024},
      {"MaxListMiB=0\r\n",
       kDefaultDownloads,
       0,
       {"updater.ini: MaxListMiB=0 in [main] is below 1; 1 is used"},
       1},
      {"MaxListMiB=99999\r\n",
       kDefaultDownloads,
       0,
       {"updater.ini: MaxListMiB=99999 in [main] is above 4095; 4095 is used"},
       kMaxListMiB},
      {"MaxListMiB=big\r\n",
       kDefaultDownloads,
       0,
       {"updater.ini: MaxListMiB=big in [main] is not a number; 256 is used"},
       kDefaultMaxListMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    // Each row has its own folder and Launcher, so no setting or warning carries over from the row
    // before.
    TempDir dir;
    dir.Write("updater.ini", "[main]\r\nUpdatesUrl=http://up/\r\n" + c.lines);
    Launcher l;
    ASSERT_TRUE(StartUp(l, dir.Path()));
    EXPECT_EQ(l.Downloads, c.downloads);
    EXPECT_EQ(l.MaxKBps, c.maxKBps);
    EXPECT_EQ(l.Warnings, c.warnings);
    EXPECT_EQ(l.MaxListMiB, c.maxListMiB);
  }
}

TEST(LauncherTest, MirrorsAreTheWebAddressesOfTheirKeyInOrder) {
  TempDir dir;
  dir.Write("updater.ini",
            "[main]\r\nUpdatesUrl=http://up/\r\nmirrors= https://m1/a/\tftp://x/  HTTP://m2/ \r\n");
  Launcher l;
  ASSERT_TRUE(StartUp(l, dir.Path()));
  EXPECT_EQ(l.Mirrors, (std::vector<std::string>{"https://m1/a/", "HTTP://m2/"}));
  EXPECT_EQ(l.Warnings,
            std::vector<std::string>{"updater.ini: Mirrors in [main] names ftp://x/, no http:// or "
                                     "https:// address; it is left out"});
  EXPECT_EQ(l.ArchiveUrlAt(l.Mirrors[0], "system\\Engine.dll"),
            "https://m1/a/system/Engine.dll.zip");
  // The same Launcher starts again without the key, so Mirrors and Warnings must be set anew; if
  // StartUp only added to them, the first run's entries would still be there.
  dir.Write("updater.ini", "[main]\r\nUpdatesUrl=http://up/\r\n");
  ASSERT_TRUE(StartUp(l, dir.Path()));
  EXPECT_TRUE(l.Mirrors.empty());
  EXPECT_TRUE(l.Warnings.empty());
}

TEST(LauncherTest, EmptyConfigurationGivesEmptyAddresses) {
  TempDir dir;
  // An empty file still exists, so StartUp succeeds, and both address places are filled with empty
  // texts rather than left out.
  dir.Write("updater.ini", "");
  Launcher l;
  ASSERT_TRUE(StartUp(l, dir.Path()));
  EXPECT_EQ(l.UrlList, (std::vector<std::string>{"", ""}));
}

TEST(LauncherTest, MissingConfigurationStopsBeforeAnythingIsRead) {
  TempDir dir;
  // Writing a file below it makes updater.ini a folder, which the configuration check must not
  // take for the file.
  dir.Write("updater.ini/inside", "a folder of that name does not count");
  Launcher l;
  EXPECT_FALSE(StartUp(l, dir.Path()));
  EXPECT_TRUE(l.UrlList.empty());
  // Both states keep the 0 they were created with, because StartUp returns before it sets them.
  EXPECT_EQ(l.StartupPass, 0);
  EXPECT_EQ(l.SelfUpdateState, 0);
}

// A PublicKey that is there but empty is kept as an empty key, which verifies
// nothing; only a missing key means archives are taken unsigned.
TEST(LauncherTest, PublicKeyMissingDiffersFromPublicKeyEmpty) {
  struct Case {
    const char* lines;
    std::optional<std::string> key;
  } cases[] = {
      {"", std::nullopt},
      {"PublicKey=\r\n", ""},
      {"publickey =   \r\n", ""},
      {"PublicKey=\"\"\r\n", ""},
      {"PublicKey= RWQkey \r\n", "RWQkey"},
      {"[other]\r\nPublicKey=RWQkey\r\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    TempDir dir;
    dir.Write("updater.ini", std::string("[main]\r\nUpdatesUrl=http://up/\r\n") + c.lines);
    Launcher l;
    // An old key must be overwritten even when the file has none; otherwise the rows that expect
    // nothing would still find this text.
    l.PublicKey = "left from before";
    ASSERT_TRUE(StartUp(l, dir.Path()));
    EXPECT_EQ(l.PublicKey, c.key);
  }
}

TEST(LauncherTest, RootFolderGetsItsOwnSeparatorAndABackslash) {
  Launcher l;
  // The result is ignored: BaseDir is set before the configuration check, so the outcome is the
  // same whether or not the root holds an updater.ini.
  StartUp(l, "/");
  EXPECT_EQ(l.BaseDir, "/\\");
  EXPECT_EQ(l.ConfigPath(), "/\\updater.ini");
}

TEST(LauncherTest, DerivedNamesAreJoinedAsTheyAre) {
  Launcher l;
  l.BaseDir = BaseDirOf("C:\\Game");
  EXPECT_EQ(l.BaseDir, "C:\\Game\\");
  EXPECT_EQ(l.ArchiveUrl("a\\b"), "a/b.zip");  // no base address yet
  l.UrlList = {"http://news/", "http://up/"};
  EXPECT_EQ(l.ClientFile("system\\Engine.dll"), "C:\\Game\\system\\Engine.dll");
  EXPECT_EQ(l.ArchiveUrl("system\\Engine.dll"), "http://up/system/Engine.dll.zip");
  // The blank and the percent sign go into the address unchanged: nothing is percent-encoded here.
  EXPECT_EQ(l.ArchiveUrl("a b\\c%d"), "http://up/a b/c%d.zip");
  EXPECT_EQ(l.TempArchive("system\\Engine.dll"), "C:\\Game\\system\\Engine.dll.utmp");
  EXPECT_EQ(l.NewLauncherCopy("Launcher"), "C:\\Game\\Launcher.New");
  EXPECT_EQ(l.ConfigPath(), "C:\\Game\\updater.ini");
  EXPECT_EQ(l.ListPath(), "C:\\Game\\updates.lst");
  EXPECT_EQ(l.Folder(), "C:\\Game");
  // Only the base address keeps its backslashes: the path's become "/".
  l.UrlList[1] = "http://up\\x/";
  EXPECT_EQ(l.ArchiveUrl("a\\b"), "http://up\\x/a/b.zip");
}

}  // namespace
}  // namespace duskmere
