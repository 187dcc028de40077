#include "core/IniFile.h"

#include <gtest/gtest.h>

#include "core/IniFileCases.h"
#include "platform/Error.h"
#include "platform/Text.h"
#include "testing/TempDir.h"

namespace duskmere {
namespace {

using testing::TempDir;

class IniReadTest : public ::testing::TestWithParam<IniReadCase> {};

TEST_P(IniReadTest, ReadsByTheProfileRules) {
  const IniReadCase& c = GetParam();
  TempDir dir;
  IniFile ini(dir.Write("a.ini", c.content));
  EXPECT_EQ(ini.ReadString(c.section, c.key, "DEF"), c.expected);
  // A whole section read at once answers the same.
  EXPECT_EQ(ini.ReadSection(c.section).ReadString(c.key, "DEF"), c.expected);
  // So does the first entry of the key that a visit of the section meets.
  std::string visited = "DEF";
  ini.VisitSection(c.section, [&](std::string_view key, std::string_view value, bool) {
    if (!platform::SameText(key, c.key)) return true;
    visited = value;
    return false;
  });
  EXPECT_EQ(visited, c.expected);
}

// The file is read in blocks: keys and values that straddle a block's end, a long
// line, and sections far into the file read as they would from the whole text.
TEST(IniFileTest, ReadsAcrossTheBlocksTheFileIsReadIn) {
  TempDir dir;
  std::string text = "[files]\r\nfcount=5\r\n";
  for (int i = 0; text.size() < 3 * 65536; ++i) text += "pad" + std::to_string(i) + "=x\r\n";
  std::vector<std::pair<std::string, std::string>> expected;
  for (std::size_t edge : {65536u, 131072u}) {
    // A key whose "=" lies on the edge, then one whose value crosses it.
    text += std::string(edge - 3 - text.size() % 65536, ';') + "\r\n";
    text += "Straddle" + std::to_string(edge) + "=value " + std::to_string(edge) + "\r\n";
    expected.emplace_back("straddle" + std::to_string(edge), "value " + std::to_string(edge));
  }
  text += "long=" + std::string(200000, 'L') + "\r\n[self]\r\nIAM=me|1|2\r\n[files]\r\nlate=1\r\n";
  IniFile ini(dir.Write("big.ini", text));
  const IniSection files = ini.ReadSection("files");
  const IniEntries entries = ini.ReadEntries("files");
  for (const auto& [key, value] : expected) {
    EXPECT_EQ(ini.ReadString("files", key, "DEF"), value) << key;
    EXPECT_EQ(files.ReadString(key, "DEF"), value) << key;
    EXPECT_EQ(entries.Find(key).value_or("DEF"), value) << key;
  }
  EXPECT_EQ(ini.ReadString("files", "long", ""), std::string(2047, 'L'));
  EXPECT_TRUE(files.WasCut("long"));
  EXPECT_EQ(ini.ReadString("self", "iam", ""), "me|1|2");
  // Only the first section of a name counts.
  EXPECT_EQ(ini.ReadString("files", "late", "DEF"), "DEF");
  EXPECT_FALSE(entries.Find("late").has_value());
  std::size_t visited = 0;
  EXPECT_TRUE(ini.VisitSection("files", [&](std::string_view, std::string_view, bool) {
    ++visited;
    return true;
  }));
  EXPECT_EQ(visited, entries.Entries().size());
  EXPECT_FALSE(ini.VisitSection("none", [](std::string_view, std::string_view, bool) {
    ADD_FAILURE() << "an entry of a section that is not there";
    return true;
  }));
}

INSTANTIATE_TEST_SUITE_P(Rules, IniReadTest, ::testing::ValuesIn(kIniReadCases),
                         [](const auto& info) { return IniCaseName(info.param.name); });

TEST(IniFileTest, MissingFileOrFolderGivesTheDefault) {
  TempDir dir;
  EXPECT_EQ(IniFile(dir.File("none.ini")).ReadString("main", "k", "d"), "d");
  EXPECT_EQ(IniFile(dir.Path()).ReadString("main", "k", "d"), "d");
  EXPECT_EQ(IniFile(dir.Path()).ReadInteger("main", "k", 7), 7);
  EXPECT_EQ(IniFile(dir.File("none.ini")).ReadSection("main").ReadInteger("k", 7), 7);
}

TEST(IniFileTest, ValueEndsAtANulByte) {
  TempDir dir;
  IniFile ini(dir.Write("a.ini", std::string("[main]\nk=ab\0cd\nj=2\n", 19)));
  EXPECT_EQ(ini.ReadString("main", "k", ""), "ab");
  EXPECT_EQ(ini.ReadString("main", "j", ""), "2");
  EXPECT_EQ(ini.ReadSection("main").ReadString("k", ""), "ab");
}

TEST(IniFileTest, LongValueIsCutTo2047Characters) {
  TempDir dir;
  IniFile ini(dir.Write("a.ini", "[main]\nk=" + std::string(3000, 'x') + "\n"));
  EXPECT_EQ(ini.ReadString("main", "k", ""), std::string(2047, 'x'));
  EXPECT_EQ(ini.ReadSection("main").ReadString("k", ""), std::string(2047, 'x'));
}

// A section read at once says which values were cut and whether it is there at all.
TEST(IniFileTest, ASectionTellsItsCutValuesAndWhetherItExists) {
  TempDir dir;
  IniFile ini(dir.Write("a.ini", "[main]\nlong=\"" + std::string(2047, 'x') + "\"\nlonger=" +
                                     std::string(2048, 'y') + "\nshort=z\n[empty]\n"));
  const IniSection main = ini.ReadSection("MAIN");
  EXPECT_TRUE(main.Exists());
  EXPECT_FALSE(main.WasCut("long"));  // 2047 characters once the quotes are gone
  EXPECT_TRUE(main.WasCut("Longer"));
  EXPECT_EQ(main.ReadString("longer", ""), std::string(2047, 'y'));
  EXPECT_FALSE(main.WasCut("short"));
  EXPECT_FALSE(main.WasCut("missing"));
  EXPECT_TRUE(ini.ReadSection("empty").Exists());
  EXPECT_FALSE(ini.ReadSection("other").Exists());
  EXPECT_FALSE(IniFile(dir.File("none.ini")).ReadSection("main").Exists());
}

TEST(IniFileTest, BinaryJunkReadsAsDefault) {
  TempDir dir;
  std::string junk;
  for (int i = 0; i < 5000; ++i) junk += static_cast<char>((i * 131 + 7) & 0xFF);
  IniFile ini(dir.Write("a.ini", junk));
  EXPECT_EQ(ini.ReadString("files", "fcount", "d"), "d");
  EXPECT_EQ(ini.ReadInteger("files", "fcount", 0), 0);
}

TEST(IniFileTest, ReadIntegerRules) {
  struct Case {
    const char* text;
    std::int32_t expected;
  } cases[] = {
      {"31", 31},
      {"0x1F", 31},
      {"0X1f", 31},
      {"$1F", 31},
      {"x1F", 31},
      {"-5", -5},
      {"+5", 5},
      {"1e3", -1},
      {"", -1},
      {"12a", -1},
      {"2147483647", 2147483647},
      {"2147483648", -1},
      {"-2147483648", INT32_MIN},
      {"0x", -1},
      {"$", -1},
      {"-", -1},
      {"0x0x5", -1},
      {"-$10", -16},
      {"$FFFFFFFF", -1},
      {"$100000000", -1},
      {"007", 7},
  };
  TempDir dir;
  for (const Case& c : cases) {
    IniFile ini(dir.Write("a.ini", std::string("[s]\nk=  ") + c.text + "  \n"));
    EXPECT_EQ(ini.ReadInteger("s", "k", -1), c.expected) << "text: " << c.text;
  }
}

TEST(IniFileTest, WriteReplacesTheValueInPlaceAndKeepsEveryOtherByte) {
  TempDir dir;
  const std::string before =
      "; top\r\n[Video]\r\n  ColorBits = 16 \r\nRefreshRate=60\r\n\r\n[Game]\r\nX=1\r\n";
  IniFile ini(dir.Write("o.ini", before));
  ini.WriteString("video", "colorbits", "32");
  EXPECT_EQ(dir.Read("o.ini"),
            "; top\r\n[Video]\r\n  ColorBits =32\r\nRefreshRate=60\r\n\r\n[Game]\r\nX=1\r\n");
  EXPECT_EQ(ini.ReadString("Video", "ColorBits", ""), "32");
}

TEST(IniFileTest, WriteAppendsToTheSectionOrCreatesIt) {
  TempDir dir;
  IniFile ini(dir.Write("o.ini", "[Video]\nA=1\n\n[Game]\nB=2"));
  ini.WriteString("Video", "C", "3");
  ini.WriteString("Game", "D", "4");
  ini.WriteString("New", "E", "5");
  EXPECT_EQ(dir.Read("o.ini"), "[Video]\nA=1\nC=3\n\n[Game]\nB=2\nD=4\n[New]\nE=5\n");
}

TEST(IniFileTest, WriteCreatesAMissingFileWithCrLf) {
  TempDir dir;
  IniFile ini(dir.File("new.ini"));
  ini.WriteString("Game", "PartyLooting", "2");
  EXPECT_EQ(dir.Read("new.ini"), "[Game]\r\nPartyLooting=2\r\n");
}

TEST(IniFileTest, WriteIntoMissingFolderRaisesUnableToWrite) {
  TempDir dir;
  IniFile ini(dir.File("system/option.ini"));
  try {
    ini.WriteString("Video", "ColorBits", "32");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "Unable to write to " + dir.File("system/option.ini"));
  }
}

// The launcher names its files by path texts with backslashes; the message names
// the file as the user's system writes it.
TEST(IniFileTest, UnableToWriteNamesTheFileNatively) {
  TempDir dir;
  IniFile ini(dir.Path() + "\\system\\option.ini");
  try {
    ini.WriteString("Video", "ColorBits", "32");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "Unable to write to " + dir.File("system/option.ini"));
  }
}

TEST(IniFileTest, DeleteKeyRemovesOnlyThatLine) {
  TempDir dir;
  IniFile ini(dir.Write(
      "u.ini", "[main]\r\nNewsUrl=a\r\nLinkName=Play\r\nUpdatesUrl=b\r\n[edit]\r\nEXEPath=g\r\n"));
  ini.DeleteKey("MAIN", "linkname");
  EXPECT_EQ(dir.Read("u.ini"), "[main]\r\nNewsUrl=a\r\nUpdatesUrl=b\r\n[edit]\r\nEXEPath=g\r\n");
  ini.DeleteKey("main", "absent");
  EXPECT_EQ(dir.Read("u.ini"), "[main]\r\nNewsUrl=a\r\nUpdatesUrl=b\r\n[edit]\r\nEXEPath=g\r\n");
}

// Writes and deletions, like reads, see only the first section of a name that
// stands twice; the second one's lines are never changed.
TEST(IniFileTest, WritesAndDeletionsTouchOnlyTheFirstSectionOfAName) {
  struct Case {
    const char* name;
    void (*change)(IniFile&);
    const char* expected;
  } cases[] = {
      {"write appends to the first", [](IniFile& i) { i.WriteString("main", "LinkName", "New"); },
       "[main]\nNewsUrl=a\nLinkName=New\n[edit]\nEXEPath=g\n[Main]\nLinkName=Old\n"},
      {"delete leaves the second's key", [](IniFile& i) { i.DeleteKey("main", "LinkName"); },
       "[main]\nNewsUrl=a\n[edit]\nEXEPath=g\n[Main]\nLinkName=Old\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    IniFile ini(dir.Write("u.ini", "[main]\nNewsUrl=a\n[edit]\nEXEPath=g\n[Main]\nLinkName=Old\n"));
    c.change(ini);
    EXPECT_EQ(dir.Read("u.ini"), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace duskmere
