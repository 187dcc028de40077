#include "winui/ImageButton.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace duskmere::winui {
namespace {

class ImageButtonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    parent = ::CreateWindowExW(WS_EX_TOOLWINDOW, L"STATIC", L"button test", WS_POPUP, 0, 0, 200,
                               100, nullptr, nullptr, ::GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(parent, nullptr);
    button.Create(parent, {20, 10, 120, 37});
    button.OnClick = [this] { ++clicks; };
  }
  void TearDown() override { ::DestroyWindow(parent); }

  // A mouse message to the button at (x, y) of its own coordinates; the picture then.
  int Send(UINT message, int x, int y) {
    ::SendMessageW(button.Handle(), message, message == WM_LBUTTONDOWN ? MK_LBUTTON : 0,
                   MAKELPARAM(x, y));
    return button.Shown();
  }

  HWND parent = nullptr;
  ImageButton button;
  int clicks = 0;
};

// Pictures: 0 normal, 1 hover, 2 pressed.
TEST_F(ImageButtonTest, PressMoveOffAndBackThenReleaseClicksOnce) {
  EXPECT_EQ(button.Shown(), 0);
  EXPECT_EQ(Send(WM_MOUSEMOVE, 5, 5), 1);
  EXPECT_TRUE(button.MouseInside());
  EXPECT_EQ(Send(WM_LBUTTONDOWN, 5, 5), 2);
  EXPECT_TRUE(button.Pressed());
  EXPECT_EQ(Send(WM_MOUSEMOVE, 150, 5), 0);  // held by the press, the pointer leaves
  EXPECT_FALSE(button.MouseInside());
  EXPECT_EQ(Send(WM_MOUSEMOVE, 6, 6), 2);
  EXPECT_EQ(Send(WM_LBUTTONUP, 6, 6), 1);
  EXPECT_FALSE(button.Pressed());
  EXPECT_EQ(clicks, 1);
}

TEST_F(ImageButtonTest, AReleaseAwayOrAnotherButtonClicksNothing) {
  Send(WM_MOUSEMOVE, 5, 5);
  Send(WM_LBUTTONDOWN, 5, 5);
  EXPECT_EQ(Send(WM_LBUTTONUP, 300, 5), 0);
  EXPECT_FALSE(button.Pressed());
  EXPECT_FALSE(button.MouseInside());
  for (const UINT message : {WM_RBUTTONDOWN, WM_RBUTTONUP, WM_MBUTTONDOWN, WM_MBUTTONUP}) {
    Send(WM_MOUSEMOVE, 5, 5);
    EXPECT_EQ(Send(message, 5, 5), 1) << message;
  }
  EXPECT_EQ(clicks, 0);
  // A release that was never pressed on the button clicks nothing either.
  EXPECT_EQ(Send(WM_LBUTTONUP, 5, 5), 1);
  EXPECT_EQ(clicks, 0);
}

TEST_F(ImageButtonTest, AClickThatDestroysTheWindowEndsThere) {
  button.OnClick = [this] {
    ++clicks;
    ::DestroyWindow(parent);
  };
  Send(WM_MOUSEMOVE, 5, 5);
  Send(WM_LBUTTONDOWN, 5, 5);
  Send(WM_LBUTTONUP, 5, 5);
  EXPECT_EQ(clicks, 1);
  EXPECT_FALSE(::IsWindow(parent));
}

TEST_F(ImageButtonTest, AHiddenButtonComesBackNormal) {
  Send(WM_MOUSEMOVE, 5, 5);
  button.SetVisible(false);
  EXPECT_FALSE(button.Visible());
  button.SetVisible(true);
  EXPECT_TRUE(button.Visible());
  EXPECT_EQ(button.Shown(), 0);
  EXPECT_FALSE(button.MouseInside());
}

}  // namespace
}  // namespace duskmere::winui
