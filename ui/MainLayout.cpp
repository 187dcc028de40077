#include "ui/MainLayout.h"

#include <QFrame>
#include <QLabel>
#include <QPixmap>
#include <QWebEngineView>

#include "ui/Gauge.h"
#include "ui/ImgBtn.h"

// The skins are linked into the static ui library; nothing else refers to their
// registration, so it is pulled in explicitly (outside any namespace, as Qt needs).
static void InitSkinResources() {
  Q_INIT_RESOURCE(skins);
}

namespace duskmere {
namespace {

constexpr QRgb kCaptionColor = 0x859DB3;
constexpr QRgb kStatusColor = 0x5E7F8F;
constexpr QRgb kGauge1Color = 0x3E5B96;
constexpr QRgb kGauge2Color = 0x8E4149;
constexpr int kLabelHeight = 13;

QImage LoadSkin(const char* path) {
  InitSkinResources();
  return QImage(QString::fromLatin1(path));
}

QPixmap ButtonPicture(const QString& name) {
  InitSkinResources();
  return QPixmap(QStringLiteral(":/skins/%1.bmp").arg(name));
}

QLabel* MakeLabel(QWidget* form, const char* name, const QString& caption, QRgb color) {
  auto* label = new QLabel(caption, form);
  label->setObjectName(QLatin1String(name));
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, QColor(color));
  label->setPalette(palette);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(false);
  // A press on a caption is the caption's: it must not start a drag of the window.
  label->setAttribute(Qt::WA_NoMousePropagation);
  return label;
}

// A caption sized to its text, as a fixed label left of its gauge.
QLabel* MakeCaption(QWidget* form, const char* name, const QString& caption, QPoint place) {
  QLabel* label = MakeLabel(form, name, caption, kCaptionColor);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  const int width = label->fontMetrics().horizontalAdvance(caption);
  label->setGeometry(QRect(place, QSize(width, kLabelHeight)));
  return label;
}

TGauge* MakeGauge(QWidget* form, const char* name, QRect geometry, QRgb bar) {
  auto* gauge = new TGauge(form);
  gauge->setObjectName(QLatin1String(name));
  gauge->setGeometry(geometry);
  gauge->SetBackColor(Qt::black);
  gauge->SetForeColor(QColor(bar));
  gauge->SetProgress(0);
  return gauge;
}

TImgBtn* MakeButton(QWidget* form, const char* name, QRect geometry, const QString& pictures) {
  auto* button = new TImgBtn(form);
  button->setObjectName(QLatin1String(name));
  button->setGeometry(geometry);
  button->SetPicDown(ButtonPicture(pictures + QStringLiteral("_down")));
  button->SetPicUp(ButtonPicture(pictures + QStringLiteral("_up")));
  button->SetPic(ButtonPicture(pictures));
  button->Supported = true;
  return button;
}

}  // namespace

QImage MainSkin() {
  return LoadSkin(kMainSkinPath);
}

QImage DialogSkin() {
  return LoadSkin(kDialogSkinPath);
}

QFont SkinFont() {
  QFont font;
  // The classic face first, where a system has it; then its metric twins.
  font.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("Microsoft Sans Serif"),
                    QStringLiteral("Liberation Sans"), QStringLiteral("Arial"),
                    QStringLiteral("DejaVu Sans")});
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(11);
  font.setWeight(QFont::Normal);
  font.setItalic(false);
  return font;
}

MainControls BuildMainLayout(QWidget* form) {
  form->setFixedSize(800, 599);
  form->setFont(SkinFont());

  MainControls c;
  c.Image1 = new QLabel(form);
  c.Image1->setObjectName(QStringLiteral("Image1"));
  c.Image1->setGeometry(0, 0, 800, 599);
  c.Image1->setPixmap(QPixmap::fromImage(MainSkin()));
  c.Image1->hide();

  c.Gauge1 = MakeGauge(form, "Gauge1", QRect(127, 531, 430, 5), kGauge1Color);
  c.Gauge2 = MakeGauge(form, "Gauge2", QRect(127, 546, 430, 5), kGauge2Color);
  c.Label1 = MakeCaption(form, "Label1", QStringLiteral("File Download"), QPoint(41, 526));
  c.Label2 = MakeCaption(form, "Label2", QStringLiteral("Total Progress"), QPoint(41, 540));

  c.Label3 = MakeLabel(form, "Label3", QString::fromLatin1(kInitialStatusText), kStatusColor);
  c.Label3->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  c.Label3->setGeometry(128, 512, 429, kLabelHeight);
  c.Label3->setFixedSize(429, kLabelHeight);  // a long status is clipped, never widens it
  c.Label4 = MakeLabel(form, "Label4", QString(), kCaptionColor);
  c.Label4->setAlignment(Qt::AlignRight | Qt::AlignTop);
  c.Label4->setGeometry(437, 512, 120, kLabelHeight);
  c.Label4->setFixedSize(120, kLabelHeight);

  c.ImgBtn1 = MakeButton(form, "ImgBtn1", QRect(686, 485, 96, 99), QStringLiteral("start"));
  c.ImgBtn2 = MakeButton(form, "ImgBtn2", QRect(575, 506, 101, 27), QStringLiteral("fullcheck"));
  c.ImgBtn3 = MakeButton(form, "ImgBtn3", QRect(575, 535, 101, 27), QStringLiteral("cancel"));
  c.ImgBtn4 = MakeButton(form, "ImgBtn4", QRect(768, 15, 20, 20), QStringLiteral("close"));
  c.ImgBtn5 = MakeButton(form, "ImgBtn5", QRect(720, 18, 52, 15), QStringLiteral("settings"));

  c.Panel1 = new QFrame(form);
  c.Panel1->setObjectName(QStringLiteral("Panel1"));
  c.Panel1->setFrameShape(QFrame::NoFrame);
  c.Panel1->setGeometry(12, 42, 774, 439);
  c.Panel1->setAttribute(Qt::WA_NoMousePropagation);
  c.Panel1->hide();

  // Two pixels larger than the panel on every side, so that no border of the view
  // shows: the page fills the panel exactly.
  c.WebBrowser1 = new QWebEngineView(c.Panel1);
  c.WebBrowser1->setObjectName(QStringLiteral("WebBrowser1"));
  c.WebBrowser1->setGeometry(-2, -2, 778, 443);
  c.WebBrowser1->setFocusPolicy(Qt::ClickFocus);  // no tab stop
  c.WebBrowser1->setToolTip(QString());
  return c;
}

}  // namespace duskmere
