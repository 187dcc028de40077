// The skin bitmaps on Windows: read from the program's resources into memory,
// scaled for a screen's resolution, made into bitmaps to draw and into the window
// region of their outline.
#pragma once

#include <windows.h>

#include <cstdint>
#include <vector>

#include "ui/SkinShape.h"
#include "winui/Gdi.h"

namespace duskmere::winui {

// A skin's pixels, 0xAARRGGBB, top row first.
class SkinImage {
 public:
  SkinImage() = default;
  SkinImage(int width, int height, std::vector<std::uint32_t> pixels);

  // The BITMAP resource name of module; raises Error when it is missing or unreadable.
  static SkinImage FromResource(HINSTANCE module, const wchar_t* name);

  int Width() const { return width_; }
  int Height() const { return height_; }
  SkinPixels Pixels() const { return {pixels_.data(), width_, height_, width_}; }
  std::uint32_t At(int x, int y) const { return pixels_[size_t(y) * width_ + x]; }

  // The skin as shown at dpi: each pixel taken from SkinSourcePixel, so that its key
  // pixels lie exactly outside ScaleSkinRects of the skin's outline.
  SkinImage Scaled(int dpi) const;

  // A device-independent bitmap of the pixels, to draw with; null when GDI refuses.
  BitmapOwner MakeBitmap() const;

 private:
  int width_ = 0;
  int height_ = 0;
  std::vector<std::uint32_t> pixels_;
};

// A BITMAP resource drawn from the program's image as it lies there, with no copy
// of its pixels: the skin at its own resolution.
class ResourcePicture {
 public:
  ResourcePicture() = default;
  // The BITMAP resource name of module, uncompressed; raises Error when it is
  // missing or of another form.
  static ResourcePicture FromResource(HINSTANCE module, const wchar_t* name);

  explicit operator bool() const { return info_ != nullptr; }
  // Draws it unscaled with its top-left corner at (x, y) of dc's logical space.
  void Draw(HDC dc, int x, int y) const;

 private:
  const BITMAPINFO* info_ = nullptr;
  const void* bits_ = nullptr;
  int width_ = 0;
  int height_ = 0;
};

// A region of rects (an empty one for none); raises Error when GDI refuses.
RegionOwner MakeRegion(const std::vector<SkinRect>& rects);

// The rectangles of region as GDI keeps them (GetRegionData), in its order.
std::vector<SkinRect> RegionRects(HRGN region);

}  // namespace duskmere::winui
