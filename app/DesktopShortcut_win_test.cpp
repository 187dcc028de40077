// The desktop shortcut on Windows: a real shell link saved in the desktop folder the
// shell reports (pointed at a temporary folder for the test) and read back through
// the shell link object.
#include <windows.h>
// After windows.h, which they need:

#include <gtest/gtest.h>

#include <filesystem>

#include "app/DesktopShortcut.h"
#include "core/IniFile.h"
#include "platform/DesktopFolder.h"
#include "platform/Platform.h"
#include "platform/Shortcut.h"
#include "testing/TempDir.h"

namespace duskmere {
namespace {

using testing::TempDir;

constexpr const wchar_t* kShellFolders =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";

// Sets the current user's desktop folder as the shell keeps it (Wine has no
// SHSetKnownFolderPath); nothing puts the old one back but a second call.
bool SetDesktop(const std::wstring& folder) {
  const auto bytes = static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t));
  return ::RegSetKeyValueW(HKEY_CURRENT_USER, kShellFolders, L"Desktop", REG_EXPAND_SZ,
                           folder.c_str(), bytes) == ERROR_SUCCESS;
}

// The user's desktop folder is this test's own while the fixture lives; test
// processes running at once take turns (the setting is one for the user).
class ShortcutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    turn_ = ::CreateMutexW(nullptr, FALSE, L"duskmere-desktop-folder-test");
    ASSERT_NE(turn_, nullptr);
    ASSERT_NE(::WaitForSingleObject(turn_, 60000), WAIT_TIMEOUT);
    wchar_t old[MAX_PATH] = {};
    DWORD size = sizeof old;
    ASSERT_EQ(
        ::RegGetValueW(HKEY_CURRENT_USER, kShellFolders, L"Desktop",
                       RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, old, &size),
        ERROR_SUCCESS);
    saved_ = old;
    ASSERT_TRUE(SetDesktop(std::filesystem::path(desk_.Path()).wstring()));
    ASSERT_EQ(platform::DesktopFolder(), desk_.Path());
    launcher_.BaseDir = client_.Path() + "\\";
    exe_ = client_.Write("DuskmereUpdater.exe", "MZ");
  }
  void TearDown() override {
    if (!saved_.empty()) SetDesktop(saved_);
    if (turn_) {
      ::ReleaseMutex(turn_);
      ::CloseHandle(turn_);
    }
  }

  void Config(const std::string& content) { client_.Write("updater.ini", content); }

  TempDir desk_;
  TempDir client_;
  Launcher launcher_;
  std::string exe_;
  std::wstring saved_;
  HANDLE turn_ = nullptr;
};

TEST_F(ShortcutTest, MakesARealLinkOnceAndDeletesTheKey) {
  Config(
      "[main]\r\nNewsUrl=n\r\nLinkName=Play Duskmere\r\nUpdatesUrl=u\r\n[edit]\r\nEXEPath=g\r\n");
  EXPECT_TRUE(MakeDesktopShortcut(launcher_, exe_));
  const std::string link = desk_.File("Play Duskmere.lnk");
  const auto read = platform::LoadShortcut(link);
  ASSERT_TRUE(read.has_value()) << link;
  EXPECT_EQ(read->Target, exe_);
  EXPECT_EQ(read->WorkingFolder, launcher_.BaseDir);  // with its trailing backslash
  EXPECT_EQ(read->Description, kShortcutComment);
  EXPECT_EQ(client_.Read("updater.ini"),
            "[main]\r\nNewsUrl=n\r\nUpdatesUrl=u\r\n[edit]\r\nEXEPath=g\r\n");
  // The second start has no LinkName: nothing is made.
  std::filesystem::remove(link);
  EXPECT_FALSE(MakeDesktopShortcut(launcher_, exe_));
  EXPECT_FALSE(desk_.Exists("Play Duskmere.lnk"));
}

TEST_F(ShortcutTest, ReplacesALinkOfTheSameName) {
  ASSERT_TRUE(platform::SaveShortcut(desk_.File("Duskmere.lnk"),
                                     {"", "C:\\elsewhere\\old.exe", "C:\\elsewhere\\", "old"}));
  ASSERT_EQ(platform::LoadShortcut(desk_.File("Duskmere.lnk"))->Description, "old");
  Config("[main]\r\nLinkName=Duskmere\r\n");
  EXPECT_TRUE(MakeDesktopShortcut(launcher_, exe_));
  const auto read = platform::LoadShortcut(desk_.File("Duskmere.lnk"));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->Target, exe_);
  EXPECT_EQ(read->WorkingFolder, launcher_.BaseDir);
  EXPECT_EQ(read->Description, kShortcutComment);
}

// A link that cannot be saved keeps its key: only a shortcut that is there ends
// the request, so nothing the operator asked for is lost.
TEST_F(ShortcutTest, ALinkThatCannotBeSavedKeepsItsKey) {
  for (const char* name : {"x<y", "x|y", "sub\\name"}) {
    SCOPED_TRACE(name);
    const std::string config = std::string("[main]\r\nLinkName=") + name + "\r\nNewsUrl=n\r\n";
    Config(config);
    EXPECT_FALSE(MakeDesktopShortcut(launcher_, exe_));
    EXPECT_EQ(client_.Read("updater.ini"), config);
  }
  EXPECT_TRUE(std::filesystem::is_empty(desk_.Path()));
  EXPECT_FALSE(
      platform::SaveShortcut(desk_.File("missing\\folder\\x.lnk"), {"", exe_, "C:\\", "d"}));
}

}  // namespace
}  // namespace duskmere
