#include "ui/ShapeWindow.h"

#include <QEvent>
#include <QPainter>
#include <QPixmap>
#include <QWidget>

#include <vector>

namespace duskmere {
namespace {

// Paints the skin under the window's own paint handling, so that the skin shows
// wherever no child covers it. It is a child object of the window and dies with it.
// Painting from here rather than through the palette keeps the skin out of the
// palettes that children inherit (combo box pop-ups, panels that fill themselves).
class SkinPainter : public QObject {
 public:
  SkinPainter(QWidget* window, const QImage& skin)
      : QObject(window), skin_(QPixmap::fromImage(skin)) {}

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint && watched == parent()) {
      QPainter painter(static_cast<QWidget*>(watched));
      painter.drawPixmap(0, 0, skin_);
    }
    return false;
  }

 private:
  QPixmap skin_;
};

// One row's runs of non-key pixels, as [left, right) pairs.
using Runs = std::vector<std::pair<int, int>>;

void ScanRow(const QRgb* row, int width, QRgb key, Runs& runs) {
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

QRegion SkinRegion(const QImage& skin) {
  if (skin.isNull()) return {};
  const QImage image = skin.convertToFormat(QImage::Format_RGB32);
  const int width = image.width();
  const int height = image.height();
  const QRgb key = reinterpret_cast<const QRgb*>(image.constScanLine(0))[0] & 0xFFFFFFu;

  // Rows with the same runs as the row above extend its rectangles downwards, which
  // gives the region in its banded form directly, in one pass over the pixels.
  std::vector<QRect> rects;
  Runs current;
  Runs band;
  int bandTop = 0;
  auto closeBand = [&](int bottom) {
    for (const auto& [left, right] : band)
      rects.emplace_back(QPoint(left, bandTop), QPoint(right - 1, bottom - 1));
  };
  for (int y = 0; y < height; ++y) {
    ScanRow(reinterpret_cast<const QRgb*>(image.constScanLine(y)), width, key, current);
    if (y > 0 && current == band) continue;
    closeBand(y);
    band.swap(current);
    bandTop = y;
  }
  closeBand(height);

  QRegion region;
  if (!rects.empty()) region.setRects(rects.data(), static_cast<int>(rects.size()));
  return region;
}

void ShapeWindow(QWidget* window, const QImage& skin) {
  window->installEventFilter(new SkinPainter(window, skin));
  const QRegion region = SkinRegion(skin);
  if (region.isEmpty()) {
    // Qt takes an empty mask for "no mask", which would show the whole rectangle. A
    // skin without a single window pixel means a window that is neither seen nor hit.
    window->setWindowOpacity(0.0);
    window->setWindowFlag(Qt::WindowTransparentForInput, true);
  } else {
    window->setMask(region);
  }
  window->update();
}

void DragState::MouseDown(int x, int y) {
  Dragging = true;
  DragStartX = x;
  DragStartY = y;
}

void DragState::MouseMove(QWidget* window, int x, int y) {
  if (!Dragging) return;
  window->move(window->x() + (x - DragStartX), window->y() + (y - DragStartY));
}

void DragState::MouseUp() {
  Dragging = false;
}

}  // namespace duskmere
