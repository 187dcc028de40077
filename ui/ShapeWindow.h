// Borderless skinned windows: the skin painted as the window's background, the window
// cut to the skin's outline, and the drag that moves the window by its bare skin.
#pragma once

#include <QImage>
#include <QRegion>

#include "ui/SkinShape.h"

class QWidget;

namespace duskmere {

// SkinRects of skin as a region, in skin coordinates: the pixels that are not the key
// colour (the pixel at (0, 0), alpha ignored). A null skin gives an empty region; a
// one-colour skin does too.
QRegion SkinRegion(const QImage& skin);

// Paints skin behind every child of window, anchored at its top-left corner, and cuts
// window to SkinRegion(skin). Call once, before the window is first shown. Reports
// nothing; where the window system cannot apply a mask the window stays rectangular.
void ShapeWindow(QWidget* window, const QImage& skin);

// The drag state of one borderless window. The window forwards the presses, moves and
// releases that reach its own surface (children take their own), with the pointer
// position in the window's client coordinates: MouseDown and MouseUp as DragMotion.
class DragState : public DragMotion {
 public:
  // While dragging, moves window by (x - DragStartX, y - DragStartY); no limit on the
  // place, the window may go partly or wholly off the screen. Otherwise does nothing.
  void MouseMove(QWidget* window, int x, int y);
};

}  // namespace duskmere
