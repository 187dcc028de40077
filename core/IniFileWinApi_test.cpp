// IniFile against the Windows profile-file functions themselves (under Wine in the
// cross-build): every case of the reading rules, and more that the rules leave to
// those functions, is read both ways; writes and deletions are made both ways on
// copies of one file. Where Wine's functions are known to answer otherwise, the
// case says what they give, so a change on either side shows.
#include <windows.h>

#include <gtest/gtest.h>

#include <map>

#include "core/IniFile.h"
#include "core/IniFileCases.h"
#include "platform/Platform.h"
#include "testing/TempDir.h"

namespace duskmere {
namespace {

using testing::TempDir;

// GetPrivateProfileStringA with the 2048-byte buffer the launcher has always used.
std::string ApiRead(const std::string& path, const char* section, const char* key,
                    const char* def) {
  char buffer[2048] = {};
  ::GetPrivateProfileStringA(section, key, def, buffer, sizeof buffer,
                             platform::NativePath(path).c_str());
  return buffer;
}

// The cases whose answer from Wine's functions differs from IniFile's, and why
// IniFile keeps its own.
const std::map<std::string, std::string> kWineAnswers = {
    // Wine ends a line at a lone CR too; the rules know LF and CR LF only.
    {"cr-only line ends", "1"},
    // Wine skips a UTF-8 byte order mark; Windows reads it as part of the first
    // line, so that section is not found.
    {"utf-8 mark", "1"},
    // Wine keeps comment lines as keys; no key of the system begins with ";".
    {"semicolon key", "1"},
};

class ProfileApiReadTest : public ::testing::TestWithParam<IniReadCase> {};

TEST_P(ProfileApiReadTest, ReadsAsGetPrivateProfileStringA) {
  const IniReadCase& c = GetParam();
  TempDir dir;  // a new file for every case: the system may keep a read file cached
  const std::string path = dir.Write("a.ini", c.content);
  const std::string api = ApiRead(path, c.section, c.key, "DEF");
  const std::string ours = IniFile(path).ReadString(c.section, c.key, "DEF");
  if (c.expected) {
    EXPECT_EQ(ours, c.expected);
  }
  const auto known = kWineAnswers.find(c.name);
  if (known == kWineAnswers.end()) {
    EXPECT_EQ(ours, api);
  } else {
    EXPECT_EQ(api, known->second) << "Wine's answer changed";
    EXPECT_NE(ours, api);
  }
}

INSTANTIATE_TEST_SUITE_P(Rules, ProfileApiReadTest, ::testing::ValuesIn(kIniReadCases),
                         [](const auto& info) { return IniCaseName(info.param.name); });

// Forms the rules do not spell out, read both ways (no expectation of their own).
const std::string kLongValue(3000, 'v');
const std::string kLongFile = "[main]\nk=" + kLongValue + "\n";
const IniReadCase kMoreCases[] = {
    {"blanks inside the brackets", "[ main ]\nk=1\n", "main", "k", nullptr},
    {"blanks before the section", "  [main]  \nk=1\n", "main", "k", nullptr},
    {"text after the bracket", "[main]x\nk=1\n", "main", "k", nullptr},
    {"unclosed bracket", "[main\nk=1\n", "main", "k", nullptr},
    {"quotes after blanks", "[main]\nk =  \"a b\"  \n", "main", "k", nullptr},
    {"quote inside quotes", "[main]\nk=\"a\"b\"\n", "main", "k", nullptr},
    {"empty quotes", "[main]\nk=\"\"\n", "main", "k", nullptr},
    {"lone quote", "[main]\nk=\"\n", "main", "k", nullptr},
    {"mixed quotes", "[main]\nk='a\"\n", "main", "k", nullptr},
    {"tabs", "[main]\n\tk\t=\tv\t\n", "main", "k", nullptr},
    {"key without equals sign", "[main]\nk\n", "main", "k", nullptr},
    {"empty key", "[main]\n=v\n", "main", "", nullptr},
    {"semicolon in a value", "[main]\nk=a ;b\n", "main", "k", nullptr},
    {"semicolon key", "[main]\n;k=1\n", "main", ";k", nullptr},
    {"same section twice", "[main]\na=1\n[MAIN]\nk=2\n", "main", "k", nullptr},
    {"key in the first of two sections", "[main]\nk=1\n[main]\nk=2\n", "main", "k", nullptr},
    {"blank key name parts", "[main]\nk k=1\n", "main", "k k", nullptr},
    {"utf-8 mark", "\xEF\xBB\xBF[main]\nk=1\n", "main", "k", nullptr},
    {"control characters", "[main]\nk=\x01\x02x\n", "main", "k", nullptr},
    {"cr cr lf", "[main]\r\r\nk=1\r\r\n", "main", "k", nullptr},
    {"high bytes", "[main]\nk=caf\xE9\n", "main", "k", nullptr},
    {"long value", kLongFile.c_str(), "main", "k", nullptr},
};

INSTANTIATE_TEST_SUITE_P(More, ProfileApiReadTest, ::testing::ValuesIn(kMoreCases),
                         [](const auto& info) { return IniCaseName(info.param.name); });

// A write or a deletion (value nullptr) made on two copies of one file.
struct WriteCase {
  const char* name;
  const char* content;  // nullptr: no file
  const char* section;
  const char* key;
  const char* value;
  // Wine writes the whole file anew in a form of its own (CR LF after every line,
  // no blanks around keys, no empty lines); IniFile changes only the line concerned.
  // Where that form differs from the file, only what the keys read is compared.
  bool sameBytes = true;
};

void PrintTo(const WriteCase& c, std::ostream* os) {
  *os << c.name;
}

class ProfileApiWriteTest : public ::testing::TestWithParam<WriteCase> {};

TEST_P(ProfileApiWriteTest, WritesAsWritePrivateProfileStringA) {
  const WriteCase& c = GetParam();
  TempDir dir;
  const std::string ours = c.content ? dir.Write("ours.ini", c.content) : dir.File("ours.ini");
  const std::string api = c.content ? dir.Write("api.ini", c.content) : dir.File("api.ini");
  IniFile ini(ours);
  if (c.value) {
    ini.WriteString(c.section, c.key, c.value);
  } else {
    ini.DeleteKey(c.section, c.key);
  }
  ASSERT_TRUE(
      ::WritePrivateProfileStringA(c.section, c.key, c.value, platform::NativePath(api).c_str()) ||
      !c.value);
  ::WritePrivateProfileStringA(nullptr, nullptr, nullptr, platform::NativePath(api).c_str());
  const std::string apiText = dir.Exists("api.ini") ? dir.Read("api.ini") : "(no file)";
  const std::string ourText = dir.Exists("ours.ini") ? dir.Read("ours.ini") : "(no file)";
  // What matters to every later reader: each key reads the same from both files.
  for (const char* key : {"a", "b", "k", "K", "new"}) {
    for (const char* section : {"main", "edit", "other"}) {
      EXPECT_EQ(IniFile(ours).ReadString(section, key, "DEF"), ApiRead(api, section, key, "DEF"))
          << section << "/" << key << "\nours:\n"
          << ourText << "\nsystem's:\n"
          << apiText;
    }
  }
  if (c.sameBytes) {
    EXPECT_EQ(ourText, apiText);
  } else {
    EXPECT_NE(ourText, apiText) << "Wine now writes the file as IniFile does";
  }
}

const WriteCase kWriteCases[] = {
    {"replace a value", "[main]\r\na=1\r\nk=2\r\nb=3\r\n", "main", "k", "9"},
    {"replace in another case", "[main]\r\nK=2\r\n", "MAIN", "k", "9"},
    {"replace a blank-padded line", "[main]\r\n  k = 2 \r\n", "main", "k", "9", false},
    {"append to the section", "[main]\r\na=1\r\n[edit]\r\nb=2\r\n", "main", "k", "9"},
    {"new section at the end", "[main]\r\na=1\r\n", "edit", "k", "9"},
    {"new file", nullptr, "main", "k", "9"},
    {"empty value", "[main]\r\nk=2\r\n", "main", "k", ""},
    {"lf line ends", "[main]\na=1\nk=2\n", "main", "k", "9", false},
    {"no last line break", "[main]\r\nk=2", "main", "new", "9"},
    {"delete a key", "[main]\r\na=1\r\nk=2\r\nb=3\r\n[edit]\r\nk=4\r\n", "main", "k", nullptr},
    {"delete in another case", "[MAIN]\r\nK=2\r\nb=3\r\n", "main", "k", nullptr},
    {"delete the first of two", "[main]\r\nk=1\r\nk=2\r\n", "main", "k", nullptr},
    {"delete an absent key", "[main]\r\na=1\r\n", "main", "k", nullptr},
    {"delete with comments about", "; top\r\n[main]\r\n; note\r\nk=2\r\n\r\n[edit]\r\nb=1\r\n",
     "main", "k", nullptr, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, ProfileApiWriteTest, ::testing::ValuesIn(kWriteCases),
                         [](const auto& info) { return IniCaseName(info.param.name); });

}  // namespace
}  // namespace duskmere
