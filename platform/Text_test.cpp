#include "platform/Text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace duskmere::platform {
namespace {

struct Split {
  std::string Text;
  std::vector<std::string> Lines;
};

class SplitLinesTest : public ::testing::TestWithParam<Split> {};

TEST_P(SplitLinesTest, GivesEveryLineWithoutItsBreak) {
  const std::string& text = GetParam().Text;
  const std::vector<TextLine> lines = SplitLines(text);
  std::vector<std::string> seen;
  std::size_t begin = 0;
  for (const TextLine& l : lines) {
    seen.emplace_back(l.Text);
    // The offsets tile the text: each line starts where the one before it ends.
    EXPECT_EQ(l.Begin, begin);
    EXPECT_EQ(l.Text.data(), text.data() + l.Begin);
    EXPECT_GE(l.Next, l.Begin + l.Text.size());
    begin = l.Next;
  }
  EXPECT_EQ(begin, text.size());
  EXPECT_EQ(seen, GetParam().Lines);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, SplitLinesTest,
    ::testing::Values(Split{"", {}}, Split{"a", {"a"}}, Split{"a\n", {"a"}},
                      Split{"a\r\nb\nc", {"a", "b", "c"}}, Split{"\n\n", {"", ""}},
                      Split{"a\r\r\nb", {"a\r", "b"}},  // one "\r" belongs to the break
                      Split{"a\rb\r", {"a\rb\r"}},      // a lone "\r" is text
                      Split{std::string("a\0b\nc", 5), {std::string("a\0b", 3), "c"}}));

// The same lines, offsets included, however the text is cut into pieces: at every
// place in two, and one byte a piece.
TEST_P(SplitLinesTest, PiecesGiveTheLinesOfTheWholeText) {
  const std::string& text = GetParam().Text;
  struct Seen {
    std::string Text;
    std::size_t Begin, Next;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> whole;
  for (const TextLine& l : SplitLines(text))
    whole.push_back({std::string(l.Text), l.Begin, l.Next});
  auto split = [&](const std::vector<std::size_t>& cuts) {
    std::vector<Seen> seen;
    const LineSplitter::Visit visit = [&](const TextLine& l) {
      seen.push_back({std::string(l.Text), l.Begin, l.Next});
      return true;
    };
    LineSplitter lines;
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
      EXPECT_TRUE(lines.Feed(std::string_view(text).substr(from, cut - from), visit));
      from = cut;
    }
    EXPECT_TRUE(lines.Feed(std::string_view(text).substr(from), visit));
    EXPECT_TRUE(lines.Finish(visit));
    return seen;
  };
  for (std::size_t cut = 0; cut <= text.size(); ++cut) EXPECT_EQ(split({cut}), whole) << cut;
  std::vector<std::size_t> bytes;
  for (std::size_t i = 1; i < text.size(); ++i) bytes.push_back(i);
  EXPECT_EQ(split(bytes), whole);
}

TEST(TextTest, ALineSplitterStopsWhenTheVisitSaysSo) {
  std::vector<std::string> seen;
  const LineSplitter::Visit visit = [&](const TextLine& l) {
    seen.emplace_back(l.Text);
    return l.Text != "b";
  };
  LineSplitter lines;
  EXPECT_TRUE(lines.Feed("a\nb", visit));
  EXPECT_FALSE(lines.Feed("\nc\nd", visit));
  EXPECT_FALSE(lines.Feed("\ne\n", visit));
  EXPECT_FALSE(lines.Finish(visit));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

// Lines passed over are those that do not start with the byte asked for, blanks
// aside, wherever the pieces are cut; the lines visited keep their offsets.
TEST(TextTest, ALineSplitterPassesOverTheLinesItIsToldTo) {
  const std::string text = "x=1\n [a]\r\ny=[2]\n\t[b\n\n[c]";
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    std::vector<std::pair<std::string, std::size_t>> seen;
    LineSplitter lines;
    const LineSplitter::Visit visit = [&](const TextLine& l) {
      seen.emplace_back(std::string(l.Text), l.Begin);
      // Every line after " [a]" again.
      lines.VisitOnlyLinesStartingWith(l.Text == " [a]" ? '\0' : '[');
      return true;
    };
    lines.VisitOnlyLinesStartingWith('[');
    lines.Feed(std::string_view(text).substr(0, cut), visit);
    lines.Feed(std::string_view(text).substr(cut), visit);
    lines.Finish(visit);
    const std::vector<std::pair<std::string, std::size_t>> expected = {
        {" [a]", 4}, {"y=[2]", 10}, {"\t[b", 16}, {"[c]", 21}};
    EXPECT_EQ(seen, expected) << cut;
  }
}

TEST(TextTest, SameTextIgnoresTheCaseOfAsciiLettersOnly) {
  EXPECT_TRUE(SameText("Updates.LST", "updates.lst"));
  EXPECT_TRUE(SameText("", ""));
  EXPECT_FALSE(SameText("updates.lst", "updates.ls"));
  EXPECT_FALSE(SameText("a", "b"));
  EXPECT_FALSE(SameText("[", "{"));  // 0x5B and 0x7B differ by the case bit yet are no letters
  EXPECT_FALSE(SameText("\xC4", "\xE4"));
  EXPECT_TRUE(StartsWithText("HTTPS://host", "https://"));
  EXPECT_FALSE(StartsWithText("http:", "http://"));
  EXPECT_EQ(LowerAscii('Z'), 'z');
  EXPECT_EQ(LowerAscii('@'), '@');
}

}  // namespace
}  // namespace duskmere::platform
