// The outline of a skinned window, computed from the skin's pixels alone: the
// rectangles of the pixels that are not the key colour, and their scaling to a
// screen's resolution. No window system here; every view builds its window region
// from these rectangles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace duskmere {

// A rectangle of pixels; Right and Bottom are exclusive.
struct SkinRect {
  int Left = 0;
  int Top = 0;
  int Right = 0;
  int Bottom = 0;
  friend bool operator==(const SkinRect&, const SkinRect&) = default;
};

// A view of a skin's pixels: Height rows of Width pixels, top row first, each row
// Stride pixels after the one before. A pixel is 0xAARRGGBB; alpha is ignored.
struct SkinPixels {
  const std::uint32_t* Data = nullptr;
  int Width = 0;
  int Height = 0;
  std::ptrdiff_t Stride = 0;
};

// The pixels that are not the key colour (the pixel at (0, 0), compared as a whole
// 24-bit colour, exactly), as rectangles in the banded form window systems keep
// regions in: bands top to bottom, rectangles left to right within a band, no two
// neighbouring bands with the same runs. No pixels (or one colour): no rectangles.
std::vector<SkinRect> SkinRects(const SkinPixels& skin);

// The resolution the skins are drawn for; a screen of fewer dots per inch shows them
// at this one.
inline constexpr int kSkinDpi = 96;

// The resolution a skin is shown at on a screen of dpi: never below kSkinDpi.
int SkinDpiFor(int dpi);

// The resolution a width x height skin is shown at on a screen of dpi whose work area
// is areaWidth x areaHeight: SkinDpiFor(dpi), lowered as far as the whole skin needs
// to fit the area, never below kSkinDpi.
int SkinDpiFitting(int dpi, int width, int height, int areaWidth, int areaHeight);

// An edge or a length of the skin in pixels at dpi (rounded up, so that the pixels
// of a scaled skin, each taken from SkinSourcePixel, fall exactly within the scaled
// edges of their source).
int ScaleSkin(int value, int dpi);

// The skin's pixel column (or row) that the scaled skin's column at shows: the
// nearest-neighbour map that ScaleSkin's edges bound.
int SkinSourcePixel(int at, int dpi);

// rects with every edge scaled by ScaleSkin: the same banded form at dpi.
std::vector<SkinRect> ScaleSkinRects(const std::vector<SkinRect>& rects, int dpi);

// The drag of a borderless window by its bare skin, without the window: the window
// feeds it the presses, moves and releases on its own surface, in client coordinates.
struct DragMotion {
  bool Dragging = false;
  int DragStartX = 0;
  int DragStartY = 0;

  // A press of any button starts a drag from (x, y).
  void MouseDown(int x, int y);
  // While dragging, how far the window moves for the pointer at (x, y): (x -
  // DragStartX, y - DragStartY), unlimited; nothing when not dragging.
  std::optional<std::pair<int, int>> MoveBy(int x, int y) const;
  // A release of any button ends the drag.
  void MouseUp();
};

}  // namespace duskmere
