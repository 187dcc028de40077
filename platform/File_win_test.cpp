// Replacing a file that another program holds open, on Windows under Wine: the
// rename waits out a short hold (a virus scanner, an editor), a hold that lasts is
// reported with both files left as they were, and a replacement that may rewrite a
// busy file in place (the hosts file) does so.
#include <windows.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/File.h"
#include "platform/Platform.h"
#include "platform/Win32.h"
#include "testing/TempDir.h"

namespace duskmere::platform {
namespace {

using duskmere::testing::TempDir;

// The file at path opened as another program holds it: others may read and write
// it, but not delete or rename over it. Closed when it goes, or by Release.
class Hold {
 public:
  explicit Hold(const std::string& path)
      : handle_(::CreateFileW(win::WidePath(path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~Hold() { Release(); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  bool Held() const { return handle_ != INVALID_HANDLE_VALUE; }
  void Release() {
    if (Held()) ::CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE handle_;
};

int FilesIn(const std::string& folder) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) (void)entry, ++n;
  return n;
}

// A new copy of a file beside it, and the file held open by another program.
class MoveFileOverWinTest : public ::testing::Test {
 protected:
  TempDir dir_;
  const std::string target_ = dir_.Write("Engine.dll", "old");
  const std::string source_ = dir_.Write("Engine.dll.new", "new");
  Hold hold_{target_};
};

TEST_F(MoveFileOverWinTest, AShortHoldOnTheTargetIsWaitedOut) {
  ASSERT_TRUE(hold_.Held());
  // The hold ends a quarter of a second after the rename was first refused.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    hold_.Release();
  });
  const int e = TryMoveFileOver(source_, target_);
  release.join();
  EXPECT_EQ(e, 0) << SystemErrorText(e);
  EXPECT_EQ(dir_.Read("Engine.dll"), "new");
  EXPECT_FALSE(dir_.Exists("Engine.dll.new"));
}

TEST_F(MoveFileOverWinTest, AHoldThatLastsFailsAndLeavesBothFiles) {
  ASSERT_TRUE(hold_.Held());
  EXPECT_EQ(TryMoveFileOver(source_, target_), EBUSY);
  hold_.Release();
  EXPECT_EQ(dir_.Read("Engine.dll"), "old");
  EXPECT_EQ(dir_.Read("Engine.dll.new"), "new");
}

// The hosts rewrite asks for RewriteInPlace: a hosts file held open for good gets
// its new content in place, shorter or longer, and no temporary file stays.
TEST(ReplaceFileContentWinTest, AHeldFileIsRewrittenInPlaceOnlyWhenAsked) {
  TempDir dir;
  const std::string hosts = dir.Write("hosts", "127.0.0.1 localhost\r\n");
  Hold hold(hosts);
  ASSERT_TRUE(hold.Held());
  EXPECT_EQ(TryReplaceFileContent(hosts, "refused"), EBUSY);
  EXPECT_EQ(dir.Read("hosts"), "127.0.0.1 localhost\r\n");
  for (const std::string& content : {std::string("short"), std::string(100000, 'x')}) {
    EXPECT_EQ(TryReplaceFileContent(hosts, content, BusyFile::RewriteInPlace), 0);
    EXPECT_TRUE(dir.Read("hosts") == content) << content.size() << " bytes were not written whole";
  }
  EXPECT_EQ(FilesIn(dir.Path()), 1) << "a temporary file was left beside the held file";
}

}  // namespace
}  // namespace duskmere::platform
