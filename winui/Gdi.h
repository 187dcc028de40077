// Owners of GDI objects: each deletes its object when it goes.
#pragma once

#include <windows.h>

#include <memory>
#include <type_traits>

namespace duskmere::winui {

struct GdiDeleter {
  void operator()(void* object) const {
    if (object != nullptr) ::DeleteObject(static_cast<HGDIOBJ>(object));
  }
};

template <typename Handle>
using GdiOwner = std::unique_ptr<std::remove_pointer_t<Handle>, GdiDeleter>;

using BitmapOwner = GdiOwner<HBITMAP>;
using FontOwner = GdiOwner<HFONT>;
using RegionOwner = GdiOwner<HRGN>;
using BrushOwner = GdiOwner<HBRUSH>;

// A COLORREF of a colour written 0xRRGGBB.
inline COLORREF ColorOf(unsigned rgb) {
  return RGB((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);
}

}  // namespace duskmere::winui
