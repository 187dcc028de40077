#include "ui/Gauge.h"

#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <limits>

namespace duskmere {

TGauge::TGauge(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  setFocusPolicy(Qt::NoFocus);
}

void TGauge::SetBackColor(const QColor& color) {
  backColor_ = color;
  update();
}

void TGauge::SetForeColor(const QColor& color) {
  foreColor_ = color;
  update();
}

void TGauge::SetMaxValue(std::int64_t value) {
  maxValue_ = value;
  update();
}

void TGauge::SetProgress(std::int64_t value) {
  progress_ = value;
  update();
}

int TGauge::FillWidth(int width, std::int64_t progress, std::int64_t maxValue) {
  if (width <= 0 || maxValue <= 0 || progress <= 0) return 0;
  if (progress >= maxValue) return width;
  // Byte counts of large files times the width can overflow 64 bits: scale both
  // values down together until the product fits (the loss is far below one pixel).
  while (maxValue > std::numeric_limits<std::int64_t>::max() / width) {
    maxValue >>= 1;
    progress >>= 1;
  }
  // Below the maximum the bar is never full, however close the scaled values come.
  return std::min(static_cast<int>(width * progress / maxValue), width - 1);
}

void TGauge::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const int fill = FillWidth(width(), progress_, maxValue_);
  painter.fillRect(QRect(0, 0, fill, height()), foreColor_);
  painter.fillRect(QRect(fill, 0, width() - fill, height()), backColor_);
}

void TGauge::mousePressEvent(QMouseEvent* event) {
  event->accept();  // a press on the bar never drags the window
}

}  // namespace duskmere
