#include "ui/SkinShape.h"

#include <algorithm>

namespace duskmere {
namespace {

// One row's runs of non-key pixels, as [left, right) pairs.
using Runs = std::vector<std::pair<int, int>>;

void ScanRow(const std::uint32_t* row, int width, std::uint32_t key, Runs& runs) {
  runs.clear();
  int x = 0;
  while (x < width) {
    while (x < width && (row[x] & 0xFFFFFFu) == key) ++x;
    const int left = x;
    while (x < width && (row[x] & 0xFFFFFFu) != key) ++x;
    if (x > left) runs.emplace_back(left, x);
  }
}

}  // namespace

std::vector<SkinRect> SkinRects(const SkinPixels& skin) {
  std::vector<SkinRect> rects;
  if (skin.Data == nullptr || skin.Width <= 0 || skin.Height <= 0) return rects;
  const std::uint32_t key = skin.Data[0] & 0xFFFFFFu;
  // Rows with the same runs as the row above extend its rectangles downwards, which
  // gives the banded form directly, in one pass over the pixels.
  Runs current;
  Runs band;
  int bandTop = 0;
  auto closeBand = [&](int bottom) {
    for (const auto& [left, right] : band) rects.push_back({left, bandTop, right, bottom});
  };
  for (int y = 0; y < skin.Height; ++y) {
    ScanRow(skin.Data + y * skin.Stride, skin.Width, key, current);
    if (y > 0 && current == band) continue;
    closeBand(y);
    band.swap(current);
    bandTop = y;
  }
  closeBand(skin.Height);
  return rects;
}

int SkinDpiFor(int dpi) {
  return std::max(dpi, kSkinDpi);
}

int SkinDpiFitting(int dpi, int width, int height, int areaWidth, int areaHeight) {
  int fitting = SkinDpiFor(dpi);
  while (fitting > kSkinDpi &&
         (ScaleSkin(width, fitting) > areaWidth || ScaleSkin(height, fitting) > areaHeight))
    --fitting;
  return fitting;
}

int ScaleSkin(int value, int dpi) {
  dpi = SkinDpiFor(dpi);
  // Rounded up for positive and negative values alike.
  const long long scaled = static_cast<long long>(value) * dpi;
  const long long q = scaled / kSkinDpi;
  return static_cast<int>(q * kSkinDpi < scaled ? q + 1 : q);
}

int SkinSourcePixel(int at, int dpi) {
  dpi = SkinDpiFor(dpi);
  // Rounded down: the source pixel whose scaled edges hold at.
  const long long scaled = static_cast<long long>(at) * kSkinDpi;
  const long long q = scaled / dpi;
  return static_cast<int>(q * dpi > scaled ? q - 1 : q);
}

std::vector<SkinRect> ScaleSkinRects(const std::vector<SkinRect>& rects, int dpi) {
  std::vector<SkinRect> scaled;
  scaled.reserve(rects.size());
  for (const SkinRect& r : rects)
    scaled.push_back({ScaleSkin(r.Left, dpi), ScaleSkin(r.Top, dpi), ScaleSkin(r.Right, dpi),
                      ScaleSkin(r.Bottom, dpi)});
  return scaled;
}

void DragMotion::MouseDown(int x, int y) {
  Dragging = true;
  DragStartX = x;
  DragStartY = y;
}

std::optional<std::pair<int, int>> DragMotion::MoveBy(int x, int y) const {
  if (!Dragging) return std::nullopt;
  return std::pair{x - DragStartX, y - DragStartY};
}

void DragMotion::MouseUp() {
  Dragging = false;
}

}  // namespace duskmere
