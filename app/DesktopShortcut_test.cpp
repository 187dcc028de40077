#include "app/DesktopShortcut.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/Launcher.h"
#include "platform/Platform.h"
#include "platform/Shortcut.h"
#include "testing/FileRights.h"
#include "testing/ScopedEnv.h"
#include "testing/TempDir.h"

namespace duskmere {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

std::string CaseName(std::string n) {
  for (char& ch : n) {
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return n;
}

struct EntryCase {
  const char* name;
  const char* linkName;
  const char* executable;
  const char* folder;
  const char* expected;  // the lines after "[Desktop Entry]" and "Type=Application"
};

class DesktopEntryTest : public ::testing::TestWithParam<EntryCase> {};

TEST_P(DesktopEntryTest, EscapesEveryValue) {
  const EntryCase& c = GetParam();
  EXPECT_EQ(platform::DesktopEntryText(c.linkName, c.executable, c.folder, kShortcutComment),
            std::string("[Desktop Entry]\nType=Application\n") + c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Values, DesktopEntryTest,
    ::testing::Values(
        EntryCase{"plain", "Duskmere", "/opt/dm/updater", "/opt/dm",
                  "Name=Duskmere\nComment=Play Duskmere\nExec=\"/opt/dm/updater\"\nPath=/opt/dm\n"},
        EntryCase{"blanks", "Play Duskmere", "/opt/my game/up", "/opt/my game",
                  "Name=Play Duskmere\nComment=Play Duskmere\nExec=\"/opt/my game/up\"\n"
                  "Path=/opt/my game\n"},
        EntryCase{"quote", "D", "/o/a\"b", "/o",
                  "Name=D\nComment=Play Duskmere\nExec=\"/o/a\\\\\"b\"\nPath=/o\n"},
        EntryCase{"dollar and backtick", "D", "/o/$x`y", "/o",
                  "Name=D\nComment=Play Duskmere\nExec=\"/o/\\\\$x\\\\`y\"\nPath=/o\n"},
        EntryCase{"backslash", "D\\E", "/o/a\\b", "/o/c\\d",
                  "Name=D\\\\E\nComment=Play Duskmere\nExec=\"/o/a\\\\\\\\b\"\nPath=/o/c\\\\d\n"},
        EntryCase{"percent", "100%", "/o/100%", "/o",
                  "Name=100%\nComment=Play Duskmere\nExec=\"/o/100%%\"\nPath=/o\n"},
        EntryCase{"control characters", " lead\ttab", "/o/new\nline", "/o/a\rb",
                  "Name=\\slead\\ttab\nComment=Play Duskmere\nExec=\"/o/new\\nline\"\n"
                  "Path=/o/a\\rb\n"}),
    [](const auto& info) { return CaseName(info.param.name); });

// One start of the launcher in a client folder, with HOME and XDG_CONFIG_HOME
// pointed at temporary folders.
class ShortcutFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    env.Set("HOME", home.Path());
    env.Unset("XDG_CONFIG_HOME");
    env.Unset("XDG_DESKTOP_DIR");
    launcher.BaseDir = game.Path() + "\\";
  }

  std::string Desktop() const { return home.File("Desktop"); }
  std::string Entry(const std::string& name) const { return Desktop() + "/" + name + ".desktop"; }
  std::string Expected(const std::string& name) const {
    return "[Desktop Entry]\nType=Application\nName=" + name + "\nComment=Play Duskmere\nExec=\"" +
           exe + "\"\nPath=" + game.Path() + "\n";
  }

  TempDir home, game;
  ScopedEnv env;
  Launcher launcher;
  std::string exe = "/opt/duskmere/DuskmereUpdater";
};

const char kBefore[] = "[main]\r\nNewsUrl=http://news.invalid/\r\n";
const char kAfter[] =
    "UpdatesUrl=http://updates.invalid/\r\n\r\n[edit]\r\nEXEPath=system\\game.exe\r\n";

enum class DesktopPlace { Default, UserDirs, Missing, NoHome };

struct ShortcutCase {
  const char* name;
  const char* linkLine;  // the LinkName line between kBefore and kAfter, or nullptr
  DesktopPlace place;
  const char* entryName;  // the entry that is written, or nullptr for none
  bool keyDeleted;
};

class ShortcutTest : public ShortcutFixture, public ::testing::WithParamInterface<ShortcutCase> {};

TEST_P(ShortcutTest, MakesTheEntryOnceAndDeletesTheKey) {
  const ShortcutCase& c = GetParam();
  const std::string line = c.linkLine ? std::string(c.linkLine) + "\r\n" : "";
  const std::string before = std::string(kBefore) + line + kAfter;
  game.Write("updater.ini", before);
  std::string desktop = Desktop();
  switch (c.place) {
    case DesktopPlace::Default:
      std::filesystem::create_directory(desktop);
      break;
    case DesktopPlace::UserDirs:
      home.Write(".config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n");
      desktop = home.File("Bureau");
      std::filesystem::create_directory(desktop);
      break;
    case DesktopPlace::Missing:
      break;
    case DesktopPlace::NoHome:
      env.Unset("HOME");
      break;
  }

  EXPECT_EQ(MakeDesktopShortcut(launcher, exe), c.entryName != nullptr);

  EXPECT_EQ(game.Read("updater.ini"), c.keyDeleted ? std::string(kBefore) + kAfter : before);
  std::vector<std::string> made;
  for (const auto& root : {home.Path(), game.Path()}) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
      if (e.path().extension() == ".desktop") made.push_back(e.path().string());
    }
  }
  if (!c.entryName) {
    EXPECT_TRUE(made.empty()) << made.front();
    return;
  }
  ASSERT_EQ(made.size(), 1u);
  const std::string entry = desktop + "/" + c.entryName + ".desktop";
  EXPECT_EQ(made[0], entry);
  EXPECT_EQ(platform::ReadFile(entry), Expected(c.entryName));
  struct stat st {};
  ASSERT_EQ(::stat(entry.c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_IXUSR, 0u);

  // The next start finds no key and makes nothing, even with the entry gone.
  std::filesystem::remove(entry);
  EXPECT_FALSE(MakeDesktopShortcut(launcher, exe));
  EXPECT_FALSE(std::filesystem::exists(entry));
}

INSTANTIATE_TEST_SUITE_P(
    Starts, ShortcutTest,
    ::testing::Values(ShortcutCase{"first start", "LinkName=Duskmere", DesktopPlace::Default,
                                   "Duskmere", true},
                      ShortcutCase{"configured desktop", "LinkName=Duskmere",
                                   DesktopPlace::UserDirs, "Duskmere", true},
                      ShortcutCase{"blanks and letter case", "linkname =  Play Duskmere ",
                                   DesktopPlace::Default, "Play Duskmere", true},
                      ShortcutCase{"empty name keeps the key", "LinkName=", DesktopPlace::Default,
                                   nullptr, false},
                      ShortcutCase{"no key", nullptr, DesktopPlace::Default, nullptr, false},
                      ShortcutCase{"desktop folder missing", "LinkName=Duskmere",
                                   DesktopPlace::Missing, nullptr, false},
                      ShortcutCase{"no desktop determinable", "LinkName=Duskmere",
                                   DesktopPlace::NoHome, nullptr, false},
                      ShortcutCase{"slash leaves the desktop", "LinkName=../escape",
                                   DesktopPlace::Default, nullptr, false},
                      ShortcutCase{"backslash leaves the desktop", "LinkName=..\\escape",
                                   DesktopPlace::Default, nullptr, false}),
    [](const auto& info) { return CaseName(info.param.name); });

// A desktop folder that is not there yet (a first login's desktop makes it later)
// loses nothing: the key stays until a start finds the folder and makes the entry.
TEST_F(ShortcutFixture, AShortcutNotMadeIsTriedAgainAtTheNextStart) {
  game.Write("updater.ini", "[main]\nLinkName=Duskmere\n");
  EXPECT_FALSE(MakeDesktopShortcut(launcher, exe));
  EXPECT_EQ(game.Read("updater.ini"), "[main]\nLinkName=Duskmere\n");

  std::filesystem::create_directory(Desktop());
  EXPECT_TRUE(MakeDesktopShortcut(launcher, exe));
  EXPECT_EQ(platform::ReadFile(Entry("Duskmere")), Expected("Duskmere"));
  EXPECT_EQ(game.Read("updater.ini"), "[main]\n");
}

// The desktop the session names: an exported XDG_DESKTOP_DIR comes before the
// user-dirs file, which comes before ~/Desktop.
TEST_F(ShortcutFixture, TheDesktopIsTheOneTheSessionNames) {
  TempDir exported;
  home.Write(".config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n");
  std::filesystem::create_directory(home.File("Bureau"));
  std::filesystem::create_directory(Desktop());
  env.Set("XDG_DESKTOP_DIR", exported.Path());
  game.Write("updater.ini", "[main]\nLinkName=Duskmere\n");
  EXPECT_TRUE(MakeDesktopShortcut(launcher, exe));
  EXPECT_TRUE(std::filesystem::exists(exported.File("Duskmere.desktop")));

  env.Unset("XDG_DESKTOP_DIR");
  game.Write("updater.ini", "[main]\nLinkName=Duskmere\n");
  EXPECT_TRUE(MakeDesktopShortcut(launcher, exe));
  EXPECT_TRUE(std::filesystem::exists(home.File("Bureau/Duskmere.desktop")));
  EXPECT_FALSE(std::filesystem::exists(Entry("Duskmere")));
}

TEST_F(ShortcutFixture, ReplacesAnEntryOfTheSameName) {
  game.Write("updater.ini", "[main]\nLinkName=Duskmere\n");
  home.Write("Desktop/Duskmere.desktop", "[Desktop Entry]\nName=Old\nExec=/old\n");
  ::chmod(Entry("Duskmere").c_str(), 0644);
  EXPECT_TRUE(MakeDesktopShortcut(launcher, exe));
  EXPECT_EQ(home.Read("Desktop/Duskmere.desktop"), Expected("Duskmere"));
  struct stat st {};
  ASSERT_EQ(::stat(Entry("Duskmere").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(game.Read("updater.ini"), "[main]\n");
}

// A configuration the launcher may not rewrite: the shortcut is made, the key
// stays, and nothing is raised, so the window's creation goes on.
TEST_F(ShortcutFixture, AReadOnlyConfigurationKeepsTheKeyAndRaisesNothing) {
  const std::string before = "[main]\r\nLinkName=Duskmere\r\nNewsUrl=http://news.invalid/\r\n";
  game.Write("updater.ini", before);
  std::filesystem::create_directory(Desktop());
  ::chmod(game.File("updater.ini").c_str(), 0444);
  ::chmod(game.Path().c_str(), 0555);
  bool made = false;
  {
    testing::PermissionsHonoured asAPlayer;
    EXPECT_NO_THROW(made = MakeDesktopShortcut(launcher, exe));
  }
  ::chmod(game.Path().c_str(), 0755);
  EXPECT_TRUE(made);
  EXPECT_EQ(platform::ReadFile(Entry("Duskmere")), Expected("Duskmere"));
  EXPECT_EQ(game.Read("updater.ini"), before);
}

bool HaveTool(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// The entry is read and started by the desktop's own launcher code (GLib's, through
// gio): the program at an awkward path runs with the client folder as its directory.
TEST_F(ShortcutFixture, DesktopStartsTheLauncherInItsFolder) {
  ASSERT_TRUE(HaveTool("gio")) << "gio (libglib2.0-bin) is needed";
  ASSERT_TRUE(HaveTool("desktop-file-validate")) << "desktop-file-utils is needed";
  TempDir bin;
  for (const char* name :
       {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"}) {
    env.Set(name, bin.Path());  // where GLib may keep its own files while it starts the entry
  }
  const std::string marker = bin.File("marker");
  exe = bin.Write("odd $`\"\\ name/Duskmere Updater",
                  "#!/bin/sh\n{ pwd; echo \"$0\"; echo \"$#\"; } > '" + marker +
                      ".part'\n"
                      "mv '" +
                      marker + ".part' '" + marker + "'\n");
  ::chmod(exe.c_str(), 0755);
  std::filesystem::create_directory(Desktop());
  std::filesystem::create_directory(game.File("client dir"));
  launcher.BaseDir = game.File("client dir") + "\\";
  game.Write("client dir/updater.ini", "[main]\nLinkName=Duskmere\n");
  ASSERT_TRUE(MakeDesktopShortcut(launcher, exe));

  const std::string entry = Entry("Duskmere");
  EXPECT_EQ(std::system(("desktop-file-validate '" + entry + "'").c_str()), 0);
  ASSERT_EQ(std::system(("gio launch '" + entry + "'").c_str()), 0);
  for (int i = 0; i < 200 && !std::filesystem::exists(marker); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(bin.Read("marker"), game.File("client dir") + "\n" + exe + "\n0\n");
}

}  // namespace
}  // namespace duskmere
