/*
 * Checks the shaping and the dragging on real windows of the system's STATIC class. One test
 * shapes a window, reads the region back from it and compares that with rectangles computed from
 * the same skin. The other passes messages straight to DragByMouse, with no message loop, and
 * reads the window's place after the moves.
 */
#include "winui/ShapeWindow.h"

#include <gtest/gtest.h>

#include <vector>

#include "ui/SkinShape.h"
#include "winui/Skin.h"

namespace duskmere::winui {
namespace {

HINSTANCE Module() {
  return ::GetModuleHandleW(nullptr);
}

// A popup window of the test's own, destroyed with the test.
struct TestWindow {
  HWND window = nullptr;
  TestWindow(int x, int y, int width, int height) {
    // Without WS_VISIBLE the window stays hidden, yet it still has a place and can be moved and
    // shaped.
    window = ::CreateWindowExW(WS_EX_TOOLWINDOW, L"STATIC", L"winui test", WS_POPUP, x, y, width,
                               height, nullptr, nullptr, Module(), nullptr);
  }
  ~TestWindow() { ::DestroyWindow(window); }
  RECT Place() const {
    RECT r;
    ::GetWindowRect(window, &r);
    return r;
  }
};

// GetWindowRgn copies into a region that must already exist, hence the empty one made first. A
// window without a region gives an empty list, just as an empty region does.
std::vector<SkinRect> WindowRegion(HWND window) {
  RegionOwner region(::CreateRectRgn(0, 0, 0, 0));
  if (::GetWindowRgn(window, region.get()) == ERROR) return {};
  return RegionRects(region.get());
}

TEST(ShapeWindowWin, TheWindowTakesTheOutlineAtItsResolution) {
  const SkinImage skin = SkinImage::FromResource(Module(), L"SKIN_DIALOG");
  for (const int dpi : {96, 120, 144}) {
    SCOPED_TRACE(dpi);
    TestWindow shown(0, 0, ScaleSkin(skin.Width(), dpi), ScaleSkin(skin.Height(), dpi));
    ASSERT_NE(shown.window, nullptr);
    ShapeWindow(shown.window, skin, dpi);
    EXPECT_EQ(WindowRegion(shown.window), ScaleSkinRects(SkinRects(skin.Pixels()), dpi));
  }
  // One colour: a window with an empty region, neither seen nor hit.
  const SkinImage plain(4, 3, std::vector<std::uint32_t>(12, 0x123456));
  TestWindow none(0, 0, 4, 3);
  ShapeWindow(none.window, plain, 96);
  RegionOwner region(::CreateRectRgn(0, 0, 0, 0));
  // Asked directly, because WindowRegion cannot tell an empty region from none.
  EXPECT_EQ(::GetWindowRgn(none.window, region.get()), NULLREGION);
}

TEST(DragByMouseWin, EveryButtonDragsByThePointersOffset) {
  for (const auto& [down, up] : {std::pair{WM_LBUTTONDOWN, WM_LBUTTONUP},
                                 {WM_RBUTTONDOWN, WM_RBUTTONUP},
                                 {WM_MBUTTONDOWN, WM_MBUTTONUP}}) {
    SCOPED_TRACE(down);
    TestWindow w(200, 150, 100, 80);
    DragMotion drag;
    const auto send = [&](UINT message, int x, int y) {
      return DragByMouse(w.window, drag, message, 0, MAKELPARAM(x, y));
    };
    EXPECT_TRUE(send(WM_MOUSEMOVE, 60, 60));  // no press yet: nothing moves
    EXPECT_EQ(w.Place().left, 200);
    EXPECT_TRUE(send(down, 10, 20));
    EXPECT_TRUE(drag.Dragging);
    // From the press at (10, 20) this is (15, -8), so the window goes from (200, 150) to (215,
    // 142).
    send(WM_MOUSEMOVE, 25, 12);
    EXPECT_EQ(w.Place().left, 215);
    EXPECT_EQ(w.Place().top, 142);
    // Off the screen's top-left corner: not corrected.
    send(WM_MOUSEMOVE, 10 - 400, 20 - 300);
    // Points are relative to the window, which has moved with the pointer, so the offset still
    // counts from the press: 215 - 400 = -185 and 142 - 300 = -158.
    EXPECT_EQ(w.Place().left, -185);
    EXPECT_EQ(w.Place().top, -158);
    EXPECT_TRUE(send(up, 0, 0));
    EXPECT_FALSE(drag.Dragging);
    send(WM_MOUSEMOVE, 90, 90);
    EXPECT_EQ(w.Place().left, -185);
    EXPECT_FALSE(send(WM_KEYDOWN, 0, 0));
  }
}

}  // namespace
}  // namespace duskmere::winui
