// The start-up queue cache: a hit gives what a fresh pass over the list gives; a
// cache of another list, mode or damaged in any way is never used, and is made again.
#include "update/list/QueueCache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "core/IniFile.h"
#include "testing/TempDir.h"
#include "update/list/Crc.h"
#include "update/list/UpdateList.h"

namespace duskmere {
namespace {

using testing::TempDir;

ListKey KeyOf(const std::string& bytes) {
  return {bytes.size(), CrcUpdate(0xFFFFFFFFu, bytes.data(), bytes.size()) ^ 0xFFFFFFFFu};
}

// Records of both groups, and one too long to read, which is passed over.
std::string ListText(const std::string& stem) {
  std::string text = "[files]\r\nfcount=6\r\n";
  text += "F1=system\\" + stem + "1.dat|891568578|120|c\r\n";
  text += "F2=data\\" + stem + "2.dat|891568579|121|n\r\n";
  text += "F3=" + std::string(3000, 'x') + "|1|1|c\r\n";
  text += "F4=system\\" + stem + "4.dat|891568580|122|c\r\n";
  text += "F5=data\\" + stem + "5.dat|891568581|123|n\r\n";
  return text + "[misc]\r\nModifyHost=0\r\n";
}

class QueueCacheTest : public ::testing::Test {
 protected:
  QueueCacheTest() { l.BaseDir = dir.Path() + "\\"; }

  // What QueueRecords gives for list in mode, without any cache.
  CachedQueue Fresh(const std::string& list, int mode) {
    dir.Write("updates.lst", list);
    Launcher fresh;
    fresh.BaseDir = l.BaseDir;
    QueueRecords(fresh, mode);
    return {fresh.PendingList, fresh.PassedOver, IniFile(dir.File("updates.lst")).SectionNames()};
  }

  CachedQueue Kept(const std::string& list, int mode) {
    dir.Write("updates.lst", list);
    l.PendingList.clear();
    l.PassedOver.clear();
    l.ListSections.reset();
    QueueKeptRecords(l, KeyOf(list), mode);
    return {l.PendingList, l.PassedOver, l.ListSections.value_or(std::vector<std::string>{"?"})};
  }

  std::string Cache() { return dir.Read(kQueueCacheName); }

  TempDir dir;
  Launcher l;
};

void ExpectSame(const CachedQueue& a, const CachedQueue& b, const std::string& name) {
  EXPECT_EQ(a.Pending, b.Pending) << name;
  EXPECT_EQ(a.Sections, b.Sections) << name;
  ASSERT_EQ(a.PassedOver.size(), b.PassedOver.size()) << name;
  for (std::size_t i = 0; i < a.PassedOver.size(); ++i) {
    EXPECT_EQ(a.PassedOver[i].Name, b.PassedOver[i].Name) << name;
    EXPECT_EQ(a.PassedOver[i].Reason, b.PassedOver[i].Reason) << name;
  }
}

TEST(ListMayHoldSectionTest, OnlyKnownSectionsRuleOneOut) {
  Launcher l;
  EXPECT_TRUE(ListMayHoldSection(l, "chunks"));  // nothing known: the list is searched
  l.ListSections = std::vector<std::string>{};
  EXPECT_FALSE(ListMayHoldSection(l, "chunks"));
  l.ListSections = std::vector<std::string>{"files", "Chunks"};
  EXPECT_TRUE(ListMayHoldSection(l, "chunks"));
  EXPECT_FALSE(ListMayHoldSection(l, "chunk"));
}

TEST_F(QueueCacheTest, AHitGivesWhatAFreshPassGives) {
  const std::string list = ListText("f");
  for (int mode : {kStartupMode, kFullCheckMode}) {
    CachedQueue fresh = Fresh(list, mode);
    ASSERT_EQ(fresh.Pending.size(), 2u);
    ASSERT_EQ(fresh.PassedOver.size(), 1u);
    ASSERT_EQ(fresh.Sections, (std::vector<std::string>{"files", "misc"}));
    ExpectSame(Kept(list, mode), fresh, "the first, which writes the cache");
    const std::optional<CachedQueue> held = ReadQueueCache(l, KeyOf(list), mode);
    ASSERT_TRUE(held);
    ExpectSame(*held, fresh, "the cache");
    // The hit is the cache's: a list the caller vouches for is not read again.
    dir.Write("updates.lst", "[files]\r\nfcount=1\r\n");
    l.PendingList = {"before"};
    l.PassedOver.clear();
    l.ListSections.reset();
    QueueKeptRecords(l, KeyOf(list), mode);
    fresh.Pending.insert(fresh.Pending.begin(), "before");
    ExpectSame({l.PendingList, l.PassedOver, l.ListSections.value_or(std::vector<std::string>{})},
               fresh, "appended after what is queued");
    EXPECT_TRUE(ListMayHoldSection(l, "MISC"));
    EXPECT_FALSE(ListMayHoldSection(l, "chunks"));
  }
}

TEST_F(QueueCacheTest, ACacheOfAnythingElseOrDamagedIsIgnoredAndMadeAgain) {
  const std::string list = ListText("f");
  // The same size, other bytes: only the CRC tells them apart.
  const std::string other = ListText("g");
  ASSERT_EQ(list.size(), other.size());
  struct Case {
    const char* Name;
    std::function<void()> Spoil;  // after a cache of list in the start-up mode was made
    std::string Now;              // the list of this launch
    int Mode;
  };
  const std::vector<Case> cases = {
      {"the list changed by one byte", [] {}, other, kStartupMode},
      {"a list one byte shorter", [] {}, list.substr(0, list.size() - 1), kStartupMode},
      {"the other mode", [] {}, list, kFullCheckMode},
      {"cut short", [&] { dir.Write(kQueueCacheName, Cache().substr(0, Cache().size() - 1)); },
       list, kStartupMode},
      {"a byte of a record changed",
       [&] {
         std::string c = Cache();
         c[c.size() - 10] ^= 1;
         dir.Write(kQueueCacheName, c);
       },
       list, kStartupMode},
      {"a count in the head changed",
       [&] {
         std::string c = Cache();
         const std::size_t at = c.find(" 2 1 2 ");
         ASSERT_NE(at, std::string::npos);
         c[at + 1] = '1';
         dir.Write(kQueueCacheName, c);
       },
       list, kStartupMode},
      {"a record more at the end", [&] { dir.Write(kQueueCacheName, Cache() + "3:abc\n"); }, list,
       kStartupMode},
      {"empty", [&] { dir.Write(kQueueCacheName, ""); }, list, kStartupMode},
      {"a folder in its place",
       [&] {
         std::filesystem::remove(dir.File(kQueueCacheName));
         std::filesystem::create_directory(dir.File(kQueueCacheName));
       },
       list, kStartupMode},
      {"the cache of another list",
       [&] { WriteQueueCache(l, KeyOf(other), kStartupMode, Fresh(other, kStartupMode)); }, list,
       kStartupMode},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(dir.File(kQueueCacheName));
    Kept(list, kStartupMode);
    ASSERT_TRUE(ReadQueueCache(l, KeyOf(list), kStartupMode)) << c.Name;
    c.Spoil();
    EXPECT_FALSE(ReadQueueCache(l, KeyOf(c.Now), c.Mode)) << c.Name;
    const CachedQueue fresh = Fresh(c.Now, c.Mode);
    ExpectSame(Kept(c.Now, c.Mode), fresh, c.Name);
    if (std::filesystem::is_directory(dir.File(kQueueCacheName))) continue;  // cannot be made
    const std::optional<CachedQueue> remade = ReadQueueCache(l, KeyOf(c.Now), c.Mode);
    ASSERT_TRUE(remade) << c.Name;
    ExpectSame(*remade, fresh, c.Name);
  }
}

}  // namespace
}  // namespace duskmere
