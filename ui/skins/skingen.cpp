// Draws the launcher's skins and button pictures and writes them as 24-bit bitmaps.
//   skingen OUTDIR
// The bitmaps are committed beside this program and built into the launcher as
// resources; run it again (QT_QPA_PLATFORM=offscreen) after changing the artwork.
#include <QDir>
#include <QGuiApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QRadialGradient>

#include <cmath>
#include <cstdio>

#include "ui/skins/Landscape.h"
#include "ui/skins/SkinArt.h"

namespace duskmere::skins {
namespace {

constexpr QRgb kMainKey = 0x00FF01;
constexpr QRgb kDialogKey = 0x00FF18;
const QString kSerif = QStringLiteral("Linux Libertine O");
const QString kDisplay = QStringLiteral("Linux Libertine Display O");
const QString kSans = QStringLiteral("Linux Biolinum O");

// Places of the main window's controls that the artwork is drawn around.
const QRect kPanel(12, 42, 774, 439);
const QRect kStart(686, 485, 96, 99);
const QRect kFullCheck(575, 506, 101, 27);
const QRect kCancel(575, 535, 101, 27);
const QRect kClose(768, 15, 20, 20);
const QRect kSettings(720, 18, 52, 15);
// The close cross's tile stays clear of the strip that Settings covers (x 768-771).
const QRect kCloseTile(772, 17, 16, 16);
const QRect kSettingsPlate(720, 18, 48, 15);

// The main window's outline: a rounded body with a small spire at the middle of the
// top edge, whose tip is the only frame pixel of row 0 (x = 398). Rows 597 and 598
// lie outside.
// A spire whose tip, at (x, top), is one pixel wide, flaring to halfWidth at base.
QPainterPath Spire(double x, double top, double base, double halfWidth) {
  const double h = base - top;
  QPainterPath spire;
  spire.moveTo(x, top);
  spire.cubicTo(x + 1.1, top + h * 0.5, x + 5.5, top + h * 0.85, x + halfWidth, base);
  spire.lineTo(x + halfWidth, base + 4.4);
  spire.lineTo(x - halfWidth, base + 4.4);
  spire.lineTo(x - halfWidth, base);
  spire.cubicTo(x - 5.5, top + h * 0.85, x - 1.1, top + h * 0.5, x, top);
  return spire;
}

QPainterPath MainOutline() {
  QPainterPath body;
  body.addRoundedRect(QRectF(2, 9, 796, 588), 16, 16);
  return body.united(Spire(398.5, -1.0, 9.6, 19.5));
}

// The dialog's outline: the same form, small, with its spire over the title.
QPainterPath DialogOutline() {
  QPainterPath body;
  body.addRoundedRect(QRectF(1, 6, 198, 243), 12, 12);
  return body.united(Spire(99.5, -1.0, 6.6, 13.5));
}

// A frame band: the outline's body less the same shape inset by width.
QPainterPath Band(const QRectF& outer, double radius, double width) {
  QPainterPath band;
  band.addRoundedRect(outer, radius, radius);
  QPainterPath inner;
  inner.addRoundedRect(outer.adjusted(width, width, -width, -width), radius - width / 2,
                       radius - width / 2);
  return band.subtracted(inner);
}

void Rivets(QPainter& p, const QRectF& frame, double step) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  auto rivet = [&](double x, double y) {
    QRadialGradient g(QPointF(x - 0.6, y - 0.6), 2.2);
    g.setColorAt(0, QColor(0xFF, 0xEC, 0xB0));
    g.setColorAt(1, QColor(0x4A, 0x32, 0x12));
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawEllipse(QPointF(x, y), 1.8, 1.8);
  };
  for (double y = frame.top() + 40; y < frame.bottom() - 30; y += step) {
    rivet(frame.left(), y);
    rivet(frame.right(), y);
  }
  p.restore();
}

// A horizontal rule of gold with a darker line under it.
void GoldRule(QPainter& p, int x1, int x2, int y) {
  p.fillRect(QRect(x1, y, x2 - x1 + 1, 1), QColor(0xC8, 0xA2, 0x58));
  p.fillRect(QRect(x1, y + 1, x2 - x1 + 1, 1), QColor(0x4A, 0x36, 0x16));
}

// A recess: a dark box with a shadow at the top-left and light at the bottom-right.
void Recess(QPainter& p, const QRect& r, const QColor& fill) {
  p.fillRect(r, fill);
  p.fillRect(QRect(r.left(), r.top(), r.width(), 1), QColor(0x02, 0x03, 0x06));
  p.fillRect(QRect(r.left(), r.top(), 1, r.height()), QColor(0x02, 0x03, 0x06));
  p.fillRect(QRect(r.left(), r.bottom(), r.width(), 1), QColor(0x3A, 0x44, 0x5A));
  p.fillRect(QRect(r.right(), r.top(), 1, r.height()), QColor(0x3A, 0x44, 0x5A));
}

// The bevelled bar of Full Check and Cancel; state 0 idle, 1 hover, 2 pressed, and
// -1 the unlit bar the skin shows while the button is hidden.
void Bar(QPainter& p, const QRect& r, const QString& text, int state) {
  QColor top, bottom, ink;
  switch (state) {
    case -1:
      top = QColor(0x22, 0x26, 0x30);
      bottom = QColor(0x14, 0x16, 0x1C);
      ink = QColor(0x4C, 0x52, 0x60);
      break;
    case 0:
      top = QColor(0x2A, 0x40, 0x74);
      bottom = QColor(0x12, 0x1E, 0x3E);
      ink = QColor(0xDC, 0xE6, 0xF6);
      break;
    case 1:
      top = QColor(0x46, 0x66, 0xB0);
      bottom = QColor(0x22, 0x38, 0x6E);
      ink = QColor(0xFF, 0xFF, 0xFF);
      break;
    default:
      top = QColor(0x0E, 0x18, 0x34);
      bottom = QColor(0x16, 0x24, 0x48);
      ink = QColor(0x8C, 0x98, 0xB4);
      break;
  }
  // The bar with its corners cut by two pixels, so that the recess shows there.
  auto chamfered = [&p](const QBrush& brush, const QRect& a) {
    p.fillRect(QRect(a.left() + 2, a.top(), a.width() - 4, 1), brush);
    p.fillRect(QRect(a.left() + 1, a.top() + 1, a.width() - 2, 1), brush);
    p.fillRect(QRect(a.left(), a.top() + 2, a.width(), a.height() - 4), brush);
    p.fillRect(QRect(a.left() + 1, a.bottom() - 1, a.width() - 2, 1), brush);
    p.fillRect(QRect(a.left() + 2, a.bottom(), a.width() - 4, 1), brush);
  };
  const bool sunk = state == 2;
  const QColor light = sunk ? QColor(0x04, 0x06, 0x10) : top.lighter(175);
  const QColor dark = sunk ? top.lighter(170) : QColor(0x04, 0x06, 0x10);
  // Light on the top and left edges (a raised bar) or, pressed, on the bottom and right.
  chamfered(dark, r);
  chamfered(light, r.adjusted(0, 0, -1, -1));
  QLinearGradient g(r.topLeft(), r.bottomLeft());
  g.setColorAt(0, top);
  g.setColorAt(1, bottom);
  chamfered(g, r.adjusted(1, 1, -1, -1));
  if (!sunk && state >= 0) {
    // A sheen over the upper half.
    QLinearGradient sheen(r.topLeft(), QPoint(r.left(), r.center().y()));
    sheen.setColorAt(0, QColor(255, 255, 255, state == 1 ? 60 : 36));
    sheen.setColorAt(1, QColor(255, 255, 255, 0));
    p.fillRect(r.adjusted(2, 2, -2, -r.height() / 2), sheen);
  }
  const QRectF box = QRectF(r).translated(sunk ? 1 : 0, sunk ? 1 : 0);
  Lettering(p, box, text, Face(kSans, 13, QFont::Bold, 0.6), ink, ink.darker(125), false);
}

// The START button: a metal ring around a round face. state as for Bar.
void StartButton(QPainter& p, const QRectF& r, int state) {
  const QPointF c = r.center();
  const double ring = 47.0;
  const double face = 38.5;
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  // Shadow and ring.
  p.setBrush(QColor(0, 0, 0, 150));
  p.drawEllipse(c + QPointF(0, 1.5), ring + 0.5, ring + 0.5);
  QPainterPath ringPath;
  ringPath.addEllipse(c, ring, ring);
  FillSteel(p, ringPath, QRectF(c.x() - ring, c.y() - ring, 2 * ring, 2 * ring));
  QConicalGradient sheen(c, 60);
  sheen.setColorAt(0.0, QColor(255, 255, 255, 90));
  sheen.setColorAt(0.25, QColor(255, 255, 255, 0));
  sheen.setColorAt(0.5, QColor(255, 255, 255, 70));
  sheen.setColorAt(0.75, QColor(255, 255, 255, 0));
  sheen.setColorAt(1.0, QColor(255, 255, 255, 90));
  p.setBrush(sheen);
  p.drawEllipse(c, ring, ring);
  // Bolts around the ring.
  for (int i = 0; i < 8; ++i) {
    const double a = i * M_PI / 4 + M_PI / 8;
    const QPointF b = c + QPointF(std::cos(a), std::sin(a)) * ((ring + face) / 2 + 0.5);
    QRadialGradient bg(b - QPointF(0.5, 0.5), 2.0);
    bg.setColorAt(0, QColor(0xF4, 0xF4, 0xF8));
    bg.setColorAt(1, QColor(0x30, 0x34, 0x3C));
    p.setBrush(bg);
    p.drawEllipse(b, 1.7, 1.7);
  }
  p.setBrush(QColor(0x0A, 0x0A, 0x0C));
  p.drawEllipse(c, face + 1.6, face + 1.6);

  QColor hi, mid, low, ink1, ink2;
  switch (state) {
    case -1:
      hi = QColor(0x4A, 0x40, 0x40);
      mid = QColor(0x2A, 0x22, 0x22);
      low = QColor(0x12, 0x0E, 0x0E);
      ink1 = QColor(0x5A, 0x50, 0x48);
      ink2 = QColor(0x3A, 0x32, 0x2C);
      break;
    case 0:
      hi = QColor(0xB0, 0x28, 0x22);
      mid = QColor(0x6E, 0x0E, 0x0E);
      low = QColor(0x2C, 0x04, 0x06);
      ink1 = QColor(0xFF, 0xE6, 0x9A);
      ink2 = QColor(0xC0, 0x8A, 0x2E);
      break;
    case 1:
      hi = QColor(0xFF, 0x5A, 0x40);
      mid = QColor(0xC0, 0x1C, 0x16);
      low = QColor(0x5C, 0x06, 0x08);
      ink1 = QColor(0xFF, 0xFF, 0xFF);
      ink2 = QColor(0xF0, 0xE8, 0xE0);
      break;
    default:
      hi = QColor(0x8C, 0x18, 0x14);
      mid = QColor(0x9C, 0x14, 0x12);
      low = QColor(0x40, 0x04, 0x06);
      ink1 = QColor(0xFF, 0xFF, 0xFF);
      ink2 = QColor(0xE0, 0xD8, 0xD0);
      break;
  }
  const bool sunk = state == 2;
  QRadialGradient fg(c + QPointF(-8, sunk ? 6 : -12), face * 1.5);
  fg.setColorAt(0, hi);
  fg.setColorAt(0.5, mid);
  fg.setColorAt(1, low);
  p.setBrush(fg);
  p.drawEllipse(c, face, face);
  if (sunk) {
    // The pressed face: a fine grid of light and dark lines and a shadow inside.
    QPainterPath disc;
    disc.addEllipse(c, face, face);
    p.setClipPath(disc);
    p.setPen(QPen(QColor(0, 0, 0, 90), 1));
    for (double x = c.x() - face; x < c.x() + face; x += 4)
      p.drawLine(QPointF(x, c.y() - face), QPointF(x, c.y() + face));
    for (double y = c.y() - face; y < c.y() + face; y += 4)
      p.drawLine(QPointF(c.x() - face, y), QPointF(c.x() + face, y));
    p.setPen(Qt::NoPen);
    QRadialGradient inner(c, face);
    inner.setColorAt(0.75, QColor(0, 0, 0, 0));
    inner.setColorAt(1.0, QColor(0, 0, 0, 150));
    p.setBrush(inner);
    p.drawEllipse(c, face, face);
    p.setClipping(false);
  } else if (state >= 0) {
    // A glossy highlight on the upper half of the face.
    QLinearGradient gloss(c.x(), c.y() - face, c.x(), c.y());
    gloss.setColorAt(0, QColor(255, 255, 255, state == 1 ? 110 : 70));
    gloss.setColorAt(1, QColor(255, 255, 255, 0));
    p.setBrush(gloss);
    p.drawEllipse(QRectF(c.x() - face * 0.78, c.y() - face * 0.95, face * 1.56, face * 1.05));
  }
  if (state == 1) {
    QRadialGradient glow(c, face);
    glow.setColorAt(0, QColor(255, 160, 90, 70));
    glow.setColorAt(1, QColor(255, 160, 90, 0));
    p.setBrush(glow);
    p.drawEllipse(c, face, face);
  }
  const QRectF box(c.x() - face, c.y() - 12 + (sunk ? 1 : 0), 2 * face, 24);
  Lettering(p, box.translated(sunk ? 1 : 0, 0), QStringLiteral("START"),
            Face(kSerif, 19, QFont::Bold, 1.2), ink1, ink2, state >= 0);
  p.restore();
}

void CloseTile(QPainter& p, const QRect& r, const QColor& fill) {
  p.save();
  p.fillRect(r, fill);
  p.fillRect(QRect(r.left(), r.top(), r.width(), 1), fill.lighter(150));
  p.fillRect(QRect(r.left(), r.top(), 1, r.height()), fill.lighter(150));
  p.fillRect(QRect(r.left(), r.bottom(), r.width(), 1), fill.darker(250));
  p.fillRect(QRect(r.right(), r.top(), 1, r.height()), fill.darker(250));
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor(0xEE, 0xEE, 0xF0), 2.0, Qt::SolidLine, Qt::RoundCap));
  const QRectF x = QRectF(r).adjusted(4.5, 4.5, -4.5, -4.5);
  p.drawLine(x.topLeft(), x.bottomRight());
  p.drawLine(x.topRight(), x.bottomLeft());
  p.restore();
}

// The Settings plate; state 0 idle (dark brown), 1 hover, 2 pressed.
void SettingsPlate(QPainter& p, const QRect& r, int state) {
  const QColor fill = state == 0 ? QColor(0x3C, 0x26, 0x16) : QColor(0x7A, 0x34, 0x22);
  const QColor ink = state == 2 ? QColor(0xB8, 0x9C, 0x84) : QColor(0xF0, 0xE2, 0xC8);
  p.fillRect(r, fill);
  p.fillRect(QRect(r.left(), r.top(), r.width(), 1),
             state == 2 ? fill.darker(200) : fill.lighter(160));
  p.fillRect(QRect(r.left(), r.bottom(), r.width(), 1),
             state == 2 ? fill.lighter(150) : fill.darker(220));
  p.fillRect(QRect(r.left(), r.top(), 1, r.height()), fill.lighter(130));
  p.fillRect(QRect(r.right(), r.top(), 1, r.height()), fill.darker(200));
  QFont font = Face(kSans, 11, QFont::Bold, 0.3);
  p.save();
  p.setFont(font);
  p.setPen(ink);
  p.drawText(QRectF(r).translated(state == 2 ? 1 : 0, state == 2 ? 1 : 0), Qt::AlignCenter,
             QStringLiteral("Settings"));
  p.restore();
}

QImage MainSkin() {
  QImage img(800, 599, QImage::Format_RGB32);
  img.fill(QColor(0x10, 0x12, 0x1A));
  const QPainterPath outline = MainOutline();
  {
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    // Title strip and bottom bar: dark leather-blue.
    QLinearGradient strip(0, 9, 0, 42);
    strip.setColorAt(0, QColor(0x26, 0x22, 0x28));
    strip.setColorAt(1, QColor(0x0E, 0x0E, 0x14));
    p.fillRect(QRect(0, 0, 800, 42), strip);
    QLinearGradient bar(0, 482, 0, 597);
    bar.setColorAt(0, QColor(0x1C, 0x22, 0x32));
    bar.setColorAt(0.5, QColor(0x12, 0x16, 0x22));
    bar.setColorAt(1, QColor(0x0A, 0x0C, 0x12));
    p.fillRect(QRect(0, 482, 800, 117), bar);
    p.end();
    Grain(img, QRect(0, 0, 800, 42), 4, 11);
    Grain(img, QRect(0, 482, 800, 117), 4, 12);
  }
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  PaintLandscape(p, kPanel, kDisplay, kSerif);

  // Frame around the news area.
  p.setRenderHint(QPainter::Antialiasing, false);
  p.setPen(QColor(0x6A, 0x50, 0x26));
  p.setBrush(Qt::NoBrush);
  p.drawRect(kPanel.adjusted(-1, -1, 0, 0));
  GoldRule(p, 12, 786, 482);

  // Title strip.
  GoldRule(p, 12, 786, 40);
  Lettering(p, QRectF(250, 12, 300, 28), QStringLiteral("DUSKMERE"),
            Face(kDisplay, 21, QFont::Normal, 5), QColor(0xFF, 0xEA, 0xA8),
            QColor(0xB0, 0x80, 0x34));
  p.setRenderHint(QPainter::Antialiasing);
  for (int side : {-1, 1}) {
    const double x0 = 399 + side * 86;
    QLinearGradient fade(x0, 0, x0 + side * 190, 0);
    fade.setColorAt(0, QColor(0xC8, 0xA2, 0x58));
    fade.setColorAt(1, QColor(0xC8, 0xA2, 0x58, 0));
    p.fillRect(QRectF(std::min(x0, x0 + side * 190), 25.5, 190, 1), fade);
    Diamond(p, x0, 26, 3.2, QColor(0xD8, 0xB0, 0x60));
    Diamond(p, x0 + side * 10, 26, 1.8, QColor(0x9E, 0x1C, 0x18));
  }
  p.setRenderHint(QPainter::Antialiasing, false);
  SettingsPlate(p, kSettingsPlate, 0);
  CloseTile(p, kCloseTile, QColor(0x38, 0x3A, 0x40));

  // Bottom bar: the status and progress recess, the captions, the progress slots.
  Recess(p, QRect(20, 506, 546, 54), QColor(0x08, 0x0A, 0x10));
  Diamond(p, 32, 532.5, 2.6, QColor(0x3E, 0x5B, 0x96));
  Diamond(p, 32, 546.5, 2.6, QColor(0x8E, 0x41, 0x49));
  p.setRenderHint(QPainter::Antialiasing, false);
  for (int top : {531, 546}) {
    p.fillRect(QRect(126, top - 1, 431, 7), QColor(0x2E, 0x36, 0x48));
    p.fillRect(QRect(127, top, 429, 5), Qt::black);
  }
  GoldRule(p, 24, 562, 569);
  Lettering(p, QRectF(24, 572, 540, 14), QStringLiteral("The  Realm  beyond  the  Twilight  Mere"),
            Face(kSerif, 11, QFont::Normal, 1.5), QColor(0x6E, 0x78, 0x8E),
            QColor(0x4A, 0x52, 0x66), false);
  Recess(p, QRect(572, 503, 107, 62), QColor(0x06, 0x08, 0x0C));
  Bar(p, kFullCheck, QStringLiteral("Full Check"), -1);
  Bar(p, kCancel, QStringLiteral("Cancel"), -1);
  StartButton(p, kStart, -1);

  // The metal frame and its spire.
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF outer(2, 9, 796, 588);
  QPainterPath band = Band(outer, 16, 9);
  FillBronze(p, band, QRectF(0, 0, 800, 14));
  QPainterPath inside;
  inside.addRoundedRect(outer.adjusted(9, 9, -9, -9), 11.5, 11.5);
  p.strokePath(inside, QPen(QColor(0x22, 0x16, 0x06), 1.2));
  QPainterPath edge;
  edge.addRoundedRect(outer.adjusted(0.5, 0.5, -0.5, -0.5), 15.5, 15.5);
  p.strokePath(edge, QPen(QColor(0x2A, 0x1C, 0x08), 1.0));
  QPainterPath trim;
  trim.addRoundedRect(outer.adjusted(3.5, 3.5, -3.5, -3.5), 13, 13);
  p.strokePath(trim, QPen(QColor(0xF0, 0xD2, 0x8A, 160), 0.8));
  Rivets(p, QRectF(6.5, 9, 787, 588), 56);
  QPainterPath spire = MainOutline().subtracted([] {
    QPainterPath b;
    b.addRect(QRectF(0, 10.5, 800, 600));
    return b;
  }());
  FillBronze(p, spire, QRectF(0, 0, 800, 10));
  p.strokePath(spire, QPen(QColor(0x2A, 0x1C, 0x08), 0.8));
  Gem(p, 398.5, 10.5, 3.4, QColor(0xC0, 0x18, 0x14));
  for (QPointF corner : {QPointF(13, 585), QPointF(786, 585)})
    Gem(p, corner.x(), corner.y(), 3.6, QColor(0xB0, 0x16, 0x12));
  p.end();
  CutOutline(img, outline, kMainKey);
  return img;
}

QImage DialogSkin() {
  QImage img(200, 250, QImage::Format_RGB32);
  img.fill(QColor(0x1A, 0x24, 0x38));
  QPainter p(&img);
  QLinearGradient strip(0, 6, 0, 38);
  strip.setColorAt(0, QColor(0x26, 0x22, 0x28));
  strip.setColorAt(1, QColor(0x0E, 0x0E, 0x14));
  p.fillRect(QRect(0, 0, 200, 39), strip);
  p.end();
  Grain(img, QRect(0, 0, 200, 39), 4, 31);
  p.begin(&img);
  GoldRule(p, 8, 191, 38);
  Lettering(p, QRectF(40, 11, 120, 26), QStringLiteral("Settings"),
            Face(kDisplay, 18, QFont::Normal, 2), QColor(0xFF, 0xEA, 0xA8),
            QColor(0xB0, 0x80, 0x34));
  p.setRenderHint(QPainter::Antialiasing);
  for (int side : {-1, 1}) {
    Diamond(p, 100 + side * 52, 24, 2.8, QColor(0xD8, 0xB0, 0x60));
    QLinearGradient fade(100 + side * 58, 0, 100 + side * 88, 0);
    fade.setColorAt(0, QColor(0xC8, 0xA2, 0x58));
    fade.setColorAt(1, QColor(0xC8, 0xA2, 0x58, 0));
    p.fillRect(QRectF(side < 0 ? 12 : 158, 23.5, 30, 1), fade);
  }
  // A rule over the two buttons, and the shallow plates they sit on.
  p.setRenderHint(QPainter::Antialiasing, false);
  GoldRule(p, 24, 175, 198);
  for (int x : {37, 103}) Recess(p, QRect(x, 209, 61, 27), QColor(0x14, 0x1C, 0x2C));

  p.setRenderHint(QPainter::Antialiasing);
  const QRectF outer(1, 6, 198, 243);
  QPainterPath band = Band(outer, 12, 7);
  FillBronze(p, band, QRectF(0, 5, 200, 10));
  QPainterPath inside;
  inside.addRoundedRect(outer.adjusted(7, 7, -7, -7), 8.5, 8.5);
  p.strokePath(inside, QPen(QColor(0x22, 0x16, 0x06), 1.2));
  QPainterPath trim;
  trim.addRoundedRect(outer.adjusted(3, 3, -3, -3), 10, 10);
  p.strokePath(trim, QPen(QColor(0xF0, 0xD2, 0x8A, 150), 0.8));
  QPainterPath spire = DialogOutline().subtracted([] {
    QPainterPath b;
    b.addRect(QRectF(0, 7.5, 200, 250));
    return b;
  }());
  FillBronze(p, spire, QRectF(0, 0, 200, 8));
  p.strokePath(spire, QPen(QColor(0x2A, 0x1C, 0x08), 0.8));
  Gem(p, 99.5, 7.5, 2.6, QColor(0xC0, 0x18, 0x14));
  for (QPointF corner : {QPointF(11, 239), QPointF(189, 239)})
    Gem(p, corner.x(), corner.y(), 3.0, QColor(0xB0, 0x16, 0x12));
  p.end();
  CutOutline(img, DialogOutline(), kDialogKey);
  return img;
}

// The three pictures of a button: the skin under it with each state drawn on top.
template <typename Draw>
void WriteButton(const QDir& dir, const QImage& skin, const QRect& place, const QString& name,
                 Draw draw, bool& ok) {
  const char* suffix[] = {"", "_up", "_down"};
  for (int state = 0; state < 3; ++state) {
    QImage pic = skin.copy(place);
    QPainter p(&pic);
    p.translate(-place.topLeft());
    draw(p, state);
    p.end();
    ok &= pic.save(dir.filePath(name + QLatin1String(suffix[state]) + ".bmp"), "BMP");
  }
}

}  // namespace
}  // namespace duskmere::skins

int main(int argc, char** argv) {
  using namespace duskmere::skins;
  QGuiApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: skingen OUTDIR\n");
    return 2;
  }
  const QDir dir(QString::fromLocal8Bit(argv[1]));
  const QImage main = MainSkin();
  bool ok = main.save(dir.filePath("main.bmp"), "BMP");
  ok &= DialogSkin().save(dir.filePath("dialog.bmp"), "BMP");
  WriteButton(
      dir, main, kStart, "start", [](QPainter& p, int s) { StartButton(p, kStart, s); }, ok);
  WriteButton(
      dir, main, kFullCheck, "fullcheck",
      [](QPainter& p, int s) { Bar(p, kFullCheck, QStringLiteral("Full Check"), s); }, ok);
  WriteButton(
      dir, main, kCancel, "cancel",
      [](QPainter& p, int s) { Bar(p, kCancel, QStringLiteral("Cancel"), s); }, ok);
  WriteButton(
      dir, main, kClose, "close",
      [](QPainter& p, int s) {
        // Idle, the cross is the one the skin shows; hover and press light it red.
        if (s == 1) CloseTile(p, kCloseTile, QColor(0xB4, 0x1E, 0x1A));
        if (s == 2) CloseTile(p, kCloseTile, QColor(0x6E, 0x0E, 0x0C));
      },
      ok);
  WriteButton(
      dir, main, kSettings, "settings",
      [](QPainter& p, int s) {
        if (s != 0) SettingsPlate(p, kSettingsPlate, s);  // idle: the skin's own plate
      },
      ok);
  if (!ok) {
    std::fprintf(stderr, "skingen: cannot write the bitmaps into %s\n", argv[1]);
    return 1;
  }
  return 0;
}
