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

QRect Rect(const LayoutBox& box) {
  return QRect(box.Left, box.Top, box.Width, box.Height);
}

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
QLabel* MakeCaption(QWidget* form, const char* name, const CaptionPlace& place) {
  const QString caption = QString::fromLatin1(place.Caption);
  QLabel* label = MakeLabel(form, name, caption, kCaptionColor);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  const int width = label->fontMetrics().horizontalAdvance(caption);
  label->setGeometry(QRect(QPoint(place.Left, place.Top), QSize(width, kLabelHeight)));
  return label;
}

TGauge* MakeGauge(QWidget* form, const char* name, const LayoutBox& box, QRgb bar) {
  auto* gauge = new TGauge(form);
  gauge->setObjectName(QLatin1String(name));
  gauge->setGeometry(Rect(box));
  gauge->SetBackColor(QColor(QRgb(kGaugeBackColor)));
  gauge->SetForeColor(QColor(bar));
  gauge->SetProgress(0);
  return gauge;
}

TImgBtn* MakeButton(QWidget* form, const char* name, const ButtonPlace& place) {
  const QString pictures = QString::fromLatin1(place.Pictures);
  auto* button = new TImgBtn(form);
  button->setObjectName(QLatin1String(name));
  button->setGeometry(Rect(place.Box));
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
  QStringList families;
  for (const char* family : kSkinFontFamilies) families.push_back(QString::fromLatin1(family));
  font.setFamilies(families);
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(kSkinFontPixels);
  font.setWeight(QFont::Normal);
  font.setItalic(false);
  return font;
}

MainControls BuildMainLayout(QWidget* form) {
  form->setFixedSize(kMainWidth, kMainHeight);
  form->setFont(SkinFont());

  MainControls c;
  c.Image1 = new QLabel(form);
  c.Image1->setObjectName(QStringLiteral("Image1"));
  c.Image1->setGeometry(0, 0, kMainWidth, kMainHeight);
  c.Image1->setPixmap(QPixmap::fromImage(MainSkin()));
  c.Image1->hide();

  c.Gauge1 = MakeGauge(form, "Gauge1", kGauge1Box, kGauge1Color);
  c.Gauge2 = MakeGauge(form, "Gauge2", kGauge2Box, kGauge2Color);
  c.Label1 = MakeCaption(form, "Label1", kLabel1Place);
  c.Label2 = MakeCaption(form, "Label2", kLabel2Place);

  c.Label3 = MakeLabel(form, "Label3", QString::fromLatin1(kInitialStatusText), kStatusColor);
  c.Label3->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  c.Label3->setGeometry(Rect(kLabel3Box));
  c.Label3->setFixedSize(Rect(kLabel3Box).size());  // a long status is clipped, never widens it
  c.Label4 = MakeLabel(form, "Label4", QString(), kCaptionColor);
  c.Label4->setAlignment(Qt::AlignRight | Qt::AlignTop);
  c.Label4->setGeometry(Rect(kLabel4Box));
  c.Label4->setFixedSize(Rect(kLabel4Box).size());

  c.ImgBtn1 = MakeButton(form, "ImgBtn1", kImgBtn1Place);
  c.ImgBtn2 = MakeButton(form, "ImgBtn2", kImgBtn2Place);
  c.ImgBtn3 = MakeButton(form, "ImgBtn3", kImgBtn3Place);
  c.ImgBtn4 = MakeButton(form, "ImgBtn4", kImgBtn4Place);
  c.ImgBtn5 = MakeButton(form, "ImgBtn5", kImgBtn5Place);

  c.Panel1 = new QFrame(form);
  c.Panel1->setObjectName(QStringLiteral("Panel1"));
  c.Panel1->setFrameShape(QFrame::NoFrame);
  c.Panel1->setGeometry(Rect(kPanel1Box));
  c.Panel1->setAttribute(Qt::WA_NoMousePropagation);
  c.Panel1->hide();

  // Two pixels larger than the panel on every side, so that no border of the view
  // shows: the page fills the panel exactly.
  c.WebBrowser1 = new QWebEngineView(c.Panel1);
  c.WebBrowser1->setObjectName(QStringLiteral("WebBrowser1"));
  c.WebBrowser1->setGeometry(Rect(kBrowserInPanelBox));
  c.WebBrowser1->setFocusPolicy(Qt::ClickFocus);  // no tab stop
  c.WebBrowser1->setToolTip(QString());
  return c;
}

}  // namespace duskmere
