/*
 * Paints a night landscape into a rectangle of a QPainter, back to front: sky, moon, clouds, two
 * ridges with haze between them, castle and crag, pines, water with reflections, mist, title and a
 * darkened rim. PaintLandscape moves the origin to the area's corner, and the helpers draw in
 * those coordinates around the shared shore line kHorizon. The order matters, since later layers
 * hide the feet of earlier ones and pen and brush settings carry over from one helper to the next.
 * Most positions are fixed numbers, so a smaller area crops the picture instead of shrinking it.
 */
#include "ui/skins/Landscape.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <algorithm>
#include <cmath>
#include <vector>

#include "ui/skins/SkinArt.h"

namespace duskmere::skins {
namespace {

constexpr double kHorizon = 318;  // the shore line, in the area's coordinates

// A mountain ridge by midpoint displacement: heights for x = 0 .. width.
std::vector<double> Ridge(int width, double base, double rough, unsigned seed) {
  Dice dice(seed);
  // Halving steps need a power of two, so the ridge is built on the first one not below width and
  // cut back at the end. A width of 300 gives 512 steps, of which heights 0 to 300 are kept.
  int size = 1;
  while (size < width) size *= 2;
  std::vector<double> h(size + 1, base);
  h[0] = base + dice.Uniform(-rough, rough) * 0.5;
  h[size] = base + dice.Uniform(-rough, rough) * 0.5;
  double spread = rough;
  // Coarse to fine: each midpoint averages two neighbours that an earlier pass, or the end points,
  // already set. The shrinking spread turns big early swings into small late ones: with rough 70
  // the passes use 70, 38.5, then about 21.
  for (int step = size; step > 1; step /= 2) {
    for (int i = step / 2; i < size; i += step)
      h[i] = (h[i - step / 2] + h[i + step / 2]) / 2 + dice.Uniform(-spread, spread);
    spread *= 0.55;
  }
  h.resize(width + 1);
  return h;
}

// Closes the heights into a shape that can be filled down to bottom. h must hold at least one
// height, because h.size() - 1 would wrap round on an empty vector.
QPainterPath RidgePath(const std::vector<double>& h, double bottom) {
  QPainterPath path;
  path.moveTo(0, bottom);
  for (size_t x = 0; x < h.size(); ++x) path.lineTo(double(x), h[x]);
  path.lineTo(double(h.size() - 1), bottom);
  path.closeSubpath();
  return path;
}

void Sky(QPainter& p, const QRectF& r) {
  QLinearGradient sky(0, 0, 0, kHorizon);
  sky.setColorAt(0.00, QColor(0x05, 0x07, 0x16));
  sky.setColorAt(0.35, QColor(0x10, 0x16, 0x34));
  sky.setColorAt(0.68, QColor(0x2E, 0x20, 0x46));
  sky.setColorAt(0.88, QColor(0x6A, 0x34, 0x48));
  sky.setColorAt(1.00, QColor(0xB4, 0x5E, 0x44));
  p.fillRect(QRectF(0, 0, r.width(), kHorizon), sky);

  Dice dice(7);
  p.setPen(Qt::NoPen);
  for (int i = 0; i < 260; ++i) {
    const double x = dice.Uniform(0, r.width());
    const double y = dice.Uniform(0, kHorizon * 0.72);
    const double size = dice.Uniform(0.35, 1.15);
    // Stars fade towards the shore. At the lowest height drawn, 0.72 of kHorizon, the factor is
    // 0.28, so a draw of 50 still leaves an alpha of 14.
    const int alpha = int(dice.Uniform(50, 230) * (1.0 - y / kHorizon));
    p.setBrush(QColor(0xFF, 0xF4, dice.Int(0xD0, 0xFF), alpha));
    p.drawEllipse(QPointF(x, y), size, size);
  }
  // A few bright stars with a cross of light.
  for (int i = 0; i < 9; ++i) {
    const QPointF s(dice.Uniform(20, r.width() - 20), dice.Uniform(10, 150));
    p.setPen(QPen(QColor(0xFF, 0xF8, 0xE8, 120), 0.6));
    p.drawLine(s - QPointF(3.5, 0), s + QPointF(3.5, 0));
    p.drawLine(s - QPointF(0, 3.5), s + QPointF(0, 3.5));
    // Dropping the pen keeps the star's core free of an outline, and also leaves the painter
    // without a pen when the function ends.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xFF, 0xFF, 0xF4, 230));
    p.drawEllipse(s, 1.2, 1.2);
  }
}

void Moon(QPainter& p, QPointF c, double radius) {
  QRadialGradient glow(c, radius * 4.2);
  glow.setColorAt(0.0, QColor(0xFF, 0xE8, 0xB8, 90));
  glow.setColorAt(0.35, QColor(0xFF, 0xD8, 0xA0, 30));
  glow.setColorAt(1.0, QColor(0xFF, 0xD8, 0xA0, 0));
  p.setPen(Qt::NoPen);
  p.setBrush(glow);
  p.drawEllipse(c, radius * 4.2, radius * 4.2);
  QPainterPath disc;
  disc.addEllipse(c, radius, radius);
  QPainterPath bite;
  // Cutting a slightly smaller circle, shifted right and up, leaves a crescent lit on its lower
  // left. The glow was painted first, so it shows through the part cut away.
  bite.addEllipse(c + QPointF(radius * 0.42, -radius * 0.22), radius * 0.9, radius * 0.9);
  QRadialGradient face(c - QPointF(radius * 0.4, 0), radius * 1.2);
  face.setColorAt(0, QColor(0xFF, 0xF6, 0xDC));
  face.setColorAt(1, QColor(0xE0, 0xC4, 0x8A));
  p.fillPath(disc.subtracted(bite), face);
}

// Sets no pen of its own and relies on Moon having left Qt::NoPen; otherwise each cloud would get
// an outline.
void Clouds(QPainter& p, double width) {
  Dice dice(21);
  for (int i = 0; i < 14; ++i) {
    const double y = dice.Uniform(170, 290);
    const double x = dice.Uniform(-60, width);
    const double w = dice.Uniform(90, 240);
    const double h = dice.Uniform(4, 10);
    QLinearGradient g(0, y - h, 0, y + h);
    g.setColorAt(0, QColor(0xD8, 0x80, 0x60, int(40 + (y - 170) * 0.5)));
    g.setColorAt(1, QColor(0x20, 0x14, 0x2A, 140));
    p.setBrush(g);
    p.drawEllipse(QRectF(x, y - h, w, 2 * h));
  }
}

// A keep on a crag: towers with pointed roofs, a wall, and a few lit windows.
void Castle(QPainter& p, double x, double ground) {
  const QColor dark(0x08, 0x07, 0x10);
  QPainterPath c;
  // Walls, towers and battlements overlap. The winding rule makes them one solid shape, where the
  // default odd-even rule would leave holes at the overlaps.
  c.setFillRule(Qt::WindingFill);
  struct Tower {
    double x, w, h;
  };
  const Tower towers[] = {{0, 14, 52},  {22, 18, 84},  {48, 12, 60}, {66, 22, 110},
                          {96, 12, 66}, {116, 16, 78}, {140, 10, 44}};
  c.addRect(QRectF(x - 4, ground - 36, 160, 58));  // the walls reach down into the rock
  for (const Tower& t : towers) {
    c.addRect(QRectF(x + t.x, ground - t.h, t.w, t.h));
    QPainterPath roof;
    roof.moveTo(x + t.x - 2, ground - t.h);
    roof.lineTo(x + t.x + t.w / 2, ground - t.h - t.w * 1.7);
    roof.lineTo(x + t.x + t.w + 2, ground - t.h);
    roof.closeSubpath();
    c.addPath(roof);
  }
  for (double bx = x - 4; bx < x + 156; bx += 6) c.addRect(QRectF(bx, ground - 40, 3, 4));
  p.fillPath(c.simplified(), dark);
  // A banner on the highest spire.
  p.setPen(QPen(dark, 1));
  // Tied to the tower {66, 22, 110}: its middle is at 66 + 11 = 77 and its roof ends 110 + 22 *
  // 1.7 = 147.4 above ground, so the pole starts just inside the tip. Change them together.
  p.drawLine(QPointF(x + 77, ground - 147), QPointF(x + 77, ground - 160));
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0x8A, 0x14, 0x12));
  QPainterPath flag;
  flag.moveTo(x + 77.5, ground - 160);
  flag.lineTo(x + 90, ground - 157);
  flag.lineTo(x + 77.5, ground - 154);
  p.drawPath(flag);
  Dice dice(5);
  for (const Tower& t : towers) {
    for (int i = 0; i < 2; ++i) {
      if (dice.Int(0, 2) == 0) continue;
      const double wy = ground - t.h + 12 + i * 18;
      if (wy > ground - 8) continue;
      QRadialGradient lamp(QPointF(x + t.x + t.w / 2, wy + 2), 6);
      lamp.setColorAt(0, QColor(0xFF, 0xB8, 0x50, 120));
      lamp.setColorAt(1, QColor(0xFF, 0xB8, 0x50, 0));
      p.setBrush(lamp);
      p.drawEllipse(QPointF(x + t.x + t.w / 2, wy + 2), 6, 6);
      p.setBrush(QColor(0xFF, 0xC8, 0x6A));
      p.drawRect(QRectF(x + t.x + t.w / 2 - 1, wy, 2, 4));
    }
  }
}

void Pines(QPainter& p, double from, double to, double ground, unsigned seed, const QColor& c) {
  Dice dice(seed);
  QPainterPath trees;
  trees.setFillRule(Qt::WindingFill);
  for (double x = from; x < to; x += dice.Uniform(4, 11)) {
    const double h = dice.Uniform(10, 26);
    const double w = h * 0.32;
    trees.moveTo(x, ground - h);
    trees.lineTo(x + w, ground + 1);
    trees.lineTo(x - w, ground + 1);
    trees.closeSubpath();
  }
  p.fillPath(trees.simplified(), c);
}

void Lake(QPainter& p, const QRectF& r, double moonX) {
  QLinearGradient water(0, kHorizon, 0, r.height());
  water.setColorAt(0.0, QColor(0x5A, 0x2E, 0x3E));
  water.setColorAt(0.25, QColor(0x22, 0x18, 0x34));
  water.setColorAt(1.0, QColor(0x04, 0x06, 0x12));
  p.fillRect(QRectF(0, kHorizon, r.width(), r.height() - kHorizon), water);
  Dice dice(33);
  // Ripples, and the moon's path of light across the water.
  p.setPen(Qt::NoPen);
  for (int i = 0; i < 240; ++i) {
    const double y = dice.Uniform(kHorizon + 3, r.height());
    const double x = dice.Uniform(0, r.width());
    // Ripples widen towards the viewer: the factor is about 0.53 just below the shore and 1.5 at
    // 120 below it. Those that run past the right edge are cut by the caller's clip.
    const double w = dice.Uniform(8, 40) * (0.5 + (y - kHorizon) / 120);
    p.setBrush(QColor(0x9A, 0x8A, 0xB0, int(dice.Uniform(10, 40))));
    p.drawRect(QRectF(x, y, w, 0.8));
  }
  for (double y = kHorizon + 4; y < r.height(); y += dice.Uniform(2.2, 4.5)) {
    // 0 at the shore and 1 at the bottom edge, making the streaks wider, looser and fainter as
    // they come nearer. The loop is entered just when the area reaches more than 4 below the
    // shore, so the divisor cannot be zero.
    const double depth = (y - kHorizon) / (r.height() - kHorizon);
    const double w = dice.Uniform(6, 30) * (0.4 + depth * 1.6);
    const double x = moonX + dice.Uniform(-10, 10) * (0.5 + depth * 2);
    p.setBrush(QColor(0xFF, 0xE4, 0xB0, int(190 * (1.0 - depth * 0.75))));
    p.drawRect(QRectF(x - w / 2, y, w, 1.0));
  }
}

void Logo(QPainter& p, const QRectF& r, const QString& display, const QString& serif) {
  const QFont big = Face(display, 80, QFont::Normal, 9);
  const QString name = QStringLiteral("DUSKMERE");
  const QFontMetricsF m(big);
  // This 9 repeats the one passed to Face, so change both together; taking it off shifts the
  // centred name 4.5 to the right.
  const double width = m.horizontalAdvance(name) - 9;
  const QPointF base(r.width() / 2 - width / 2, 162);
  QPainterPath glyphs;
  glyphs.addText(base, big, name);
  // A soft dark halo, then the gold letters with a bright edge.
  for (int i = 6; i >= 1; --i)
    p.strokePath(glyphs,
                 QPen(QColor(0, 0, 0, 26), i * 2.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.fillPath(glyphs.translated(0, 3), QColor(0, 0, 0, 160));
  // The two middle stops lie close together, which gives a sharp light-to-dark change across the
  // letters, like polished metal.
  QLinearGradient gold(0, base.y() - m.ascent() * 0.75, 0, base.y());
  gold.setColorAt(0.00, QColor(0xFF, 0xF4, 0xC8));
  gold.setColorAt(0.45, QColor(0xE8, 0xB8, 0x5A));
  gold.setColorAt(0.55, QColor(0xA8, 0x74, 0x28));
  gold.setColorAt(1.00, QColor(0xF0, 0xC8, 0x70));
  p.fillPath(glyphs, gold);
  p.strokePath(glyphs, QPen(QColor(0x3A, 0x22, 0x08), 1.1));

  // The motto between two rules with a gem.
  const double y = 188;
  const double cx = r.width() / 2;
  for (int side : {-1, 1}) {
    QLinearGradient fade(cx + side * 20, 0, cx + side * 230, 0);
    fade.setColorAt(0, QColor(0xE0, 0xB8, 0x68, 230));
    fade.setColorAt(1, QColor(0xE0, 0xB8, 0x68, 0));
    // The rectangle needs its left edge, hence the choice by side: the rules cover cx - 230 to cx
    // - 20 and cx + 20 to cx + 230, each fading outwards.
    p.fillRect(QRectF(side < 0 ? cx - 230 : cx + 20, y - 0.6, 210, 1.2), fade);
    Diamond(p, cx + side * 14, y, 2.6, QColor(0xD8, 0xB0, 0x60));
  }
  Gem(p, cx, y, 4.2, QColor(0xB8, 0x18, 0x14));
  Lettering(p, QRectF(0, y + 8, r.width(), 22), QStringLiteral("THE  TWILIGHT  REALM"),
            Face(serif, 15, QFont::Normal, 5), QColor(0xE4, 0xE8, 0xF4), QColor(0x9A, 0xA4, 0xC0));
}

}  // namespace

void PaintLandscape(QPainter& p, const QRect& area, const QString& display, const QString& serif) {
  p.save();
  // Set before the translation because area is in the caller's coordinates. It replaces any clip
  // the caller had until the final restore.
  p.setClipRect(area);
  p.translate(area.topLeft());
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF r(0, 0, area.width(), area.height());
  const QPointF moon(604, 86);

  Sky(p, r);
  Moon(p, moon, 27);
  Clouds(p, r.width());

  const auto far = Ridge(area.width(), 250, 70, 3);
  p.fillPath(RidgePath(far, kHorizon + 1), QColor(0x2C, 0x22, 0x44));
  QLinearGradient haze(0, 220, 0, kHorizon);
  haze.setColorAt(0, QColor(0xB0, 0x60, 0x50, 0));
  haze.setColorAt(1, QColor(0xB0, 0x60, 0x50, 90));
  // Painted between the two ridges so that it tints the far one and leaves the near one dark,
  // which gives depth.
  p.fillRect(QRectF(0, 200, r.width(), kHorizon - 200), haze);
  const auto mid = Ridge(area.width(), 282, 46, 9);
  p.fillPath(RidgePath(mid, kHorizon + 1), QColor(0x16, 0x12, 0x26));
  Castle(p, 96, 270);
  // The crag under the keep: rough rock falling to the water on both sides.
  QPainterPath crag;
  {
    // Base 0 makes these offsets rather than heights; 300 steps give the 301 values the loop
    // reads.
    const auto rock = Ridge(300, 0, 26, 13);
    crag.moveTo(40, kHorizon + 1);
    for (int i = 0; i <= 300; ++i) {
      // A hill of rock under the walls, steeper towards the water, rough all over.
      const double t = i / 300.0;
      const double hill = std::pow(std::sin(M_PI * t), 0.7);
      // At the ends hill is about 0, so the rock meets the shore at 318; in the middle it is 1 and
      // the top is near 268, hiding the foot of the walls, which reach down to 292.
      const double top = kHorizon - hill * (kHorizon - 268) + rock[size_t(i)] * (0.35 + hill * 0.4);
      // Without the limit a dip below the base line would, once mirrored, stick up above the
      // shore.
      crag.lineTo(40 + i, std::min(top, kHorizon + 1));
    }
    crag.lineTo(340, kHorizon + 1);
    crag.closeSubpath();
  }
  p.fillPath(crag, QColor(0x08, 0x07, 0x10));
  Pines(p, 0, 90, kHorizon, 41, QColor(0x07, 0x06, 0x0E));
  Pines(p, 560, r.width(), kHorizon, 43, QColor(0x07, 0x06, 0x0E));

  // The water is opaque and covers whatever the hills, crag and trees left below the shore, so it
  // has to follow them and precede the reflections.
  Lake(p, r, moon.x());
  // The shore's reflection: the near hills mirrored, dark and faint.
  p.save();
  // Together with the flip this maps y to 636 - y: a crag top at 268 is mirrored at 368, and the
  // shore at 318 stays in place.
  p.translate(0, 2 * kHorizon);
  p.scale(1, -1);
  p.fillPath(RidgePath(mid, kHorizon + 1), QColor(0x0A, 0x08, 0x14, 120));
  p.fillPath(crag, QColor(0x06, 0x05, 0x0C, 150));
  p.restore();
  QLinearGradient mist(0, kHorizon - 14, 0, kHorizon + 14);
  mist.setColorAt(0, QColor(0xC8, 0x98, 0xA0, 0));
  mist.setColorAt(0.5, QColor(0xC8, 0x98, 0xA0, 60));
  mist.setColorAt(1, QColor(0xC8, 0x98, 0xA0, 0));
  p.fillRect(QRectF(0, kHorizon - 14, r.width(), 28), mist);

  Logo(p, r, display, serif);

  // Comes last so that it darkens the title layer as well. With a width of 800 the radius is 496
  // and the darkening starts about 273 from the centre.
  QRadialGradient vignette(r.center(), r.width() * 0.62);
  vignette.setColorAt(0.55, QColor(0, 0, 0, 0));
  vignette.setColorAt(1.0, QColor(0, 0, 0, 170));
  p.fillRect(r, vignette);
  p.restore();
}

}  // namespace duskmere::skins
