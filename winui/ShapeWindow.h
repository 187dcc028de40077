// Borderless skinned windows on Windows: the window cut to its skin's outline, and
// the drag that moves it by its bare skin.
#pragma once

#include <windows.h>

#include "ui/SkinShape.h"
#include "winui/Skin.h"

namespace duskmere::winui {

// Cuts window to the outline of skin (drawn at kSkinDpi) as shown at dpi: the region
// of ScaleSkinRects(SkinRects(skin), dpi), redrawn at once. A skin without a pixel
// outside its key leaves a window that is neither seen nor hit. Raises Error when
// the region cannot be made.
void ShapeWindow(HWND window, const SkinImage& skin, int dpi);

// The drag of window by its own surface. Give it every message of window: it takes
// the presses of any button (capturing the pointer), the moves while dragging (the
// window follows the pointer, with no limit) and the releases, and answers true for
// those. Messages of child windows never reach it, so no drag starts on them.
bool DragByMouse(HWND window, DragMotion& drag, UINT message, WPARAM wParam, LPARAM lParam);

}  // namespace duskmere::winui
