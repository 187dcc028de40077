// The launcher's push button on Windows: a child window that shows one of three
// pictures, normal (Pic), hover (PicUp) or pressed (PicDown), as the pointer enters,
// leaves, presses and releases it, and raises OnClick when a left press and its
// release both happen over it.
#pragma once

#include <windows.h>

#include <functional>

#include "winui/Gdi.h"

namespace duskmere::winui {

class ImageButton {
 public:
  ImageButton() = default;
  ImageButton(const ImageButton&) = delete;
  ImageButton& operator=(const ImageButton&) = delete;
  ~ImageButton();

  // The button as a visible child of parent at place (client coordinates), showing
  // nothing until SetPictures. Raises Error when the window cannot be created.
  void Create(HWND parent, const RECT& place);
  HWND Handle() const { return window_; }

  // The three pictures, owned from now on; the button shows the one its state asks for.
  void SetPictures(BitmapOwner pic, BitmapOwner picUp, BitmapOwner picDown);
  void Move(const RECT& place);
  void SetVisible(bool visible);
  bool Visible() const;

  // The pointer is over the button / the left button went down on it and is held.
  bool MouseInside() const { return mouseInside_; }
  bool Pressed() const { return pressed_; }
  // The picture on display: 0 Pic, 1 PicUp, 2 PicDown.
  int Shown() const { return shown_; }

  // Runs on the release, before the button returns to its hover picture; it may hide
  // the button or close its window.
  std::function<void()> OnClick;

 private:
  static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam);
  void Show(int picture);
  void Entered();
  void Left();

  HWND window_ = nullptr;
  BitmapOwner pictures_[3];
  int shown_ = 0;
  bool mouseInside_ = false;
  bool pressed_ = false;
  bool tracking_ = false;
};

}  // namespace duskmere::winui
