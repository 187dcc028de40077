/*
 * Checks path building, Boolean parsing, loading and saving of the option file against real files
 * in temporary folders. Load tests write an INI text, run LoadGameOptions on a GameOptions whose
 * starting state matters, since unmatched lists keep what they held, and compare the selections.
 * Save tests go the other way and mostly compare the whole file text, so untouched lines count as
 * much as changed ones. Parameterised suites cover the value tables, and a round trip joins both
 * directions. Saving needs an existing "system" folder, so tests that start without an option file
 * first write a placeholder there.
 */
#include "options/GameOptions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>

#include "core/IniFile.h"
#include "platform/Error.h"
#include "testing/TempDir.h"

namespace duskmere {
namespace {

using testing::TempDir;

// Turns a readable case label into a test name: GoogleTest accepts only letters, digits and
// underscores there, and names must stay unique within a suite. "loot -1" becomes "loot__1" and so
// does not clash with "loot_1" from "loot 1"; a new label must also differ after this replacement.
std::string CaseName(std::string n) {
  for (char& ch : n) {
    // The cast matters because isalnum is undefined for negative values other than EOF, which a
    // plain char can hold.
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return n;
}

// What a dialog shows after loading a file holding nothing but the given lines.
GameOptions Loaded(const TempDir& dir, const std::string& content) {
  dir.Write("system/option.ini", content);
  // Starts from a fresh object, so a list the file does not match comes back as nullopt rather
  // than with an earlier selection.
  GameOptions options;
  LoadGameOptions(dir.Path(), options);
  return options;
}

// GameOptionsPath appends its suffix with backslashes on every platform; the non-Windows branch
// shows that they come out as forward slashes.
TEST(GameOptionsTest, PathIsTheClientsSystemOptionFile) {
#ifdef _WIN32
  EXPECT_EQ(GameOptionsPath("C:\\Games\\Duskmere"), "C:\\Games\\Duskmere\\system\\option.ini");
#else
  EXPECT_EQ(GameOptionsPath("/games/duskmere"), "/games/duskmere/system/option.ini");
#endif
}

TEST(GameOptionsTest, NoFileGivesTheDefaults) {
  TempDir dir;
  GameOptions options;
  LoadGameOptions(dir.Path(), options);
  // Width and height default to 0, and neither that sum nor a 0 for colour or refresh is in the
  // tables, so those three stay unselected. Loot also defaults to 0, but there 0 is a valid index
  // and selects the first item.
  GameOptions expected;
  expected.LowDetail = true;
  expected.Loot = 0;
  EXPECT_EQ(options, expected);
  // Loading must not create the folder or the file as a side effect.
  EXPECT_FALSE(dir.Exists("system"));
}

// A null x or y leaves that key out of the file, which is different from storing an empty value.
struct ResolutionCase {
  const char* name;
  const char* x;
  const char* y;
  std::optional<int> expected;
};

class ResolutionTest : public ::testing::TestWithParam<ResolutionCase> {};

TEST_P(ResolutionTest, SumOfWidthAndHeightPicksTheItem) {
  const ResolutionCase& c = GetParam();
  TempDir dir;
  std::string content = "[Video]\n";
  if (c.x) content += std::string("GamePlayViewportX=") + c.x + "\n";
  if (c.y) content += std::string("GamePlayViewportY=") + c.y + "\n";
  EXPECT_EQ(Loaded(dir, content).Resolution, c.expected);
}

// The five sums are 1120, 1400, 1792, 2240 and 2304, all distinct, so a sum identifies one item.
// 1000 + 120 and -880 + 2000 both give 1120 and pick item 0; a lone width of 2240 picks item 3.
// Text that is not an integer reads as the default 0: "wide" with 1120 still matches, while
// "640.0" with 480 leaves 480 and matches nothing. The two huge values add up to 4294967294 in 64
// bits.
INSTANTIATE_TEST_SUITE_P(
    Items, ResolutionTest,
    ::testing::Values(
        ResolutionCase{"640x480", "640", "480", 0}, ResolutionCase{"800x600", "800", "600", 1},
        ResolutionCase{"1024x768", "1024", "768", 2}, ResolutionCase{"1280x960", "1280", "960", 3},
        ResolutionCase{"1280x1024", "1280", "1024", 4},
        ResolutionCase{"hexadecimal 0x500 0X3C0", "0x500", "0X3C0", 3},
        ResolutionCase{"dollar hexadecimal", "$280", "$1E0", 0},
        ResolutionCase{"swapped 600x800", "600", "800", 1},
        ResolutionCase{"odd 1000x120", "1000", "120", 0},
        ResolutionCase{"only the width 2240", "2240", nullptr, 3},
        ResolutionCase{"unknown 1920x1080", "1920", "1080", std::nullopt},
        ResolutionCase{"text is zero", "wide", "1120", 0},
        ResolutionCase{"fraction is not an integer", "640.0", "480", std::nullopt},
        ResolutionCase{"negative plus large", "-880", "2000", 0},
        ResolutionCase{"huge values do not wrap", "2147483647", "2147483647", std::nullopt},
        ResolutionCase{"missing keys", nullptr, nullptr, std::nullopt}),
    [](const auto& info) { return CaseName(info.param.name); });

struct ListCase {
  const char* name;
  const char* key;
  const char* value;
  // A pointer to member names the selection to compare, so one test body serves the colour,
  // refresh and loot lists.
  std::optional<int> GameOptions::*field;
  std::optional<int> expected;
};

class ListTest : public ::testing::TestWithParam<ListCase> {};

TEST_P(ListTest, StoredValueSelectsItsItem) {
  const ListCase& c = GetParam();
  TempDir dir;
  // PartyLooting is the one key read from [Game]; under [Video] it would be ignored and every loot
  // case would yield the default 0.
  const std::string section = std::string(c.key) == "PartyLooting" ? "Game" : "Video";
  GameOptions options = Loaded(dir, "[" + section + "]\n" + c.key + "=" + c.value + "\n");
  EXPECT_EQ(options.*c.field, c.expected);
}

// Colour and refresh cases store the value itself (85 gives index 2), whereas loot stores the
// index, valid from 0 to 4. "Random" is not looked up among the loot texts: it fails to read as an
// integer, becomes 0 and selects item 0.
INSTANTIATE_TEST_SUITE_P(
    Items, ListTest,
    ::testing::Values(ListCase{"32 bit", "ColorBits", "32", &GameOptions::Colour, 0},
                      ListCase{"16 bit", "ColorBits", "16", &GameOptions::Colour, 1},
                      ListCase{"hex 16 bit", "ColorBits", "0x10", &GameOptions::Colour, 1},
                      ListCase{"24 bit", "ColorBits", "24", &GameOptions::Colour, std::nullopt},
                      ListCase{"60 hz", "RefreshRate", "60", &GameOptions::Refresh, 0},
                      ListCase{"75 hz", "RefreshRate", "75", &GameOptions::Refresh, 1},
                      ListCase{"85 hz", "RefreshRate", "85", &GameOptions::Refresh, 2},
                      ListCase{"100 hz", "RefreshRate", "100", &GameOptions::Refresh, 3},
                      ListCase{"120 hz", "RefreshRate", "120", &GameOptions::Refresh, std::nullopt},
                      ListCase{"loot 0", "PartyLooting", "0", &GameOptions::Loot, 0},
                      ListCase{"loot 1", "PartyLooting", "1", &GameOptions::Loot, 1},
                      ListCase{"loot 2", "PartyLooting", "2", &GameOptions::Loot, 2},
                      ListCase{"loot 3", "PartyLooting", "3", &GameOptions::Loot, 3},
                      ListCase{"loot 4", "PartyLooting", "4", &GameOptions::Loot, 4},
                      ListCase{"loot 5", "PartyLooting", "5", &GameOptions::Loot, std::nullopt},
                      ListCase{"loot 7", "PartyLooting", "7", &GameOptions::Loot, std::nullopt},
                      ListCase{"loot -1", "PartyLooting", "-1", &GameOptions::Loot, std::nullopt},
                      ListCase{"loot text", "PartyLooting", "Random", &GameOptions::Loot, 0}),
    [](const auto& info) { return CaseName(info.param.name); });

// The preset selections are what make this differ from the nullopt cases above: width 1 with no
// height sums to 1 and matches nothing, so index 2 must survive. Loot is not preset because
// loading assigns it on every complete run.
TEST(GameOptionsTest, ValuesOutsideTheListsLeaveTheirListsAsTheyWere) {
  TempDir dir;
  dir.Write("system/option.ini", "[Video]\nGamePlayViewportX=1\nColorBits=8\nRefreshRate=50\n");
  GameOptions options;
  options.Resolution = 2;
  options.Colour = 1;
  options.Refresh = 3;
  LoadGameOptions(dir.Path(), options);
  EXPECT_EQ(options.Resolution, 2);
  EXPECT_EQ(options.Colour, 1);
  EXPECT_EQ(options.Refresh, 3);
}

struct BooleanCase {
  const char* text;
  bool expected;
};

class BooleanTextTest : public ::testing::TestWithParam<BooleanCase> {};

TEST_P(BooleanTextTest, ReadsNumbersAndWords) {
  // This suite has no name generator, so the text is printed to identify a failing case.
  EXPECT_EQ(ParseBooleanText(GetParam().text), GetParam().expected) << GetParam().text;
}

// Only the mantissa decides: "0E+5" is false and "3e-2" is true whatever the exponent. "2." is
// accepted because digits are required before the point but not after it.
INSTANTIATE_TEST_SUITE_P(Texts, BooleanTextTest,
                         ::testing::Values(BooleanCase{"true", true}, BooleanCase{"TRUE", true},
                                           BooleanCase{"tRuE", true}, BooleanCase{"false", false},
                                           BooleanCase{"False", false}, BooleanCase{"1", true},
                                           BooleanCase{"0", false}, BooleanCase{"-1", true},
                                           BooleanCase{"+0", false}, BooleanCase{"00", false},
                                           BooleanCase{"0.0", false}, BooleanCase{"0.5", true},
                                           BooleanCase{"2.", true}, BooleanCase{"1e3", true},
                                           BooleanCase{"0E+5", false}, BooleanCase{"3e-2", true}));

class BadBooleanTextTest : public ::testing::TestWithParam<const char*> {};

TEST_P(BadBooleanTextTest, RaisesNamingTheText) {
  const std::string text = GetParam();
  try {
    ParseBooleanText(text);
    FAIL() << "no error for " << text;
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "'" + text + "' is not a valid boolean value");
  }
}

// ".5" and "e3" lack a leading digit, "1e" lacks exponent digits, and " true" fails because the
// parser does not trim. Hexadecimal is accepted for the integer keys but not here, so "0x1" is an
// error.
INSTANTIATE_TEST_SUITE_P(Texts, BadBooleanTextTest,
                         ::testing::Values("yes", "", "t", "truth", " true", "1e", "e3", ".5",
                                           "0x1", "1,5", "-", "1 0"));

TEST(GameOptionsTest, BooleansOfTheFile) {
  TempDir dir;
  EXPECT_TRUE(Loaded(dir, "[Video]\nIsKeepMinFrameRate=TRUE\n").LowDetail);
  EXPECT_TRUE(Loaded(dir, "[Video]\nIsKeepMinFrameRate=1\n").LowDetail);
  EXPECT_FALSE(Loaded(dir, "[Video]\nIsKeepMinFrameRate=0\n").LowDetail);
  // Section and key match in any letter case, and the spaces and quotes around the value are gone
  // before it is parsed.
  EXPECT_TRUE(Loaded(dir, "[video]\nstartupfullscreen = \"true\" \n").FullScreen);
  EXPECT_FALSE(Loaded(dir, "[Video]\nStartupFullScreen=false\n").FullScreen);
}

// A bad Boolean text stops loading at its key: the settings read before it are set,
// the later ones keep the state they had.
TEST(GameOptionsTest, BadBooleanStopsLoadingAtItsKey) {
  TempDir dir;
  dir.Write("system/option.ini",
            "[Video]\nGamePlayViewportX=800\nGamePlayViewportY=600\nColorBits=16\n"
            "RefreshRate=75\nIsKeepMinFrameRate=yes\nStartupFullScreen=true\n"
            "[Game]\nPartyLooting=3\n");
  GameOptions options;
  EXPECT_THROW(
      {
        try {
          LoadGameOptions(dir.Path(), options);
        } catch (const Error& e) {
          EXPECT_STREQ(e.what(), "'yes' is not a valid boolean value");
          // Rethrown so that EXPECT_THROW still sees the Error after its message has been checked.
          throw;
        }
      },
      Error);
  // 800 + 600, 16 and 75 each give index 1. FullScreen and Loot keep their initial state although
  // the file holds true and 3, because loading stopped before them.
  GameOptions expected;
  expected.Resolution = 1;
  expected.Colour = 1;
  expected.Refresh = 1;
  EXPECT_EQ(options, expected);

  dir.Write("system/option.ini", "[Video]\nStartupFullScreen=maybe\n[Game]\nPartyLooting=2\n");
  GameOptions second;
  EXPECT_THROW(LoadGameOptions(dir.Path(), second), Error);
  EXPECT_TRUE(second.LowDetail);  // the default "true" was read before the failing key
  EXPECT_FALSE(second.FullScreen);
  EXPECT_EQ(second.Loot, std::nullopt);
}

// Every value differs from the one in the file that the next test starts from, so a key that was
// not written would show up there.
GameOptions AllSelected() {
  GameOptions o;
  o.Resolution = 4;
  o.Colour = 1;
  o.Refresh = 2;
  o.LowDetail = false;
  o.FullScreen = true;
  o.Loot = 3;
  return o;
}

TEST(GameOptionsTest, SaveWritesAllSevenKeysAndKeepsEverythingElse) {
  TempDir dir;
  const std::string before =
      "; the game's own comment\r\n"
      "[Engine]\r\n"
      "Language=en\r\n"
      "[Video]\r\n"
      "GamePlayViewportX=640\r\n"
      "Gamma=1.2\r\n"
      "GamePlayViewportY=480\r\n"
      "colorbits=32\r\n"
      "RefreshRate=60\r\n"
      "IsKeepMinFrameRate=true\r\n"
      "StartupFullScreen=false\r\n"
      "\r\n"
      "[Game]\r\n"
      "PartyLooting=0\r\n"
      "AutoLoot=1\r\n";
  dir.Write("system/option.ini", before);
  SaveGameOptions(dir.Path(), AllSelected());
  // Comparing the full text also pins the line endings, the key order, the comment, the unrelated
  // keys and the existing spelling "colorbits".
  EXPECT_EQ(dir.Read("system/option.ini"),
            "; the game's own comment\r\n"
            "[Engine]\r\n"
            "Language=en\r\n"
            "[Video]\r\n"
            "GamePlayViewportX=1280\r\n"
            "Gamma=1.2\r\n"
            "GamePlayViewportY=1024\r\n"
            "colorbits=16\r\n"
            "RefreshRate=85\r\n"
            "IsKeepMinFrameRate=false\r\n"
            "StartupFullScreen=true\r\n"
            "\r\n"
            "[Game]\r\n"
            "PartyLooting=3\r\n"
            "AutoLoot=1\r\n");
}

TEST(GameOptionsTest, SaveAddsMissingKeysAndFile) {
  TempDir dir;
  // Creates the "system" folder without an option file, since saving creates the file but not its
  // folder.
  dir.Write("system/.keep", "");
  SaveGameOptions(dir.Path(), AllSelected());
  IniFile ini(dir.File("system/option.ini"));
  // The empty default makes a key that was never written fail the comparison.
  EXPECT_EQ(ini.ReadString("Video", "GamePlayViewportX", ""), "1280");
  EXPECT_EQ(ini.ReadString("Video", "GamePlayViewportY", ""), "1024");
  EXPECT_EQ(ini.ReadString("Video", "ColorBits", ""), "16");
  EXPECT_EQ(ini.ReadString("Video", "RefreshRate", ""), "85");
  EXPECT_EQ(ini.ReadString("Video", "IsKeepMinFrameRate", ""), "false");
  EXPECT_EQ(ini.ReadString("Video", "StartupFullScreen", ""), "true");
  EXPECT_EQ(ini.ReadString("Game", "PartyLooting", ""), "3");
}

// A list without selection has no value of its own: its keys keep what the file held.
TEST(GameOptionsTest, SaveLeavesKeysOfUnselectedListsAlone) {
  TempDir dir;
  const std::string before =
      "[Video]\nGamePlayViewportX=1920\nGamePlayViewportY=1080\nColorBits=24\n"
      "RefreshRate=144\nIsKeepMinFrameRate=1\nStartupFullScreen=0\n[Game]\nPartyLooting=9\n";
  dir.Write("system/option.ini", before);
  GameOptions options;
  LoadGameOptions(dir.Path(), options);
  // Stops here if a list was selected after all, since the save below would then rewrite its keys.
  ASSERT_EQ(options.Resolution, std::nullopt);
  ASSERT_EQ(options.Loot, std::nullopt);
  SaveGameOptions(dir.Path(), options);
  // Only the Booleans change, from 1 and 0 to words, and the file keeps its bare LF line endings.
  EXPECT_EQ(dir.Read("system/option.ini"),
            "[Video]\nGamePlayViewportX=1920\nGamePlayViewportY=1080\nColorBits=24\n"
            "RefreshRate=144\nIsKeepMinFrameRate=true\nStartupFullScreen=false\n[Game]\n"
            "PartyLooting=9\n");

  TempDir empty;
  empty.Write("system/.keep", "");
  SaveGameOptions(empty.Path(), GameOptions{});
  // Booleans have no unselected state, so they are written even from default options; no [Game]
  // section appears because Loot is empty. A new file gets CRLF line endings.
  EXPECT_EQ(empty.Read("system/option.ini"),
            "[Video]\r\nIsKeepMinFrameRate=false\r\nStartupFullScreen=false\r\n");
}

TEST(GameOptionsTest, EverySelectionSurvivesSaveAndLoad) {
  TempDir dir;
  dir.Write("system/.keep", "");
  // Five rounds reach every index of every list, with loot running backwards from 4 to 0, and the
  // first four cover all combinations of the two Booleans. From the second round on, saving
  // overwrites keys that already exist.
  for (int i = 0; i < 5; ++i) {
    GameOptions saved;
    saved.Resolution = i;
    saved.Colour = i % 2;
    saved.Refresh = i % 4;
    saved.LowDetail = i % 2 == 0;
    saved.FullScreen = i % 3 == 0;
    saved.Loot = 4 - i;
    SaveGameOptions(dir.Path(), saved);
    GameOptions loaded;
    LoadGameOptions(dir.Path(), loaded);
    EXPECT_EQ(loaded, saved) << "round " << i;
  }
}

TEST(GameOptionsTest, SaveWithoutSystemFolderRaisesNamingTheFile) {
  TempDir dir;
  const std::string path = dir.File("system/option.ini");
  try {
    SaveGameOptions(dir.Path(), AllSelected());
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "Unable to write to " + path);
  }
  // A failed save must not leave a newly created folder behind.
  EXPECT_FALSE(dir.Exists("system"));
}

TEST(GameOptionsTest, SaveOverAFolderRaisesAndLeavesItAlone) {
  TempDir dir;
  // Writing a file below "option.ini" makes that path a folder, so it cannot be written as a file.
  dir.Write("system/option.ini/inner", "x");
  EXPECT_THROW(SaveGameOptions(dir.Path(), AllSelected()), Error);
  EXPECT_EQ(dir.Read("system/option.ini/inner"), "x");
}

}  // namespace
}  // namespace duskmere
