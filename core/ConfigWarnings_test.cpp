/*
 * Checks the warning for an absent UpdatesUrl and the edit distance behind it. Each case writes
 * its own updater.ini into a new folder and compares the text of a direct call. StartUp then runs
 * on the same folder, so the rule and its way into Launcher::Warnings are tested on one input.
 */
#include "core/ConfigWarnings.h"

#include <gtest/gtest.h>

#include "core/IniFile.h"
#include "core/Launcher.h"
#include "testing/TempDir.h"

namespace duskmere {
namespace {

using testing::TempDir;

TEST(ConfigWarningsTest, AMissingUpdatesUrlNamesWhatLooksLikeIt) {
  struct Case {
    const char* name;
    std::string ini;
    std::optional<std::string> warning;
  } cases[] = {
      {"present", "[main]\r\nUpdatesUrl=http://up/\r\n", std::nullopt},
      {"present in another letter case", "[MAIN]\r\nupdatesurl=http://up/\r\n", std::nullopt},
      {"present but empty", "[main]\r\nUpdatesUrl=\r\n", std::nullopt},
      {"mistyped key", "[main]\r\nNewsUrl=http://news/\r\nUpdateUrl=http://up/\r\n",
       "updater.ini has no UpdatesUrl in [main] (it has \"updateurl\" in [main])"},
      {"mistyped section", "[mian]\r\nUpdatesUrl=http://up/\r\n",
       "updater.ini has no UpdatesUrl in [main] (it has \"updatesurl\" in [mian])"},
      {"in the wrong section", "[main]\r\nNewsUrl=x\r\n[edit]\r\nUpdatesURL=http://up/\r\n",
       "updater.ini has no UpdatesUrl in [main] (it has \"updatesurl\" in [edit])"},
      {"both, in file order", "[Main]\r\nUpdates_Url=a\r\n[main2]\r\nUpdatesUrl=b\r\n",
       "updater.ini has no UpdatesUrl in [main] (it has \"updates_url\" in [Main], "
       "\"updatesurl\" in [main2])"},
      {"nothing like it", "[main]\r\nNewsUrl=http://news/\r\nLinkName=Game\r\n",
       "updater.ini has no UpdatesUrl in [main]"},
      {"a later section of the same name is never read",
       "[main]\r\nNewsUrl=x\r\n[main]\r\nUpdatesUrl=http://up/\r\n",
       "updater.ini has no UpdatesUrl in [main]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.Write("updater.ini", c.ini);
    EXPECT_EQ(MissingUpdatesUrlWarning(IniFile(dir.Path() + "/updater.ini")), c.warning);
    // StartUp passes it on to the user.
    Launcher l;
    ASSERT_TRUE(StartUp(l, dir.Path()));
    // The warning must come first in the list when one is expected. With none expected, the
    // comparison with an empty optional is false, so other warnings may stand in the list without
    // failing the case.
    EXPECT_EQ(!l.Warnings.empty() && l.Warnings[0] == c.warning, c.warning.has_value());
  }
}

TEST(ConfigWarningsTest, EditDistanceCountsLettersCaseAside) {
  EXPECT_EQ(EditDistance("UpdatesUrl", "updatesurl"), 0u);
  EXPECT_EQ(EditDistance("UpdateUrl", "UpdatesUrl"), 1u);
  EXPECT_EQ(EditDistance("UpdatesUrl", "UpdatesURI"), 1u);
  // The shared ending "sUrl" costs nothing; "New" against "Update" takes three changes and three
  // inserts, well past the two that count as a look-alike.
  EXPECT_EQ(EditDistance("NewsUrl", "UpdatesUrl"), 6u);
  EXPECT_EQ(EditDistance("", "abc"), 3u);
}

}  // namespace
}  // namespace duskmere
