#include "winui/ShapeWindow.h"

#include <windowsx.h>

namespace duskmere::winui {

void ShapeWindow(HWND window, const SkinImage& skin, int dpi) {
  RegionOwner region = MakeRegion(ScaleSkinRects(SkinRects(skin.Pixels()), dpi));
  // On success the system owns the region.
  if (::SetWindowRgn(window, region.get(), TRUE) != 0) region.release();
}

bool DragByMouse(HWND window, DragMotion& drag, UINT message, WPARAM, LPARAM lParam) {
  switch (message) {
    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN:
    case WM_MBUTTONDOWN:
    case WM_XBUTTONDOWN:
      drag.MouseDown(GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam));
      // A release outside the window still arrives and ends the drag.
      ::SetCapture(window);
      return true;
    case WM_MOUSEMOVE:
      if (const auto by = drag.MoveBy(GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam))) {
        if (by->first == 0 && by->second == 0) return true;
        RECT place;
        ::GetWindowRect(window, &place);
        ::SetWindowPos(window, nullptr, place.left + by->first, place.top + by->second, 0, 0,
                       SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
      }
      return true;
    case WM_LBUTTONUP:
    case WM_RBUTTONUP:
    case WM_MBUTTONUP:
    case WM_XBUTTONUP:
      drag.MouseUp();
      if (::GetCapture() == window) ::ReleaseCapture();
      return true;
    case WM_CAPTURECHANGED:
      // The pointer was taken away (a message box, another program): no drag goes on.
      drag.MouseUp();
      return false;
    default:
      return false;
  }
}

}  // namespace duskmere::winui
