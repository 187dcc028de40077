#include "ui/Gauge.h"

#include <QMouseEvent>
#include <QPainter>

#include "ui/GaugeFill.h"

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
  return GaugeFillWidth(width, progress, maxValue);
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
