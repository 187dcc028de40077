#include "app/ErrorBox.h"

#include <gtest/gtest.h>

namespace duskmere {
namespace {

// A full stop follows a message whose last character sorts after "."; bytes of the
// upper half sort after it too.
TEST(ErrorBoxTextTest, FullStopAfterALastCharacterThatSortsAfterTheDot) {
  const std::pair<const char*, const char*> cases[] = {
      {"Disk full", "Disk full."},
      {"I/O error 5", "I/O error 5."},
      {"Cannot enter folder \"C:\\x\\\"", "Cannot enter folder \"C:\\x\\\""},
      {"C:\\x\\", "C:\\x\\."},
      {"a/", "a/."},
      {"ends in a dot.", "ends in a dot."},
      {"File \"x\" not found!", "File \"x\" not found!"},
      {"dash-", "dash-"},
      {"comma,", "comma,"},
      {"blank ", "blank "},
      {"List index out of bounds (3)", "List index out of bounds (3)"},
      {"caf\xe9", "caf\xe9."},
      {"", ""},
  };
  for (const auto& [message, shown] : cases) EXPECT_EQ(ErrorBoxText(message), shown) << message;
}

}  // namespace
}  // namespace duskmere
