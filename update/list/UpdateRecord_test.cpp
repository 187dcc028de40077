#include "update/list/UpdateRecord.h"

#include <gtest/gtest.h>

#include "platform/Error.h"

namespace duskmere {
namespace {

bool operator==(const UpdateRecord& a, const UpdateRecord& b) {
  return a.Path == b.Path && a.CrcText == b.CrcText && a.Size == b.Size && a.Group == b.Group;
}

TEST(UpdateRecordTest, FieldsAreCountedFromTheLastOne) {
  struct Case {
    const char* text;
    RecordForm form;
    UpdateRecord want;
  };
  const Case cases[] = {
      {"system\\Engine.dll|-1550210012|140|c",
       RecordForm::File,
       {"system\\Engine.dll", "-1550210012", "140", 'c'}},
      {"extra|a.txt|1|2|n", RecordForm::File, {"a.txt", "1", "2", 'n'}},  // leading fields ignored
      {"a.txt||1||2|n|", RecordForm::File, {"a.txt", "1", "2", 'n'}},     // empty fields dropped
      {"a.txt|1|2|xc", RecordForm::File, {"a.txt", "1", "2", 'c'}},  // the group's last character
      {"Launcher|77|1234", RecordForm::Launcher, {"Launcher", "77", "1234", '\0'}},
      {"old|Launcher|77|1234", RecordForm::Launcher, {"Launcher", "77", "1234", '\0'}},
      {"a|b|c|d", RecordForm::Launcher, {"b", "c", "d", '\0'}},
  };
  for (const Case& c : cases) {
    const auto got = TryParseUpdateRecord(c.text, c.form);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_TRUE(*got == c.want) << c.text;
    EXPECT_TRUE(ParseUpdateRecord(c.text, c.form) == c.want) << c.text;
  }
}

TEST(UpdateRecordTest, TooFewFieldsAreRefused) {
  const std::pair<const char*, RecordForm> cases[] = {
      {"", RecordForm::File},
      {"a.txt|1|c", RecordForm::File},
      {"a.txt||1|c|", RecordForm::File},
      {"Launcher|77", RecordForm::Launcher},
      {"||", RecordForm::Launcher},
  };
  for (const auto& [text, form] : cases) {
    EXPECT_FALSE(TryParseUpdateRecord(text, form).has_value()) << text;
    try {
      ParseUpdateRecord(text, form);
      ADD_FAILURE() << "no error for " << text;
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "The update list record has too few fields");
    }
  }
}

TEST(UpdateRecordTest, WrittenRecordsReadBackAsTheyWere) {
  const UpdateRecord file{"data\\a b.pak", "-7", "99", 'n'};
  const UpdateRecord self{"Launcher", "12", "3", '\0'};
  EXPECT_EQ(FormatUpdateRecord(file, RecordForm::File), "data\\a b.pak|-7|99|n");
  EXPECT_EQ(FormatUpdateRecord(self, RecordForm::Launcher), "Launcher|12|3");
  EXPECT_TRUE(ParseUpdateRecord(FormatUpdateRecord(file, RecordForm::File), RecordForm::File) ==
              file);
  EXPECT_TRUE(ParseUpdateRecord(FormatUpdateRecord(self, RecordForm::Launcher),
                                RecordForm::Launcher) == self);
}

TEST(UpdateRecordTest, GroupAndNameOfAnUnparsedText) {
  EXPECT_EQ(RecordGroup("a|1|2|c"), kStartupGroup);
  EXPECT_EQ(RecordGroup("a|1|2|n"), kFullCheckGroup);
  EXPECT_EQ(RecordGroup("a|1|2|c|"), '|');
  EXPECT_EQ(RecordGroup(""), '\0');
  EXPECT_EQ(RecordDisplayName("system\\Engine.dll|1|c"), "Engine.dll");
  EXPECT_EQ(RecordDisplayName("|x\\y"), "y");
  EXPECT_EQ(RecordDisplayName("||"), "||");
}

}  // namespace
}  // namespace duskmere
