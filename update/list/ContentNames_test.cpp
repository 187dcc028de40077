/*
 * These tests check which names may follow a base address, then write small list files into a
 * temporary folder and read them back. The values come from the same writer the lists use, so a
 * change of format that writer and reader do not share shows up as a lost entry. Spoilt entries
 * stand beside sound ones in one section to show that a bad value costs only itself.
 */
#include "update/list/ContentNames.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "testing/TempDir.h"

namespace duskmere {
namespace {

using testing::TempDir;

// Parentheses matter here: with braces the two arguments would be taken as a list of characters,
// giving a string of two instead of 64.
const std::string kHash(64, 'a');
const std::string kArchive = "content/aa/" + kHash + ".zip";

TEST(PlainRelativeNameTest, OnlyPlainSegmentsBelowTheBase) {
  // "x..y/z" passes because dots are refused only when "." or ".." is a whole segment. The last
  // name is exactly at the length limit, and its partner one character longer is in the refused
  // list below.
  for (const std::string& good : {kArchive, std::string("a"), std::string("a-b_c.d/E9"),
                                  std::string("x..y/z"), std::string(kMaxContentNameLength, 'x')}) {
    EXPECT_TRUE(IsPlainRelativeName(good)) << good;
  }
  // The two bytes after "a" in one of these are a UTF-8 letter: only ASCII letters count.
  for (const std::string& bad :
       {std::string(""), std::string("/etc/passwd"), std::string("../up.zip"),
        std::string("a/../b"), std::string("a/.."), std::string("./a"), std::string("a//b"),
        std::string("a/"), std::string("a?b=1"), std::string("a#b"), std::string("%2e%2e/x"),
        std::string("http://evil.example/x"), std::string("a\\b"), std::string("a b"),
        std::string("a\tb"), std::string("a\nb"), std::string("a\xc3\xa9"),
        std::string(kMaxContentNameLength + 1, 'x')}) {
    EXPECT_FALSE(IsPlainRelativeName(bad)) << bad;
  }
}

TEST(ContentNamesTest, ValuesRoundTripAndOddOnesArePassedOver) {
  TempDir dir;
  const ContentNames both{"42", kArchive, "content/bb/" + std::string(64, 'b') + ".cidx"};
  const ContentNames archiveOnly{"7", kArchive, ""};
  EXPECT_EQ(ContentNamesValue("a\\b.dat", archiveOnly), "a\\b.dat|7|" + kArchive);
  // The count is one more than the last key read, so 9 covers N1 to N8. N9 is well formed, and the
  // count alone keeps it out.
  dir.Write("updates.lst",
            "[files]\r\nfcount=1\r\n\r\n[content]\r\nncount=9\r\n"
            "N1=" +
                ContentNamesValue("a\\b.dat", archiveOnly) +
                "\r\nN2=" + ContentNamesValue("pack.dat", both) +
                "\r\n"
                "N3=up.dat|1|../../etc/passwd\r\n"    // leads out
                "N4=query.dat|1|x.zip?a=b\r\n"        // a query
                "N5=abs.dat|1|/x.zip\r\n"             // absolute
                "N6=short.dat|1\r\n"                  // no name
                "N7=index.dat|1|x.zip|../x.cidx\r\n"  // one bad name spoils the entry
                "N8=|1|x.zip\r\n"                     // no path
                "N9=late.dat|1|x.zip\r\n");           // beyond ncount
  const auto read = ReadContentNames(dir.File("updates.lst"));
  // Only N1 and N2 survive. The check stops the test here on failure, since at() below would throw
  // for a missing path.
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read.at("a\\b.dat").Archive, kArchive);
  EXPECT_EQ(read.at("a\\b.dat").Index, "");
  EXPECT_EQ(read.at("pack.dat").Index, both.Index);
  EXPECT_EQ(read.at("pack.dat").CrcText, "42");
  // Names count only for the content they were given for.
  EXPECT_NE(ContentNamesOf(read, "pack.dat", "42"), nullptr);
  EXPECT_EQ(ContentNamesOf(read, "pack.dat", "43"), nullptr);
  EXPECT_EQ(ContentNamesOf(read, "other.dat", "42"), nullptr);
  // A list that cannot be found reads as an empty section, not as an error.
  EXPECT_TRUE(ReadContentNames(dir.File("missing.lst")).empty());

  // Only the paths asked for, and only once asked: a pass that fetches nothing
  // never reads the section.
  const std::set<std::string> only{"pack.dat", "other.dat"};
  // "other.dat" is asked for but not listed, "a\b.dat" is listed but not asked for; neither may
  // appear.
  const auto some = ReadContentNames(dir.File("updates.lst"), &only);
  ASSERT_EQ(some.size(), 1u);
  EXPECT_EQ(some.count("pack.dat"), 1u);
  // The object is made before its list exists: had the constructor read the file, the first
  // question below would find nothing.
  ContentNamesOnDemand onDemand(dir.File("later.lst"), only);
  dir.Write("later.lst",
            "[content]\r\nncount=2\r\nN1=" + ContentNamesValue("pack.dat", both) + "\r\n");
  ASSERT_NE(onDemand.Of("pack.dat", "42"), nullptr);
  EXPECT_EQ(onDemand.Of("pack.dat", "42")->Index, both.Index);
  EXPECT_EQ(onDemand.Of("a\\b.dat", "7"), nullptr);
}

}  // namespace
}  // namespace duskmere
