#include "platform/Console.h"

#include <gtest/gtest.h>

namespace duskmere::platform {
namespace {

// Names from the network reach a terminal with every control character spelled
// out, and with everything else, UTF-8 included, as it was.
TEST(ConsoleTextTest, ControlCharactersAreSpelledOutAndTheRestStays) {
  struct Case {
    std::string text;
    std::string shown;
  } cases[] = {
      {"Engine.dll", "Engine.dll"},
      {"system\\Engine.dll | 100%", "system\\Engine.dll | 100%"},
      {"\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},  // retitles the window
      {"a\x1b[2Jb", "a\\x1b[2Jb"},                 // clears the screen
      {"line\r\nnext\ttab", "line\\x0d\\x0anext\\x09tab"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"del\x7f", "del\\x7f"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xae", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xae"},
      {"\xc2\x9b"
       "31m",
       "\\xc2\\x9b31m"},  // CSI as UTF-8 (U+009B)
      {"\x9b"
       "31m",
       "\\x9b31m"},                      // CSI as one byte
      {"\xc2\xa0nbsp", "\xc2\xa0nbsp"},  // U+00A0 is no control
      {"\xe9t\xe9", "\xe9t\xe9"},        // Latin-1 letters stay
      {"\xc3", "\xc3"},                  // a cut sequence is no control
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ConsoleText(c.text), c.shown) << c.shown;
}

}  // namespace
}  // namespace duskmere::platform
