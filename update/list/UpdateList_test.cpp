#include "update/list/UpdateList.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "testing/TempDir.h"

namespace duskmere {
namespace {

using Fields = std::vector<std::string>;
using testing::TempDir;

TEST(SplitRecordTest, FieldsComeLastFirstAndEmptyOnesAreDropped) {
  struct Case {
    const char* record;
    Fields fields;
  } cases[] = {
      {"a|b||c|", {"c", "b", "a"}},
      {"system\\sample.txt|891568578|123|c", {"c", "123", "891568578", "system\\sample.txt"}},
      {"a|p|123|45|c", {"c", "45", "123", "p", "a"}},
      {"p||45|c", {"c", "45", "p"}},
      {"alone", {"alone"}},
      {"", {}},
      {"|||", {}},
      {"Launcher.exe|3421780262|187", {"187", "3421780262", "Launcher.exe"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitRecord(c.record, "|"), c.fields) << c.record;
  EXPECT_EQ(SplitRecord("a,b|c", ",|"), (Fields{"c", "b", "a"}));
}

TEST(ReplaceAllTest, LeftToRightWithoutOverlap) {
  EXPECT_EQ(ReplaceAll("a\\b\\\\c", "\\", "/"), "a/b//c");
  EXPECT_EQ(ReplaceAll("aaa", "aa", "b"), "ba");
  EXPECT_EQ(ReplaceAll("abc", "", "x"), "abc");
  EXPECT_EQ(ReplaceAll("aXa", "a", "aa"), "aaXaa");  // replacements are not searched again
  EXPECT_EQ(ReplaceAll("Abc", "a", "x"), "Abc");
}

TEST(AcceptablePathTest, OnlyRelativePathsInsideTheBaseFolder) {
  for (const char* good : {"system\\Engine.dll", "a/b", "x..y\\z", "...\\f", "a\\.\\b"}) {
    EXPECT_TRUE(IsAcceptablePath(good)) << good;
  }
  for (const char* bad :
       {"\\abs", "/abs", "C:\\x", "a:b", "..", "..\\up", "a\\..\\b", "a/../b", "a\\..", ""}) {
    EXPECT_FALSE(IsAcceptablePath(bad)) << bad;
  }
}

TEST(NameAfterLastBackslashTest, CutsAtTheLastBackslashOnly) {
  EXPECT_EQ(NameAfterLastBackslash("system\\Engine.dll"), "Engine.dll");
  EXPECT_EQ(NameAfterLastBackslash("a/b"), "a/b");
}

class QueueRecordsTest : public ::testing::Test {
 protected:
  Fields Queue(const std::string& list, int mode) {
    dir_.Write("updates.lst", list);
    Launcher l;
    l.BaseDir = dir_.Path() + "\\";
    QueueRecords(l, mode);
    return l.PendingList;
  }
  TempDir dir_;
};

TEST_F(QueueRecordsTest, QueuesEachGroupByItsLastCharacter) {
  const std::string list =
      "[files]\r\nfcount=7\r\nF1=a|1|1|c\r\nF2=b|1|1|n\r\nF3=c|1|1|C\r\nF4=d|1|1|c|\r\n"
      "F5=\r\nF6=e|1|2|xc\r\n";
  EXPECT_EQ(Queue(list, 1), (Fields{"a|1|1|c", "e|1|2|xc"}));
  EXPECT_EQ(Queue(list, 2), (Fields{"b|1|1|n"}));
  EXPECT_EQ(Queue(list, 3), Fields{});
}

TEST_F(QueueRecordsTest, FcountCountsOneMoreThanTheRecordsRead) {
  const std::string records = "F1=a|1|1|c\nF2=b|1|1|c\nF3=c|1|1|c\n";
  EXPECT_EQ(Queue("[files]\nfcount=3\n" + records, 1), (Fields{"a|1|1|c", "b|1|1|c"}));
  for (const char* count : {"0", "1", "-4", "many", ""}) {
    EXPECT_EQ(Queue(std::string("[files]\nfcount=") + count + "\n" + records, 1), Fields{})
        << count;
  }
  EXPECT_EQ(Queue("[files]\n" + records, 1), Fields{});
}

// The largest count there is: only the keys the list holds are looked at, in number
// order, and a key the reader never names (F0, F01, F+1) is never queued.
TEST_F(QueueRecordsTest, AHugeFcountQueuesTheHeldRecordsAtOnce) {
  const std::string list =
      "[files]\nfcount=2147483647\nF2147483646=last|1|1|c\nF10=ten|1|1|c\nF2=two|1|1|c\n"
      "F2147483647=beyond|1|1|c\nF0=zero|1|1|c\nF02=lead|1|1|c\nf+3=sign|1|1|c\nf1=one|1|1|c\n"
      "F4=\nF5=five|1|1|n\n";
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(Queue(list, 1), (Fields{"one|1|1|c", "two|1|1|c", "ten|1|1|c", "last|1|1|c"}));
  EXPECT_EQ(Queue(list, 2), (Fields{"five|1|1|n"}));
  // Reading every number up to the count took about a minute.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
}

// Keys in number order are queued as they come; keys out of order, or a number
// that stands twice, give the same as a read of every number would.
TEST_F(QueueRecordsTest, OrderedAndUnorderedKeysQueueAlike) {
  struct Case {
    const char* name;
    std::string list;
    Fields startup;
  } cases[] = {
      {"in order",
       "[files]\nfcount=4\nF1=a|1|1|c\nF2=b|1|1|n\nF3=c|1|1|c\n",
       {"a|1|1|c", "c|1|1|c"}},
      {"count after the records",
       "[files]\nF1=a|1|1|c\nF2=b|1|1|c\nF3=c|1|1|c\nfcount=3\n",
       {"a|1|1|c", "b|1|1|c"}},
      {"a number twice, late",
       "[files]\nfcount=4\nF1=a|1|1|n\nF2=b|1|1|c\nF3=c|1|1|c\nF1=z|1|1|c\n",
       {"b|1|1|c", "c|1|1|c"}},
      {"an empty key first", "[files]\nfcount=3\nF1=\nF2=b|1|1|c\nF1=a|1|1|c\n", {"b|1|1|c"}},
      {"out of order",
       "[files]\nfcount=4\nF3=c|1|1|c\nF1=a|1|1|c\nF2=b|1|1|c\n",
       {"a|1|1|c", "b|1|1|c", "c|1|1|c"}},
      {"a second files section",
       "[files]\nfcount=3\nF1=a|1|1|c\n[other]\nF2=x|1|1|c\n[files]\nF2=b|1|1|c\n",
       {"a|1|1|c"}},
      {"keys a read never names",
       "[files]\nfcount=5\nF1=a|1|1|c\nF01=x|1|1|c\nF0=y|1|1|c\nF4=d|1|1|c\n",
       {"a|1|1|c", "d|1|1|c"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Queue(c.list, kStartupMode), c.startup) << c.name;
}

TEST_F(QueueRecordsTest, AppendsAfterWhatIsQueuedAndNothingWithoutAList) {
  Launcher l;
  l.BaseDir = dir_.Path() + "\\";
  l.PendingList = {"old"};
  QueueRecords(l, 1);
  EXPECT_EQ(l.PendingList, Fields{"old"});
  dir_.Write("updates.lst", "<html>404 Not Found</html>");
  QueueRecords(l, 1);
  EXPECT_EQ(l.PendingList, Fields{"old"});
  dir_.Write("updates.lst", "[files]\nfcount=2\nF1=x|1|1|c\n");
  QueueRecords(l, 1);
  QueueRecords(l, 1);
  EXPECT_EQ(l.PendingList, (Fields{"old", "x|1|1|c", "x|1|1|c"}));
}

// A record cut by the value limit has lost its end, group letter included: in
// either mode it is set aside to be reported, named by its path, never queued.
TEST_F(QueueRecordsTest, ARecordCutByTheValueLimitIsPassedOverInEitherMode) {
  const std::string cutOne = "system\\Long.dll|1|1|" + std::string(2100, 'c');
  const std::string list =
      "[files]\r\nfcount=4\r\nF1=a|1|1|c\r\nF2=" + cutOne + "\r\nF3=b|1|1|n\r\n";
  for (int mode : {kStartupMode, kFullCheckMode}) {
    SCOPED_TRACE(mode);
    dir_.Write("updates.lst", list);
    Launcher l;
    l.BaseDir = dir_.Path() + "\\";
    QueueRecords(l, mode);
    EXPECT_EQ(l.PendingList, Fields{mode == kStartupMode ? "a|1|1|c" : "b|1|1|n"});
    ASSERT_EQ(l.PassedOver.size(), 1u);
    EXPECT_EQ(l.PassedOver[0].Name, "Long.dll");
    EXPECT_EQ(l.PassedOver[0].Reason, kRecordCutMessage);
  }
}

TEST_F(QueueRecordsTest, AnUpdateListHasAFilesSectionWithACount) {
  struct Case {
    const char* text;
    bool isList;
  } cases[] = {
      {"[files]\nfcount=1\n", true},
      {"[Files]\nFCOUNT = 3\nF1=a|1|1|c\n", true},
      {"[files]\nfcount=0\n", true},
      {"[files]\nfcount=-1\n", false},
      {"[files]\nfcount=\n", false},
      {"[files]\nF1=a|1|1|c\n", false},
      {"[self]\nIAM=L|1|1\n", false},
      {"<html><h1>Maintenance</h1></html>", false},
      {"", false},
  };
  Launcher l;
  l.BaseDir = dir_.Path() + "\\";
  for (const Case& c : cases) {
    dir_.Write("updates.lst", c.text);
    EXPECT_EQ(IsUpdateList(l), c.isList) << c.text;
  }
  std::filesystem::remove(dir_.File("updates.lst"));
  EXPECT_FALSE(IsUpdateList(l));
}

}  // namespace
}  // namespace duskmere
