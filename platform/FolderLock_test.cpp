#include "platform/FolderLock.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#ifndef _WIN32
#include "testing/Subprocess.h"
#endif
#include "testing/TempDir.h"

namespace duskmere::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(FolderLockTest, OneHolderAtATimeAndTheFileGoesWithTheLock) {
  TempDir dir;
  const std::string path = dir.File("updater.lock");
  {
    FolderLock first;
    ASSERT_EQ(first.TryLock(path), LockResult::Held);
    EXPECT_TRUE(first.Held());
    EXPECT_TRUE(fs::exists(path));
    FolderLock second;
    EXPECT_EQ(second.TryLock(path), LockResult::HeldByOther);
    EXPECT_FALSE(second.Held());
#ifndef _WIN32
    // Another process is refused as well.
    const testing::ProgramResult flock =
        testing::RunAndWait({"flock", "--nonblock", "--conflict-exit-code", "9", path, "true"});
    EXPECT_EQ(flock.ExitCode, 9) << flock.Output;
#endif
  }
  EXPECT_FALSE(fs::exists(path));
  FolderLock again;
  EXPECT_EQ(again.TryLock(path), LockResult::Held);
}

#ifndef _WIN32  // a process of its own to kill, and symbolic links, are Linux's here
TEST(FolderLockTest, ALockLeftByAKilledProcessIsFreeAgain) {
  TempDir dir;
  const std::string path = dir.File("updater.lock");
  // A process that holds the lock until it is killed; then the system lets go.
  testing::Subprocess holder(
      {"sh", "-c", "exec 9>\"$0\" && flock 9 && echo locked && exec sleep 300", path});
  ASSERT_EQ(holder.ReadLine(), "locked");
  FolderLock during;
  EXPECT_EQ(during.TryLock(path), LockResult::HeldByOther);
  holder.Signal(SIGKILL);
  holder.Wait();
  EXPECT_TRUE(fs::exists(path));  // the file stays; the lock on it does not
  FolderLock after;
  EXPECT_EQ(after.TryLock(path), LockResult::Held);
}
#endif

#ifndef _WIN32  // a process of its own to kill, and symbolic links, are Linux's here
// The lock file is never made through a link: a planted one is refused, and
// nothing appears where it points.
TEST(FolderLockTest, ALinkInPlaceOfTheLockFileIsNotFollowed) {
  TempDir dir;
  TempDir outside;
  const std::string path = dir.File("updater.lock");
  fs::create_symlink(outside.File("planted"), path);
  FolderLock lock;
  int error = 0;
  EXPECT_EQ(lock.TryLock(path, &error), LockResult::Unavailable);
  EXPECT_NE(error, 0);
  EXPECT_FALSE(fs::exists(outside.File("planted")));
  EXPECT_TRUE(fs::is_symlink(path));
}
#endif

}  // namespace
}  // namespace duskmere::platform
