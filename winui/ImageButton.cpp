#include "winui/ImageButton.h"

#include <windowsx.h>

#include "platform/Error.h"

namespace duskmere::winui {
namespace {

constexpr wchar_t kClassName[] = L"DuskmereImageButton";

enum Picture { kPic = 0, kPicUp = 1, kPicDown = 2 };

}  // namespace

ImageButton::~ImageButton() {
  if (window_ != nullptr && ::IsWindow(window_)) {
    ::SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    ::DestroyWindow(window_);
  }
}

void ImageButton::Create(HWND parent, const RECT& place) {
  HINSTANCE module = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW type{};
  if (!::GetClassInfoExW(module, kClassName, &type)) {
    type = WNDCLASSEXW{};
    type.cbSize = sizeof type;
    type.lpfnWndProc = &ImageButton::Procedure;
    type.hInstance = module;
    type.hCursor = ::LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    type.lpszClassName = kClassName;
    ::RegisterClassExW(&type);
  }
  window_ = ::CreateWindowExW(0, kClassName, L"", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS,
                              place.left, place.top, place.right - place.left,
                              place.bottom - place.top, parent, nullptr, module, this);
  if (window_ == nullptr) throw Error("A button of the window cannot be created");
}

void ImageButton::SetPictures(BitmapOwner pic, BitmapOwner picUp, BitmapOwner picDown) {
  pictures_[kPic] = std::move(pic);
  pictures_[kPicUp] = std::move(picUp);
  pictures_[kPicDown] = std::move(picDown);
  if (window_ != nullptr) ::InvalidateRect(window_, nullptr, FALSE);
}

void ImageButton::Move(const RECT& place) {
  ::SetWindowPos(window_, nullptr, place.left, place.top, place.right - place.left,
                 place.bottom - place.top, SWP_NOZORDER | SWP_NOACTIVATE);
}

void ImageButton::SetVisible(bool visible) {
  ::ShowWindow(window_, visible ? SW_SHOWNA : SW_HIDE);
}

bool ImageButton::Visible() const {
  return window_ != nullptr && (::GetWindowLongW(window_, GWL_STYLE) & WS_VISIBLE) != 0;
}

void ImageButton::Show(int picture) {
  if (shown_ == picture) return;
  shown_ = picture;
  ::InvalidateRect(window_, nullptr, FALSE);
}

void ImageButton::Entered() {
  if (mouseInside_) return;
  mouseInside_ = true;
  Show(pressed_ ? kPicDown : kPicUp);
}

void ImageButton::Left() {
  if (!mouseInside_) return;
  mouseInside_ = false;
  Show(kPic);
}

LRESULT CALLBACK ImageButton::Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* button = reinterpret_cast<ImageButton*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  if (button == nullptr) return ::DefWindowProcW(window, message, wParam, lParam);
  if (message == WM_NCCREATE) button->window_ = window;
  return button->Handle(message, wParam, lParam);
}

LRESULT ImageButton::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_ERASEBKGND:
      return 1;  // the picture covers the button
    case WM_PAINT: {
      PAINTSTRUCT paint;
      HDC dc = ::BeginPaint(window_, &paint);
      if (HBITMAP picture = pictures_[shown_].get()) {
        HDC source = ::CreateCompatibleDC(dc);
        HGDIOBJ old = ::SelectObject(source, picture);
        BITMAP size{};
        ::GetObjectW(picture, sizeof size, &size);
        ::BitBlt(dc, 0, 0, size.bmWidth, size.bmHeight, source, 0, 0, SRCCOPY);
        ::SelectObject(source, old);
        ::DeleteDC(source);
      }
      ::EndPaint(window_, &paint);
      return 0;
    }
    case WM_MOUSEMOVE: {
      // While a press holds the pointer, the moves decide entering and leaving.
      RECT area;
      ::GetClientRect(window_, &area);
      const POINT at{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
      if (::PtInRect(&area, at)) {
        Entered();
        if (!tracking_) {
          TRACKMOUSEEVENT track{sizeof track, TME_LEAVE, window_, 0};
          tracking_ = ::TrackMouseEvent(&track) != FALSE;
        }
      } else {
        Left();
      }
      return 0;
    }
    case WM_MOUSELEAVE:
      tracking_ = false;
      if (::GetCapture() != window_) Left();
      return 0;
    case WM_LBUTTONDOWN:
      ::SetCapture(window_);
      pressed_ = true;
      if (mouseInside_) Show(kPicDown);
      return 0;
    case WM_LBUTTONUP: {
      RECT area;
      ::GetClientRect(window_, &area);
      const POINT at{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
      const bool click = pressed_ && ::PtInRect(&area, at);
      pressed_ = false;
      if (::GetCapture() == window_) ::ReleaseCapture();
      HWND self = window_;
      if (click && OnClick) OnClick();
      // The click may have hidden the button or destroyed its window.
      if (!::IsWindow(self)) return 0;
      if (mouseInside_) Show(kPicUp);
      if (!::PtInRect(&area, at)) Left();
      return 0;
    }
    case WM_CAPTURECHANGED:
      // The pointer taken away during a press (a message box): the press is void.
      if (pressed_ && reinterpret_cast<HWND>(lParam) != window_) {
        pressed_ = false;
        Show(mouseInside_ ? kPicUp : kPic);
      }
      return 0;
    case WM_SHOWWINDOW:
      if (wParam == FALSE) {
        // A hidden button comes back in its normal state.
        mouseInside_ = false;
        pressed_ = false;
        shown_ = kPic;
      }
      break;
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP:
    case WM_MBUTTONDOWN:
    case WM_MBUTTONUP:
    case WM_XBUTTONDOWN:
    case WM_XBUTTONUP:
      return 0;  // no other button does anything here, nor reaches the window's drag
    default:
      break;
  }
  return ::DefWindowProcW(window_, message, wParam, lParam);
}

}  // namespace duskmere::winui
