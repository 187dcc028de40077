// TGauge: a flat horizontal progress bar, no border, no text.
#pragma once

#include <QColor>
#include <QWidget>

#include <cstdint>

namespace duskmere {

class TGauge : public QWidget {
  Q_OBJECT

 public:
  // Black background, black bar, maximum 100, progress 0.
  explicit TGauge(QWidget* parent = nullptr);

  // Colour of the unfilled part.
  QColor BackColor() const { return backColor_; }
  void SetBackColor(const QColor& color);
  // Colour of the filled part, which grows from the left edge.
  QColor ForeColor() const { return foreColor_; }
  void SetForeColor(const QColor& color);
  // The value of a full bar. A maximum of 0 or less draws an empty bar.
  std::int64_t MaxValue() const { return maxValue_; }
  void SetMaxValue(std::int64_t value);
  // The value shown. Beyond the maximum the bar is full; 0 or less, empty.
  std::int64_t Progress() const { return progress_; }
  void SetProgress(std::int64_t value);
  // Pixels of a bar width wide that are filled for progress against maxValue.
  static int FillWidth(int width, std::int64_t progress, std::int64_t maxValue);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  QColor backColor_ = Qt::black;
  QColor foreColor_ = Qt::black;
  std::int64_t maxValue_ = 100;
  std::int64_t progress_ = 0;
};

}  // namespace duskmere
