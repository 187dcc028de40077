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

}  // namespace

QRegion SkinRegion(const QImage& skin) {
  if (skin.isNull()) return {};
  const QImage image = skin.convertToFormat(QImage::Format_RGB32);
  const SkinPixels pixels{reinterpret_cast<const std::uint32_t*>(image.constBits()), image.width(),
                          image.height(), image.bytesPerLine() / 4};
  std::vector<QRect> rects;
  for (const SkinRect& r : SkinRects(pixels))
    rects.emplace_back(QPoint(r.Left, r.Top), QPoint(r.Right - 1, r.Bottom - 1));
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

void DragState::MouseMove(QWidget* window, int x, int y) {
  if (const auto by = MoveBy(x, y)) window->move(window->x() + by->first, window->y() + by->second);
}

}  // namespace duskmere
