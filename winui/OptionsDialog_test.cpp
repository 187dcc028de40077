#include "winui/OptionsDialog.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "testing/TempDir.h"

namespace duskmere::winui {
namespace {

using duskmere::testing::TempDir;

constexpr UINT kStepMessage = WM_APP + 7;

// A stand-in main window that plays the user: each step runs from whatever message
// loop is running (the dialog's, a message box's), one at a time, and the next step
// is posted before a step runs, so the step after one that opens a modal box runs
// inside that box's loop.
class User {
 public:
  User() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = Proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"DuskmereTestOwner";
    RegisterClassW(&wc);
    owner_ = CreateWindowExW(0, wc.lpszClassName, L"owner", WS_OVERLAPPEDWINDOW, 10, 10, 300, 200,
                             nullptr, nullptr, wc.hInstance, nullptr);
    SetWindowLongPtrW(owner_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  }
  ~User() { DestroyWindow(owner_); }

  HWND Owner() const { return owner_; }
  void Then(std::function<void()> step) {
    steps_.push_back(std::move(step));
    if (steps_.size() == 1) PostMessageW(owner_, kStepMessage, 0, 0);
  }
  // Runs what is left of the steps (after the dialog has ended).
  void Finish() {
    MSG msg;
    while (!steps_.empty() && GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  }
  bool Done() const { return steps_.empty(); }

 private:
  static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* self = reinterpret_cast<User*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (message == kStepMessage && self && !self->steps_.empty()) {
      std::function<void()> step = std::move(self->steps_.front());
      self->steps_.pop_front();
      if (!self->steps_.empty()) PostMessageW(window, kStepMessage, 0, 0);
      step();
      return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
  }

  HWND owner_ = nullptr;
  std::deque<std::function<void()>> steps_;
};

// The thread's visible dialog-class window with this title, or null.
HWND FindBox(const wchar_t* title) {
  struct Search {
    const wchar_t* title;
    HWND found = nullptr;
  } search{title};
  EnumThreadWindows(
      GetCurrentThreadId(),
      [](HWND window, LPARAM p) -> BOOL {
        auto* s = reinterpret_cast<Search*>(p);
        wchar_t cls[32] = {};
        wchar_t text[64] = {};
        GetClassNameW(window, cls, 32);
        GetWindowTextW(window, text, 64);
        if (std::wstring(cls) == L"#32770" && std::wstring(text) == s->title) {
          s->found = window;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

HWND Dialog() {
  return FindBox(kOptionsDialogTitle);
}

// The text of the thread's message box, closed with its OK button.
std::wstring CloseMessageBox() {
  HWND box = FindBox(L"DuskmereUpdater");
  if (!box) return L"(no message box)";
  wchar_t text[512] = {};
  GetDlgItemTextW(box, 0xFFFF, text, 512);
  SendMessageW(box, WM_COMMAND, IDOK, 0);
  return text;
}

// What the user would pick with the mouse: the list's item, its change reported.
void Pick(int list, int item) {
  HWND control = GetDlgItem(Dialog(), list);
  SendMessageW(control, CB_SETCURSEL, static_cast<WPARAM>(item), 0);
  SendMessageW(Dialog(), WM_COMMAND, MAKEWPARAM(list, CBN_SELCHANGE),
               reinterpret_cast<LPARAM>(control));
}

void Click(int control) {
  SendMessageW(GetDlgItem(Dialog(), control), BM_CLICK, 0, 0);
}

int Selected(int list) {
  return static_cast<int>(SendDlgItemMessageW(Dialog(), list, CB_GETCURSEL, 0, 0));
}

bool Checked(int box) {
  return IsDlgButtonChecked(Dialog(), box) == BST_CHECKED;
}

// The dialog's six controls as a line: lists by item (-1: none), boxes 0 or 1.
std::string Shown() {
  return std::to_string(Selected(kResolutionList)) + " " + std::to_string(Selected(kColourList)) +
         " " + std::to_string(Selected(kRefreshList)) + " " +
         std::to_string(Checked(kLowDetailBox)) + " " + std::to_string(Checked(kFullScreenBox)) +
         " " + std::to_string(Selected(kLootList));
}

const char kFullFile[] =
    "[Video]\r\nGamePlayViewportX=1024\r\nGamePlayViewportY=768\r\nColorBits=16\r\n"
    "RefreshRate=85\r\nIsKeepMinFrameRate=false\r\nStartupFullScreen=true\r\n"
    "[Game]\r\nPartyLooting=4\r\n";

TEST(OptionsDialogTest, ApplyWritesWhatTheChoicesAskAndLeavesTheRest) {
  TempDir game;
  game.Write("system/option.ini", std::string("; kept\r\n") + kFullFile + "Other=1\r\n");
  User user;
  OptionsDialog dialog(game.Path());
  dialog.Load(user.Owner());
  std::string shown;
  bool ownerEnabled = true;
  user.Then([&] {
    shown = Shown();
    ownerEnabled = IsWindowEnabled(user.Owner());
    Pick(kResolutionList, 0);
    Click(kLowDetailBox);
    Pick(kLootList, 1);
    Click(kApplyButton);
  });
  EXPECT_TRUE(dialog.Show(user.Owner()));
  EXPECT_TRUE(user.Done());
  EXPECT_EQ(shown, "2 1 2 0 1 4");
  EXPECT_FALSE(ownerEnabled);
  EXPECT_TRUE(IsWindowEnabled(user.Owner()));
  EXPECT_EQ(Dialog(), nullptr);
  // The very bytes the Qt dialog writes for the same choices over the same file.
  EXPECT_EQ(game.Read("system/option.ini"),
            "; kept\r\n[Video]\r\nGamePlayViewportX=640\r\nGamePlayViewportY=480\r\n"
            "ColorBits=16\r\nRefreshRate=85\r\nIsKeepMinFrameRate=true\r\n"
            "StartupFullScreen=true\r\n[Game]\r\nPartyLooting=1\r\nOther=1\r\n");
}

TEST(OptionsDialogTest, WithoutAFileTheListsAreEmptyAndCancelWritesNothing) {
  TempDir game;
  game.Write("system/readme.txt", "");
  User user;
  OptionsDialog dialog(game.Path());
  dialog.Load(user.Owner());
  std::string first, second;
  user.Then([&] {
    first = Shown();
    Pick(kResolutionList, 4);
    Click(kFullScreenBox);
    Click(kCancelButton);
  });
  EXPECT_FALSE(dialog.Show(user.Owner()));
  EXPECT_TRUE(user.Done());
  EXPECT_EQ(first, "-1 -1 -1 1 0 0");
  EXPECT_FALSE(game.Exists("system/option.ini"));
  EXPECT_TRUE(IsWindowEnabled(user.Owner()));

  // Opened again: what the user set is still there (nothing was read again), and
  // an Apply now writes it; the lists without a selection leave their keys out.
  game.Write("system/option.ini", "[Video]\r\nColorBits=32\r\n");
  user.Then([&] {
    second = Shown();
    Click(kApplyButton);
  });
  EXPECT_TRUE(dialog.Show(user.Owner()));
  EXPECT_EQ(second, "4 -1 -1 1 1 0");
  EXPECT_EQ(game.Read("system/option.ini"),
            "[Video]\r\nColorBits=32\r\nGamePlayViewportX=1280\r\nGamePlayViewportY=1024\r\n"
            "IsKeepMinFrameRate=true\r\nStartupFullScreen=true\r\n[Game]\r\nPartyLooting=0\r\n");

  // Escape (the dialog manager's cancel, as Alt+F4 is) leaves like Cancel.
  game.Write("system/option.ini", "x");
  user.Then([&] {
    Pick(kColourList, 1);
    SendMessageW(Dialog(), WM_CLOSE, 0, 0);
  });
  EXPECT_FALSE(dialog.Show(user.Owner()));
  EXPECT_EQ(game.Read("system/option.ini"), "x");
  EXPECT_EQ(dialog.Selections().Colour, 1);
}

TEST(OptionsDialogTest, FailuresAreShownAndTheDialogGoesOn) {
  TempDir game;
  game.Write("system/option.ini",
             "[Video]\nColorBits=32\nIsKeepMinFrameRate=yes\nStartupFullScreen=true\n"
             "[Game]\nPartyLooting=2\n");
  User user;
  std::wstring loadError, saveError;
  std::string shown;
  bool stillOpen = false;
  OptionsDialog dialog(game.Path());
  user.Then([&] { loadError = CloseMessageBox(); });
  dialog.Load(user.Owner());
  user.Finish();
  EXPECT_EQ(loadError, L"'yes' is not a valid boolean value.");

  // The option file cannot be written (its folder is gone): the error is shown over
  // the dialog, which stays until Cancel.
  TempDir gone;
  OptionsDialog unwritable(gone.File("missing"));
  user.Then([&] {
    Pick(kResolutionList, 1);
    Click(kApplyButton);
  });
  user.Then([&] { saveError = CloseMessageBox(); });
  user.Then([&] {
    stillOpen = Dialog() != nullptr && !IsWindowEnabled(user.Owner());
    Click(kCancelButton);
  });
  EXPECT_FALSE(unwritable.Show(user.Owner()));
  EXPECT_TRUE(user.Done());
  EXPECT_EQ(saveError.rfind(L"Unable to write to ", 0), 0u)
      << std::string(saveError.begin(), saveError.end());
  EXPECT_TRUE(stillOpen);

  // What was read before the bad key is shown; the later keys keep the initial state.
  user.Then([&] {
    shown = Shown();
    Click(kCancelButton);
  });
  dialog.Show(user.Owner());
  EXPECT_EQ(shown, "-1 0 -1 0 0 -1");
}

TEST(OptionsDialogTest, TheWindowIsTheSkinsOutlineAtTheScreensScale) {
  TempDir game;
  User user;
  HDC screen = GetDC(nullptr);
  const int dpi = std::max(96, GetDeviceCaps(screen, LOGPIXELSX));
  ReleaseDC(nullptr, screen);
  RECT client{};
  bool keyOut = true, bodyIn = false, captionsInside = false;
  HWND parentOfButton = nullptr;
  RECT at144{}, loot144{}, whole144{}, box96{}, box144{};
  bool keyOut144 = true;
  user.Then([&] {
    HWND d = Dialog();
    GetClientRect(d, &client);
    HRGN region = CreateRectRgn(0, 0, 0, 0);
    if (GetWindowRgn(d, region) != ERROR) {
      keyOut = PtInRegion(region, 0, 0);
      bodyIn = PtInRegion(region, client.right / 2, client.bottom / 2);
      GetRgnBox(region, &box96);
    }
    DeleteObject(region);
    // Every caption ends left of its list, inside the dialog: the three on one line
    // (x = 81), the loot caption before its wider list.
    RECT whole{};
    GetWindowRect(d, &whole);
    captionsInside = true;
    for (const auto& [caption, list, right] :
         {std::tuple{kResolutionLabel, kResolutionList, 81},
          std::tuple{kColourLabel, kColourList, 81}, std::tuple{kRefreshLabel, kRefreshList, 81},
          std::tuple{kLootLabel, kLootList, 49}}) {
      RECT c{}, l{};
      GetWindowRect(GetDlgItem(d, caption), &c);
      GetWindowRect(GetDlgItem(d, list), &l);
      captionsInside = captionsInside && c.right <= l.left && c.left >= whole.left &&
                       c.right - whole.left == MulDiv(right, dpi, 96) &&
                       (GetWindowLongPtrW(GetDlgItem(d, caption), GWL_STYLE) & WS_VISIBLE) != 0;
    }
    parentOfButton = GetParent(GetDlgItem(d, kApplyButton));
    // Moved to a screen of 144 DPI: everything half as large again, outline too.
    RECT suggested{100, 50, 400, 425};
    SendMessageW(d, 0x02E0 /* WM_DPICHANGED */, MAKEWPARAM(144, 144),
                 reinterpret_cast<LPARAM>(&suggested));
    GetClientRect(d, &at144);
    GetWindowRect(GetDlgItem(d, kLootList), &loot144);
    GetWindowRect(d, &whole144);
    HRGN scaled = CreateRectRgn(0, 0, 0, 0);
    if (GetWindowRgn(d, scaled) != ERROR) {
      keyOut144 = PtInRegion(scaled, 1, 1);
      GetRgnBox(scaled, &box144);
    }
    DeleteObject(scaled);
    Click(kCancelButton);
  });
  EXPECT_FALSE(ShowOptionsDialog(user.Owner(), game.Path()));
  EXPECT_EQ(client.right, MulDiv(200, dpi, 96));
  EXPECT_EQ(client.bottom, MulDiv(250, dpi, 96));
  EXPECT_FALSE(keyOut);
  EXPECT_TRUE(bodyIn);
  EXPECT_TRUE(captionsInside);
  EXPECT_NE(parentOfButton, nullptr);
  EXPECT_EQ(at144.right, 300);
  EXPECT_EQ(at144.bottom, 375);
  EXPECT_EQ(whole144.left, 100);
  EXPECT_EQ(whole144.top, 50);
  EXPECT_EQ(loot144.left - whole144.left, 84);  // 56 at 96 DPI
  EXPECT_EQ(loot144.top - whole144.top, 240);   // 160
  EXPECT_FALSE(keyOut144);
  // The outline's edges at 96 DPI, scaled up by half and rounded up.
  EXPECT_GT(box96.right, 150);
  EXPECT_EQ(box144.right, (box96.right * 3 + 1) / 2);
  EXPECT_EQ(box144.bottom, (box96.bottom * 3 + 1) / 2);
}

}  // namespace
}  // namespace duskmere::winui
