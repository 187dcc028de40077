// The part of a file a GET with Range and If-Range gets.
#include "tools/ByteRange.h"

#include <gtest/gtest.h>

namespace duskmere::tools {
namespace {

using Kind = RangeAnswer::Kind;

// Runs every row through AnswerRange with the same validators, so rows differ only in their
// headers and file size. The rows without If-Range come first; the later ones keep bytes=40- and
// vary the validator.
TEST(ByteRangeTest, PicksThePartOrTheWholeFile) {
  const FileValidators v{"\"5f.1-64\"", "Sun, 20 Dec 2026 09:00:00 GMT"};
  struct Case {
    std::optional<std::string> range, ifRange;
    std::uint64_t size;
    Kind kind;
    std::uint64_t first, length;
  };
  // Unreadable numbers and numbers past the end part ways here: 100- of 100 bytes is
  // Unsatisfiable, while the long run of nines exceeds the 19 digits Number takes and gives Whole.
  // An empty If-Range counts as present and matches nothing, unlike nullopt.
  const Case cases[] = {
      {std::nullopt, std::nullopt, 100, Kind::Whole, 0, 0},
      {"bytes=0-", std::nullopt, 100, Kind::Part, 0, 100},
      {"bytes=40-", std::nullopt, 100, Kind::Part, 40, 60},
      {"bytes=40-49", std::nullopt, 100, Kind::Part, 40, 10},
      {"bytes=40-1000", std::nullopt, 100, Kind::Part, 40, 60},
      {"bytes=99-", std::nullopt, 100, Kind::Part, 99, 1},
      {"bytes=-30", std::nullopt, 100, Kind::Part, 70, 30},
      {"bytes=-300", std::nullopt, 100, Kind::Part, 0, 100},
      {" bytes= 40 - 49 ", std::nullopt, 100, Kind::Part, 40, 10},
      {"bytes=100-", std::nullopt, 100, Kind::Unsatisfiable, 0, 0},
      {"bytes=0-", std::nullopt, 0, Kind::Unsatisfiable, 0, 0},
      {"bytes=-0", std::nullopt, 100, Kind::Unsatisfiable, 0, 0},
      {"bytes=50-40", std::nullopt, 100, Kind::Whole, 0, 0},
      {"bytes=0-1,5-9", std::nullopt, 100, Kind::Whole, 0, 0},
      {"bytes=x-", std::nullopt, 100, Kind::Whole, 0, 0},
      {"bytes=+5-", std::nullopt, 100, Kind::Whole, 0, 0},
      {"bytes=99999999999999999999-", std::nullopt, 100, Kind::Whole, 0, 0},
      {"items=0-5", std::nullopt, 100, Kind::Whole, 0, 0},
      {"bytes=40", std::nullopt, 100, Kind::Whole, 0, 0},
      {"bytes=40-", "\"5f.1-64\"", 100, Kind::Part, 40, 60},
      {"bytes=40-", "Sun, 20 Dec 2026 09:00:00 GMT", 100, Kind::Part, 40, 60},
      {"bytes=40-", "\"5f.1-65\"", 100, Kind::Whole, 0, 0},
      {"bytes=40-", "W/\"5f.1-64\"", 100, Kind::Whole, 0, 0},
      {"bytes=40-", "Sun, 20 Dec 2026 09:00:01 GMT", 100, Kind::Whole, 0, 0},
      {"bytes=40-", "", 100, Kind::Whole, 0, 0},
  };
  for (const Case& c : cases) {
    // All rows share one test body, so the trace is what tells which headers failed.
    SCOPED_TRACE(c.range.value_or("(none)") + " / " + c.ifRange.value_or("(none)"));
    const RangeAnswer a = AnswerRange(c.range, c.ifRange, v, c.size);
    EXPECT_EQ(a.Answer, c.kind);
    // Offsets are compared for Part alone; the zeros in the other rows are only fillers.
    if (c.kind == Kind::Part) {
      EXPECT_EQ(a.First, c.first);
      EXPECT_EQ(a.Length, c.length);
    }
  }
}

// The last byte is worked out from offset and length: 40 + 60 - 1 = 99.
TEST(ByteRangeTest, ContentRangeNamesThePartOrTheSize) {
  EXPECT_EQ(ContentRangeOf({Kind::Part, 40, 60}, 100), "bytes 40-99/100");
  EXPECT_EQ(ContentRangeOf({Kind::Unsatisfiable, 0, 0}, 100), "bytes */100");
}

TEST(ByteRangeTest, ValidatorsChangeWithTheTimeAndTheSize) {
  // One nanosecond past a full second, so the next value tried below falls within the same second:
  // the HTTP date cannot tell the two apart, and only the tag can.
  const FileValidators a = ValidatorsOf(100, 1'700'000'000'000'000'001);
  EXPECT_EQ(a.LastModified, "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(a.ETag.front(), '"');
  EXPECT_EQ(a.ETag.back(), '"');
  EXPECT_NE(a.ETag, ValidatorsOf(100, 1'700'000'000'000'000'002).ETag);
  // Same time, one byte more: the size part of the tag goes from 64 to 65 in hex.
  EXPECT_NE(a.ETag, ValidatorsOf(101, 1'700'000'000'000'000'001).ETag);
}

}  // namespace
}  // namespace duskmere::tools
