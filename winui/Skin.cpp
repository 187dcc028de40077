/*
 * Turns bitmap resources into pixels, drawable bitmaps and window regions. SkinImage copies a
 * resource into 32-bit pixels held in memory, and its scaled images and GDI bitmaps are made from
 * that copy. ResourcePicture instead keeps pointers into the loaded module and draws straight from
 * there. MakeRegion packs rectangles into a GDI region and RegionRects unpacks one again, so an
 * outline can be compared with what GDI holds. Failures to load a resource or make a region raise
 * Error, while MakeBitmap returns null and RegionRects an empty list.
 */
#include "winui/Skin.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/Error.h"

namespace duskmere::winui {

// pixels must hold width * height values, row after row without padding: the other methods index
// and copy by that layout without checking it.
SkinImage::SkinImage(int width, int height, std::vector<std::uint32_t> pixels)
    : width_(width), height_(height), pixels_(std::move(pixels)) {}

SkinImage SkinImage::FromResource(HINSTANCE module, const wchar_t* name) {
  // A DIB section keeps the resource's own colours; a bitmap converted to the display's format
  // could change the key colour.
  BitmapOwner bitmap(
      static_cast<HBITMAP>(::LoadImageW(module, name, IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION)));
  if (!bitmap) throw Error("The skin bitmap cannot be loaded");
  BITMAP info{};
  ::GetObjectW(bitmap.get(), sizeof info, &info);
  const int width = info.bmWidth;
  const int height = info.bmHeight < 0 ? -info.bmHeight : info.bmHeight;
  BITMAPINFO format{};
  format.bmiHeader.biSize = sizeof format.bmiHeader;
  format.bmiHeader.biWidth = width;
  format.bmiHeader.biHeight = -height;  // top row first
  format.bmiHeader.biPlanes = 1;
  format.bmiHeader.biBitCount = 32;
  format.bmiHeader.biCompression = BI_RGB;
  // Rows of 32-bit pixels need no padding, so width * height values are exactly what GetDIBits
  // fills.
  std::vector<std::uint32_t> pixels(size_t(width) * height);
  HDC screen = ::GetDC(nullptr);
  const int rows =
      ::GetDIBits(screen, bitmap.get(), 0, UINT(height), pixels.data(), &format, DIB_RGB_COLORS);
  ::ReleaseDC(nullptr, screen);
  if (rows != height) throw Error("The skin bitmap cannot be read");
  return SkinImage(width, height, std::move(pixels));
}

// Picks one source pixel for each target pixel and never blends, since a mix of key and skin
// colours would be neither.
SkinImage SkinImage::Scaled(int dpi) const {
  const int width = ScaleSkin(width_, dpi);
  const int height = ScaleSkin(height_, dpi);
  // The source column depends on x alone, so it is worked out once and used for every row.
  std::vector<int> columns(static_cast<size_t>(width));
  for (int x = 0; x < width; ++x) columns[size_t(x)] = SkinSourcePixel(x, dpi);
  std::vector<std::uint32_t> pixels(size_t(width) * height);
  for (int y = 0; y < height; ++y) {
    const std::uint32_t* source = pixels_.data() + size_t(SkinSourcePixel(y, dpi)) * width_;
    std::uint32_t* row = pixels.data() + size_t(y) * width;
    for (int x = 0; x < width; ++x) row[x] = source[columns[size_t(x)]];
  }
  return SkinImage(width, height, std::move(pixels));
}

// The caller must check for null. The pixel memory belongs to the bitmap and goes with it.
BitmapOwner SkinImage::MakeBitmap() const {
  BITMAPINFO format{};
  format.bmiHeader.biSize = sizeof format.bmiHeader;
  format.bmiHeader.biWidth = width_;
  // A negative height puts the top row first, as in pixels_, so a single copy fills the bitmap.
  format.bmiHeader.biHeight = -height_;
  format.bmiHeader.biPlanes = 1;
  format.bmiHeader.biBitCount = 32;
  format.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  BitmapOwner bitmap(::CreateDIBSection(nullptr, &format, DIB_RGB_COLORS, &bits, nullptr, 0));
  if (bitmap && bits != nullptr) std::memcpy(bits, pixels_.data(), pixels_.size() * 4);
  ::GdiFlush();
  return bitmap;
}

// The picture points into the module's image and owns nothing, so it may be used only while the
// module stays loaded.
ResourcePicture ResourcePicture::FromResource(HINSTANCE module, const wchar_t* name) {
  HRSRC found = ::FindResourceW(module, name, reinterpret_cast<LPCWSTR>(RT_BITMAP));
  HGLOBAL loaded = found != nullptr ? ::LoadResource(module, found) : nullptr;
  const void* data = loaded != nullptr ? ::LockResource(loaded) : nullptr;
  const DWORD size = found != nullptr ? ::SizeofResource(module, found) : 0;
  if (data == nullptr || size < sizeof(BITMAPINFOHEADER)) {
    throw Error("The skin bitmap cannot be loaded");
  }
  const auto* info = static_cast<const BITMAPINFO*>(data);
  const BITMAPINFOHEADER& header = info->bmiHeader;
  // Only plain 24 and 32-bit pixels pass, because the row size below is computed for uncompressed
  // rows.
  if (header.biSize < sizeof header || header.biWidth <= 0 || header.biHeight == 0 ||
      header.biPlanes != 1 || header.biCompression != BI_RGB ||
      (header.biBitCount != 24 && header.biBitCount != 32)) {
    throw Error("The skin bitmap cannot be read");
  }
  ResourcePicture picture;
  picture.width_ = header.biWidth;
  picture.height_ = header.biHeight < 0 ? -header.biHeight : header.biHeight;
  // Rows of whole 32-bit words after the header and its colours (none above 8 bits
  // unless biClrUsed names some).
  const std::size_t offset = header.biSize + std::size_t(header.biClrUsed) * sizeof(RGBQUAD);
  // Rounds each row up to whole words: 5 pixels of 24 bits are 120 bits, (120 + 31) / 32 = 4
  // words, so 16 bytes for 15 of colour.
  const std::size_t stride = (std::size_t(picture.width_) * header.biBitCount + 31) / 32 * 4;
  if (offset + stride * std::size_t(picture.height_) > size) {
    throw Error("The skin bitmap cannot be read");
  }
  // Set only after the checks, as a non-null info_ marks the picture as loaded. The header keeps
  // the sign of its height, which tells GDI the row order when drawing.
  picture.info_ = info;
  picture.bits_ = static_cast<const unsigned char*>(data) + offset;
  return picture;
}

void ResourcePicture::Draw(HDC dc, int x, int y) const {
  if (info_ == nullptr) return;
  ::StretchDIBits(dc, x, y, width_, height_, 0, 0, width_, height_, bits_, info_, DIB_RGB_COLORS,
                  SRCCOPY);
}

// rects must come in bands, top to bottom and left to right within a band, because they are handed
// to GDI in the order given.
RegionOwner MakeRegion(const std::vector<SkinRect>& rects) {
  // Handled apart, since the bounds below read the first and last rectangle.
  if (rects.empty()) {
    RegionOwner empty(::CreateRectRgn(0, 0, 0, 0));
    if (!empty) throw Error("The window region cannot be made");
    return empty;
  }
  // One RGNDATA: its header, then the rectangles, already in the banded form.
  std::vector<unsigned char> data(sizeof(RGNDATAHEADER) + rects.size() * sizeof(RECT));
  RGNDATAHEADER header{};
  header.dwSize = sizeof header;
  header.iType = RDH_RECTANGLES;
  header.nCount = DWORD(rects.size());
  header.nRgnSize = DWORD(rects.size() * sizeof(RECT));
  // The order of the bands gives top and bottom at once, but left and right need every rectangle:
  // {10, 0, 20, 5} and {0, 5, 30, 8} start as {10, 0, 20, 8} and end as {0, 0, 30, 8}.
  header.rcBound = {rects.front().Left, rects.front().Top, rects.front().Right,
                    rects.back().Bottom};
  std::vector<RECT> out;
  out.reserve(rects.size());
  for (const SkinRect& r : rects) {
    out.push_back({r.Left, r.Top, r.Right, r.Bottom});
    header.rcBound.left = std::min(header.rcBound.left, LONG(r.Left));
    header.rcBound.right = std::max(header.rcBound.right, LONG(r.Right));
  }
  std::memcpy(data.data(), &header, sizeof header);
  std::memcpy(data.data() + sizeof header, out.data(), out.size() * sizeof(RECT));
  RegionOwner region(::ExtCreateRegion(nullptr, DWORD(data.size()),
                                       reinterpret_cast<const RGNDATA*>(data.data())));
  if (!region) throw Error("The window region cannot be made");
  return region;
}

std::vector<SkinRect> RegionRects(HRGN region) {
  // The first call only asks for the size in bytes, the second fills the buffer. If either fails
  // the list is empty; an empty region also gives an empty list, through a count of 0.
  const DWORD size = ::GetRegionData(region, 0, nullptr);
  std::vector<SkinRect> rects;
  if (size == 0) return rects;
  std::vector<unsigned char> data(size);
  if (::GetRegionData(region, size, reinterpret_cast<RGNDATA*>(data.data())) == 0) return rects;
  RGNDATAHEADER header;
  std::memcpy(&header, data.data(), sizeof header);
  for (DWORD i = 0; i < header.nCount; ++i) {
    RECT r;
    // Copied out rather than read in place, as the buffer is plain bytes; the rectangles start
    // right after the header, whose length is dwSize.
    std::memcpy(&r, data.data() + header.dwSize + i * sizeof(RECT), sizeof r);
    rects.push_back({int(r.left), int(r.top), int(r.right), int(r.bottom)});
  }
  return rects;
}

}  // namespace duskmere::winui
