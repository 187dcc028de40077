// Painting helpers of the skin generator: metal, lettering, texture and the crisp
// outline that turns everything outside a window's frame into its key colour.
#pragma once

#include <QColor>
#include <QFont>
#include <QImage>
#include <QPainterPath>
#include <QRectF>
#include <QString>

#include <random>

class QPainter;

namespace duskmere::skins {

// A deterministic random source, so that the generator writes the same bitmaps on
// every run.
class Dice {
 public:
  explicit Dice(unsigned seed) : engine_(seed) {}
  double Uniform(double low, double high) {
    return std::uniform_real_distribution<double>(low, high)(engine_);
  }
  int Int(int low, int high) { return std::uniform_int_distribution<int>(low, high)(engine_); }

 private:
  std::mt19937 engine_;
};

// A font of the named family at a pixel size, with optional weight and letter spacing.
QFont Face(const QString& family, int pixelSize, QFont::Weight weight = QFont::Normal,
           double spacing = 0);

// Fills path with a bronze band whose light falls from the top.
void FillBronze(QPainter& p, const QPainterPath& path, const QRectF& span);
// Fills path with brushed steel whose light falls from the top.
void FillSteel(QPainter& p, const QPainterPath& path, const QRectF& span);

// Draws text centred in box with a dark shadow below it and a vertical gradient fill
// from top to bottom colour; outline draws a thin dark edge around the letters.
void Lettering(QPainter& p, const QRectF& box, const QString& text, const QFont& font,
               const QColor& top, const QColor& bottom, bool outline = true);

// Adds a faint grain of +-amount to every pixel of image inside rect.
void Grain(QImage& image, const QRect& rect, int amount, unsigned seed);

// A small diamond ornament centred at (x, y), half-size r.
void Diamond(QPainter& p, double x, double y, double r, const QColor& fill);

// A round gem of radius r at (x, y): dark rim, coloured body, a spark of light.
void Gem(QPainter& p, double x, double y, double r, const QColor& body);

// Gives every pixel whose centre lies outside outline the exact key colour, and
// nudges any pixel inside that happens to equal the key, so that the outline is crisp
// and the key marks only the outside.
void CutOutline(QImage& image, const QPainterPath& outline, QRgb key);

}  // namespace duskmere::skins
