#include "update/trust/TrustedComment.h"

#include <gtest/gtest.h>

#include <string>

namespace duskmere {
namespace {

TEST(TrustedCommentTest, ListCommentsRoundTripAndReadBackExactly) {
  const ListComment cases[] = {
      {1, 1700000000}, {0, 0}, {kMaxCommentNumber, static_cast<std::int64_t>(kMaxCommentNumber)}};
  for (const ListComment& c : cases) {
    const std::string text = FormatListComment(c);
    SCOPED_TRACE(text);
    const auto back = ParseListComment(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->Serial, c.Serial);
    EXPECT_EQ(back->Expires, c.Expires);
  }
  EXPECT_EQ(FormatListComment({12, 1700000000}), "duskmere-list serial=12 expires=1700000000");
}

// Anything but the exact form is no list comment: a launcher reads no field it was
// not meant to, and no second spelling of a serial or expiry.
TEST(TrustedCommentTest, ListCommentParserRefusesEveryOtherForm) {
  const char* refused[] = {
      "",
      "duskmere-list",
      "duskmere-list serial=1",
      "duskmere-list expires=2 serial=1",          // fields out of order
      "duskmere-list serial=1 expires=2 extra=3",  // a field more
      "duskmere-list serial=1  expires=2",         // two blanks
      "duskmere-list serial=1 expires=2 ",         // a trailing blank
      " duskmere-list serial=1 expires=2",         // a leading blank
      "duskmere-list\tserial=1\texpires=2",        // tabs
      "duskmere-list serial=01 expires=2",         // a leading zero
      "duskmere-list serial=+1 expires=2",         // a sign
      "duskmere-list serial=-1 expires=2",
      "duskmere-list serial= expires=2",  // empty
      "duskmere-list serial=1 expires=2x",
      "duskmere-list serial=9223372036854775808 expires=2",   // past the signed range
      "duskmere-list serial=18446744073709551616 expires=2",  // past 64 bits
      "duskmere-list serial=1 expires=99999999999999999999",
      "Duskmere-list serial=1 expires=2",  // the tag's case
      "duskmere-list Serial=1 expires=2",  // a name's case
      "duskmere-list serial==1 expires=2",
      "duskmere-file path=a crc=1 size=2",               // an archive's comment
      "timestamp:1700000000\tfile:updates.lst\thashed",  // minisign's own
  };
  for (const char* text : refused) {
    EXPECT_FALSE(ParseListComment(text).has_value()) << '"' << text << '"';
  }
  EXPECT_TRUE(ParseListComment("duskmere-list serial=9223372036854775807 expires=0").has_value());
}

TEST(TrustedCommentTest, FileCommentsCarryAnyPathInOneEncoding) {
  const FileComment cases[] = {
      {"system\\Engine.dll", "3964322768", "1234"},
      {"My Docs\\read me.txt", "0", "0"},             // blanks
      {"a=b%c\\d", "1", "2"},                         // the encoding's own characters
      {std::string("caf\xE9\x01\x7F", 6), "1", "2"},  // code-page bytes, control bytes
      {"Launcher", "4294967295", "99999"},
  };
  for (const FileComment& c : cases) {
    const std::string text = FormatFileComment(c);
    SCOPED_TRACE(text);
    EXPECT_EQ(text.find_first_of("\t\r\n"), std::string::npos);
    for (unsigned char ch : text) EXPECT_TRUE(ch >= 0x20 && ch < 0x7F) << int(ch);
    const auto back = ParseFileComment(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->Path, c.Path);
    EXPECT_EQ(back->CrcText, c.CrcText);
    EXPECT_EQ(back->Size, c.Size);
  }
  EXPECT_EQ(FormatFileComment({"My Docs\\a=b%.txt", "7", "9"}),
            "duskmere-file path=My%20Docs\\a%3Db%25.txt crc=7 size=9");
}

TEST(TrustedCommentTest, FileCommentParserAndDecoderRefuseOtherForms) {
  const char* refused[] = {
      "duskmere-file path=a crc=1",
      "duskmere-file path=a crc=1 size=2 group=n",
      "duskmere-file crc=1 path=a size=2",
      "duskmere-file path=My Docs crc=1 size=2",  // a raw blank in a value
      "duskmere-file path=a=b crc=1 size=2",      // a raw "="
      "duskmere-file path=%41 crc=1 size=2",      // "A" escaped: a second encoding
      "duskmere-file path=%2a crc=1 size=2",      // lower-case hex
      "duskmere-file path=a%2 crc=1 size=2",      // cut escape
      "duskmere-file path=a% crc=1 size=2",
      "duskmere-file path=%G0 crc=1 size=2",
      "duskmere-list serial=1 expires=2",
  };
  for (const char* text : refused) {
    EXPECT_FALSE(ParseFileComment(text).has_value()) << '"' << text << '"';
  }
  // Empty values are well-formed: the comparison with the record refuses them.
  EXPECT_TRUE(ParseFileComment("duskmere-file path= crc= size=").has_value());
  EXPECT_EQ(DecodeCommentValue("%20%25%3D"), std::string(" %="));
  EXPECT_FALSE(DecodeCommentValue("%7E").has_value());  // "~" needs no escape
}

TEST(TrustedCommentTest, UtcTimesAreCivilDates) {
  EXPECT_EQ(UtcTimeText(0), "1970-01-01 00:00:00 UTC");
  EXPECT_EQ(UtcTimeText(951782400), "2000-02-29 00:00:00 UTC");  // a leap day
  EXPECT_EQ(UtcTimeText(1700000000), "2023-11-14 22:13:20 UTC");
  EXPECT_EQ(UtcTimeText(4102444799), "2099-12-31 23:59:59 UTC");
  EXPECT_EQ(UtcTimeText(-1), "1969-12-31 23:59:59 UTC");
}

}  // namespace
}  // namespace duskmere
