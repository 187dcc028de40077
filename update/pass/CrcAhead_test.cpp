// CRC texts read ahead on several threads arrive in list order, failures included.
#include "update/pass/CrcAhead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "platform/Error.h"
#include "platform/StorageKind.h"
#include "testing/HttpServer.h"
#include "testing/TempDir.h"
#include "testing/ZipBuilder.h"

namespace duskmere {
namespace {

using testing::TempDir;

TEST(CrcAheadTest, TextsArriveInListOrderWhateverTheReaders) {
  TempDir dir;
  std::vector<std::string> files;
  std::vector<std::string> expected;
  for (int i = 0; i < 60; ++i) {
    const std::string name = "f" + std::to_string(i);
    // Sizes that differ a lot, so the readers finish out of order.
    const std::string content =
        testing::PatternBytes(static_cast<std::size_t>((i * 7919) % 300000));
    if (i % 10 == 3) {
      files.push_back(dir.File("missing" + std::to_string(i)));
      expected.push_back("0");
    } else if (i % 10 == 7) {
      files.push_back("");
      expected.push_back("");
    } else {
      files.push_back(dir.Write(name, content));
      expected.push_back(testing::CrcOf(content));
    }
  }
  // A file that exists but cannot be read (the process's own memory at offset 0),
  // even by root.
  files.push_back("/proc/self/mem");
  for (unsigned threads : {0u, 1u, 3u, 8u}) {
    for (std::size_t window : {1u, 4u, 100u}) {
      SCOPED_TRACE(std::to_string(threads) + " readers, window " + std::to_string(window));
      CrcAhead ahead(files, threads, window);
      for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(ahead.Take(i), expected[i]) << i;
      // Its failure comes at its turn, not before.
      EXPECT_THROW(ahead.Take(expected.size()), Error);
    }
  }
}

TEST(CrcAheadTest, EndsWhileFilesAreLeftUntaken) {
  TempDir dir;
  std::vector<std::string> files;
  for (int i = 0; i < 40; ++i)
    files.push_back(dir.Write("f" + std::to_string(i), std::string(100000, 'x')));
  for (int taken : {0, 1, 20}) {
    CrcAhead ahead(files, 4, 8);
    for (int i = 0; i < taken; ++i) ahead.Take(static_cast<std::size_t>(i));
  }
}

TEST(CrcAheadTest, ReadersFitTheDisk) {
  TempDir dir;
  const unsigned n = CrcReaderCount(dir.Path());
  EXPECT_GE(n, 1u);
  EXPECT_LE(n, 16u);
  if (platform::OnRotatingDisk(dir.Path()).value_or(false)) {
    EXPECT_EQ(n, 1u);
  } else {
    EXPECT_EQ(n, std::clamp(platform::ProcessorCount(), 4u, 16u));
  }
  EXPECT_FALSE(platform::OnRotatingDisk(dir.File("not-there")).has_value());
}

}  // namespace
}  // namespace duskmere
