// The controls of the main window and the skins they are drawn with.
#pragma once

#include <QFont>
#include <QImage>

#include "ui/MainTexts.h"

class QFrame;
class QLabel;
class QWidget;
class QWebEngineView;

namespace duskmere {

class TGauge;
class TImgBtn;

// Resource paths of the skins (24-bit bitmaps; the top-left pixel is the key colour).
inline constexpr char kMainSkinPath[] = ":/skins/main.bmp";
inline constexpr char kDialogSkinPath[] = ":/skins/dialog.bmp";

// The 800 x 599 main skin and the 200 x 250 dialog skin, loaded from the resources.
QImage MainSkin();
QImage DialogSkin();

// The one face of the launcher's texts: the closest sans-serif face the system has
// to the classic 8-point dialog face, 11 pixels high, regular.
QFont SkinFont();

// The controls of the main window, all children of the form BuildMainLayout was given.
struct MainControls {
  QLabel* Image1 = nullptr;    // hidden; holds the main skin
  TGauge* Gauge1 = nullptr;    // current file download
  TGauge* Gauge2 = nullptr;    // progress over all queued files
  QLabel* Label1 = nullptr;    // "File Download"
  QLabel* Label2 = nullptr;    // "Total Progress"
  QLabel* Label3 = nullptr;    // the status line
  QLabel* Label4 = nullptr;    // the download's speed and time left, at the status line's end
  TImgBtn* ImgBtn1 = nullptr;  // START
  TImgBtn* ImgBtn2 = nullptr;  // Full Check
  TImgBtn* ImgBtn3 = nullptr;  // Cancel
  TImgBtn* ImgBtn4 = nullptr;  // close cross
  TImgBtn* ImgBtn5 = nullptr;  // Settings
  QFrame* Panel1 = nullptr;    // hidden frame of the news page
  QWebEngineView* WebBrowser1 = nullptr;  // inside Panel1
};

// Gives form the main window's client size (800 x 599) and font and creates every
// control on it at its place, in creation order, with its pictures from the resources.
// The caller makes form frameless, names it and shapes it (ShapeWindow) itself, and
// attaches the buttons' OnClick. Children take the mouse, so presses on them never
// reach form's own handlers. A QApplication must exist.
MainControls BuildMainLayout(QWidget* form);

}  // namespace duskmere
