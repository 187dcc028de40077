/*
 * Shared drawing steps for the skin bitmaps, in two kinds. The painter helpers lay gradients,
 * letters and ornaments through the caller's QPainter; those that change its state save and
 * restore it, while the two metal fills take its antialiasing as they find it. Grain and
 * CutOutline instead rewrite scan lines as QRgb, so they need a 32-bit image, and the callers end
 * their painter first. CutOutline comes last on a skin, since later painting could blend the hard
 * edge or bring the key colour back inside.
 */
#include "ui/skins/SkinArt.h"

#include <QLinearGradient>
#include <QPainter>
#include <QRadialGradient>

#include <algorithm>

namespace duskmere::skins {

QFont Face(const QString& family, int pixelSize, QFont::Weight weight, double spacing) {
  QFont font(family);
  font.setPixelSize(pixelSize);
  font.setWeight(weight);
  font.setHintingPreference(QFont::PreferNoHinting);
  if (spacing != 0) font.setLetterSpacing(QFont::AbsoluteSpacing, spacing);
  return font;
}

// The gradient follows span, not path, and its end colours continue beyond it. With a span from y
// = 0 to 14 on a tall frame, everything below 14 gets the last, dark brown.
void FillBronze(QPainter& p, const QPainterPath& path, const QRectF& span) {
  QLinearGradient g(span.topLeft(), span.bottomLeft());
  g.setColorAt(0.00, QColor(0xE8, 0xC8, 0x7A));
  g.setColorAt(0.25, QColor(0xA8, 0x80, 0x3C));
  g.setColorAt(0.55, QColor(0x6A, 0x4A, 0x1E));
  g.setColorAt(0.80, QColor(0x8E, 0x68, 0x2C));
  g.setColorAt(1.00, QColor(0x3C, 0x28, 0x0E));
  p.fillPath(path, g);
}

void FillSteel(QPainter& p, const QPainterPath& path, const QRectF& span) {
  QLinearGradient g(span.topLeft(), span.bottomLeft());
  g.setColorAt(0.00, QColor(0xD6, 0xDA, 0xE2));
  g.setColorAt(0.30, QColor(0x7C, 0x84, 0x92));
  g.setColorAt(0.50, QColor(0x4A, 0x50, 0x5C));
  g.setColorAt(0.75, QColor(0x90, 0x98, 0xA6));
  g.setColorAt(1.00, QColor(0x2C, 0x30, 0x38));
  p.fillPath(path, g);
}

void Lettering(QPainter& p, const QRectF& box, const QString& text, const QFont& font,
               const QColor& top, const QColor& bottom, bool outline) {
  QPainterPath glyphs;
  const QFontMetricsF metrics(font);
  const double width = metrics.horizontalAdvance(text);
  const double x = box.center().x() - width / 2;
  // Baseline that centres the ascent and descent together: centre 26, ascent 16 and descent 4 give
  // 32, so the line reaches from 16 to 36.
  const double y = box.center().y() + (metrics.ascent() - metrics.descent()) / 2;
  glyphs.addText(QPointF(x, y), font, text);

  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  // Order matters: the fill comes last and hides the inner half of the 1.6 stroke, leaving about
  // 0.8 outside the letters.
  p.fillPath(glyphs.translated(0, 1.2), QColor(0, 0, 0, 170));
  if (outline) p.strokePath(glyphs, QPen(QColor(0x10, 0x0A, 0x04, 200), 1.6));
  QLinearGradient g(0, y - metrics.ascent(), 0, y);
  g.setColorAt(0, top);
  g.setColorAt(1, bottom);
  p.fillPath(glyphs, g);
  p.restore();
}

void Grain(QImage& image, const QRect& rect, int amount, unsigned seed) {
  Dice dice(seed);
  const QRect area = rect.intersected(image.rect());
  for (int y = area.top(); y <= area.bottom(); ++y) {
    auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = area.left(); x <= area.right(); ++x) {
      // One offset serves all three channels, so the grain shifts brightness rather than hue,
      // except where clamping bites: 2 with -4 becomes 0. amount must not be negative, or the
      // range is invalid.
      const int d = dice.Int(-amount, amount);
      auto clamp = [d](int v) { return std::clamp(v + d, 0, 255); };
      row[x] = qRgb(clamp(qRed(row[x])), clamp(qGreen(row[x])), clamp(qBlue(row[x])));
    }
  }
}

void Diamond(QPainter& p, double x, double y, double r, const QColor& fill) {
  QPainterPath d;
  d.moveTo(x, y - r);
  d.lineTo(x + r, y);
  d.lineTo(x, y + r);
  d.lineTo(x - r, y);
  d.closeSubpath();
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.fillPath(d, fill);
  p.strokePath(d, QPen(QColor(0x20, 0x14, 0x06), 0.8));
  p.restore();
}

void Gem(QPainter& p, double x, double y, double r, const QColor& body) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0x1A, 0x10, 0x06));
  p.drawEllipse(QPointF(x, y), r + 1.2, r + 1.2);
  // The centre sits up and to the left, so the darkest stop is reached only at the lower right
  // rim.
  QRadialGradient g(QPointF(x - r * 0.3, y - r * 0.35), r * 1.4);
  g.setColorAt(0, body.lighter(190));
  g.setColorAt(0.45, body);
  g.setColorAt(1, body.darker(300));
  p.setBrush(g);
  p.drawEllipse(QPointF(x, y), r, r);
  p.setBrush(QColor(255, 255, 255, 200));
  p.drawEllipse(QPointF(x - r * 0.35, y - r * 0.4), r * 0.22, r * 0.22);
  p.restore();
}

void CutOutline(QImage& image, const QPainterPath& outline, QRgb key) {
  // Drops the alpha bits, so that the key compares with colour alone.
  key &= 0xFFFFFFu;
  for (int y = 0; y < image.height(); ++y) {
    auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < image.width(); ++x) {
      // A whole-pixel test at the centre leaves no blended edge. An inside match has its lowest
      // blue bit flipped: 0x00FF01 becomes 0x00FF00.
      if (!outline.contains(QPointF(x + 0.5, y + 0.5)))
        row[x] = 0xFF000000u | key;
      else if ((row[x] & 0xFFFFFFu) == key)
        row[x] ^= 0x000001u;
    }
  }
}

}  // namespace duskmere::skins
