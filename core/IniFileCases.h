// The cases of the profile-file reading rules: what a read of section and key,
// default "DEF", gives for a file's content. The rule tests check IniFile against
// them; on Windows a test also checks them against the system's own functions.
#pragma once

#include <ostream>
#include <string>

namespace duskmere {

struct IniReadCase {
  const char* name;
  const char* content;
  const char* section;
  const char* key;
  const char* expected;
};

inline const IniReadCase kIniReadCases[] = {

    IniReadCase{"plain", "[main]\nNewsUrl=http://a/\n", "main", "NewsUrl", "http://a/"},
    IniReadCase{"crlf", "[main]\r\nNewsUrl=x\r\n", "main", "NewsUrl", "x"},
    IniReadCase{"case of names", "[MAIN]\nnewsurl=x\n", "main", "NewsUrl", "x"},
    IniReadCase{"blanks dropped", "[main]\n  NewsUrl \t=  a b  \n", "main", "NewsUrl", "a b"},
    IniReadCase{"double quotes", "[main]\nk=\" q \"\n", "main", "k", " q "},
    IniReadCase{"single quotes", "[main]\nk='q'\n", "main", "k", "q"},
    IniReadCase{"unmatched quotes kept", "[main]\nk=\"q'\n", "main", "k", "\"q'"},
    IniReadCase{"empty value is not the default", "[main]\nk=\n", "main", "k", ""},
    IniReadCase{"missing key", "[main]\nother=1\n", "main", "k", "DEF"},
    IniReadCase{"missing section", "[edit]\nk=1\n", "main", "k", "DEF"},
    IniReadCase{"first of two keys", "[main]\nk=1\nk=2\n", "main", "k", "1"},
    IniReadCase{"key in another section", "[a]\nk=1\n[main]\nk=2\n", "main", "k", "2"},
    IniReadCase{"no last line break", "[main]\nk=v", "main", "k", "v"},
    IniReadCase{"value holding =", "[main]\nk=a=b\n", "main", "k", "a=b"},
    IniReadCase{"comment line", "[main]\n;k=1\nk=2\n", "main", "k", "2"},
    IniReadCase{"key before any section", "k=1\n[main]\n", "main", "k", "DEF"},
    IniReadCase{"cr-only line ends", "[main]\rk=1\r", "main", "k", "DEF"},
    // A section name that stands twice: only the first section of it is read.
    IniReadCase{"key of a second section of the name", "[main]\na=1\n[edit]\n[MAIN]\nk=2\n", "main",
                "k", "DEF"},
    IniReadCase{"first section wins over a second", "[main]\nk=1\n[main]\nk=2\n", "main", "k", "1"},
    IniReadCase{"empty first section hides a second", "[main]\n[main]\nk=2\n", "main", "k", "DEF"},
};

// A case's name as a test name: every character but letters and digits becomes "_".
inline std::string IniCaseName(std::string n) {
  for (char& ch : n) {
    if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9'))) {
      ch = '_';
    }
  }
  return n;
}

// Prints a case by its name (test names stay short).
inline void PrintTo(const IniReadCase& c, std::ostream* os) {
  *os << c.name;
}

}  // namespace duskmere
