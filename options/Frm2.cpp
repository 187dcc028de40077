#include "options/Frm2.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPixmap>
#include <QScreen>
#include <QStyle>
#include <QStyleFactory>
#include <QToolButton>
#include <QWindow>
#include <algorithm>
#include <array>
#include <exception>

#include "ui/MainLayout.h"

namespace duskmere {
namespace {

constexpr QRgb kListBack = 0x2F3C53;
constexpr QRgb kListText = 0xCACACA;
constexpr QRgb kButtonText = 0xE8E8E8;
constexpr int kWidth = 200;
constexpr int kHeight = 250;
// The captions stand right-aligned left of the controls, their right edges on one line.
constexpr int kCaptionRight = 81;

void SetColours(QWidget* control, QRgb back, QRgb text) {
  QPalette palette = control->palette();
  for (auto role : {QPalette::Window, QPalette::Base, QPalette::Button}) {
    palette.setColor(role, QColor(back));
  }
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    palette.setColor(role, QColor(text));
  }
  control->setPalette(palette);
}

// A caption that keeps its right edge at kCaptionRight: a text wider than the place it
// was drawn for grows to the left instead of being cut.
QLabel* MakeCaption(QWidget* form, const char* name, const char* text, QRect place) {
  auto* label = new QLabel(QString::fromLatin1(text), form);
  label->setObjectName(QLatin1String(name));
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, QColor(kListText));
  label->setPalette(palette);
  label->setTextFormat(Qt::PlainText);
  label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  // A press on a caption is the caption's: it must not start a drag of the window.
  label->setAttribute(Qt::WA_NoMousePropagation);
  const int width = std::max(place.width(), label->fontMetrics().horizontalAdvance(label->text()));
  label->setGeometry(place.right() + 1 - width, place.top(), width, place.height());
  return label;
}

template <std::size_t N>
QComboBox* MakeList(QWidget* form, QStyle* style, const char* name, QRect place,
                    const std::array<const char*, N>& items, bool flat) {
  auto* list = new QComboBox(form);
  list->setObjectName(QLatin1String(name));
  list->setStyle(style);
  list->setEditable(false);
  for (const char* item : items) list->addItem(QString::fromLatin1(item));
  list->setCurrentIndex(-1);
  list->setGeometry(place);
  list->setFrame(!flat);
  SetColours(list, kListBack, kListText);
  SetColours(list->view(), kListBack, kListText);
  return list;
}

QCheckBox* MakeCheck(QWidget* form, QStyle* style, const char* name, const char* text,
                     QRect place) {
  auto* check = new QCheckBox(QString::fromLatin1(text), form);
  check->setObjectName(QLatin1String(name));
  check->setStyle(style);
  check->setGeometry(place);
  check->setChecked(false);
  check->setAutoFillBackground(true);
  SetColours(check, kListBack, kListText);
  return check;
}

QToolButton* MakeSpeedButton(QWidget* form, const char* name, const char* text, QRect place) {
  auto* button = new QToolButton(form);
  button->setObjectName(QLatin1String(name));
  button->setText(QString::fromLatin1(text));
  button->setAutoRaise(true);  // flat: only a frame while the pointer is over it
  button->setFocusPolicy(Qt::NoFocus);
  button->setGeometry(place);
  QPalette palette = button->palette();
  palette.setColor(QPalette::ButtonText, QColor(kButtonText));
  button->setPalette(palette);
  return button;
}

std::optional<int> Selection(const QComboBox* list) {
  const int index = list->currentIndex();
  return index < 0 ? std::nullopt : std::optional<int>(index);
}

void Select(QComboBox* list, std::optional<int> index) {
  list->setCurrentIndex(index.value_or(-1));
}

}  // namespace

TForm1::TForm1(QWidget* mainWindow, ShowErrorFn showError, FolderFn gameFolder)
    // A dialog window: the window system keeps a dialog that is transient for the
    // main window above it (see setVisible).
    : QWidget(nullptr, Qt::Dialog | Qt::FramelessWindowHint),
      mainWindow_(mainWindow),
      showError_(std::move(showError)),
      gameFolder_(std::move(gameFolder)) {
  setObjectName(QStringLiteral("Form1"));
  setWindowTitle(QStringLiteral("Form1"));
  setFixedSize(kWidth, kHeight);
  setFont(SkinFont());
  // The controls are drawn by one style that honours their colours on every desktop.
  QStyle* style = QStyleFactory::create(QStringLiteral("Fusion"));
  if (style) style->setParent(this);

  Image1 = new QLabel(this);
  Image1->setObjectName(QStringLiteral("Image1"));
  Image1->setGeometry(0, 0, kWidth, kHeight);
  Image1->setPixmap(QPixmap::fromImage(DialogSkin()));
  Image1->hide();

  Label1 = MakeCaption(this, "Label1", "Resolution :", {25, 51, 56, 13});
  Label2 = MakeCaption(this, "Label2", "Color quality :", {18, 75, 63, 13});
  Label3 = MakeCaption(this, "Label3", "Refresh rate :", {17, 99, 64, 13});
  SpeedButton1 = MakeSpeedButton(this, "SpeedButton1", "Apply", {38, 210, 59, 25});
  SpeedButton2 = MakeSpeedButton(this, "SpeedButton2", "Cancel", {104, 210, 59, 25});
  Label4 = MakeCaption(this, "Label4", "Loot :", {22, 163, 27, 13});
  std::array<const char*, kResolutions.size()> resolutions{};
  for (std::size_t i = 0; i < kResolutions.size(); ++i) resolutions[i] = kResolutions[i].Text;
  ComboBox1 = MakeList(this, style, "ComboBox1", {90, 48, 93, 21}, resolutions, true);
  ComboBox2 = MakeList(this, style, "ComboBox2", {90, 72, 93, 21}, kColourTexts, true);
  ComboBox3 = MakeList(this, style, "ComboBox3", {90, 96, 93, 21}, kRefreshTexts, false);
  CheckBox1 = MakeCheck(this, style, "CheckBox1", "Low Detail", {90, 122, 97, 17});
  CheckBox2 = MakeCheck(this, style, "CheckBox2", "FullScreen", {90, 140, 97, 17});
  ComboBox4 = MakeList(this, style, "ComboBox4", {56, 160, 127, 21}, kLootTexts, false);
  setTabOrder(ComboBox1, ComboBox2);
  setTabOrder(ComboBox2, ComboBox3);
  setTabOrder(ComboBox3, CheckBox1);
  setTabOrder(CheckBox1, CheckBox2);
  setTabOrder(CheckBox2, ComboBox4);

  connect(SpeedButton1, &QToolButton::clicked, this, [this] { SpeedButton1Click(); });
  connect(SpeedButton2, &QToolButton::clicked, this, [this] { SpeedButton2Click(); });

  FormCreate();
}

void TForm1::FormCreate() {
  try {
    ShapeWindow(this, DialogSkin());
    LoadGameOptions();
  } catch (const std::exception& e) {
    showError_(e.what());
  }
}

void TForm1::LoadGameOptions() {
  GameOptions options = Selections();
  // Loading stops at a bad key; what was read before it stays on the controls.
  try {
    duskmere::LoadGameOptions(gameFolder_(), options);
  } catch (...) {
    ShowSelections(options);
    throw;
  }
  ShowSelections(options);
}

void TForm1::SaveGameOptions() {
  duskmere::SaveGameOptions(gameFolder_(), Selections());
}

void TForm1::SpeedButton1Click() {
  try {
    SaveGameOptions();
  } catch (const std::exception& e) {
    showError_(e.what());
    return;
  }
  CloseDialog();
}

void TForm1::SpeedButton2Click() {
  CloseDialog();
}

void TForm1::CloseDialog() {
  hide();
  if (mainWindow_) mainWindow_->setEnabled(true);
}

GameOptions TForm1::Selections() const {
  GameOptions options;
  options.Resolution = Selection(ComboBox1);
  options.Colour = Selection(ComboBox2);
  options.Refresh = Selection(ComboBox3);
  options.LowDetail = CheckBox1->isChecked();
  options.FullScreen = CheckBox2->isChecked();
  options.Loot = Selection(ComboBox4);
  return options;
}

void TForm1::ShowSelections(const GameOptions& options) {
  Select(ComboBox1, options.Resolution);
  Select(ComboBox2, options.Colour);
  Select(ComboBox3, options.Refresh);
  CheckBox1->setChecked(options.LowDetail);
  CheckBox2->setChecked(options.FullScreen);
  Select(ComboBox4, options.Loot);
}

void TForm1::setVisible(bool visible) {
  // The main window is disabled while the dialog is open, and a dialog under it
  // could never be reached again: the window manager keeps a transient one above.
  // (A Qt parent would do that too, but would take the main window's disabling.)
  if (visible && mainWindow_ && mainWindow_->window()->windowHandle()) {
    create();
    windowHandle()->setTransientParent(mainWindow_->window()->windowHandle());
  }
  if (visible && !placed_) {
    placed_ = true;
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
      const QRect area = screen->geometry();
      move(area.x() + std::max(0, (area.width() - width()) / 2),
           area.y() + std::max(0, (area.height() - height()) / 2));
    }
  }
  QWidget::setVisible(visible);
}

void TForm1::closeEvent(QCloseEvent* event) {
  // Hiding the dialog ourselves (Apply, Cancel) closes nothing: only a close from
  // outside comes here. It leaves the way Cancel does.
  event->ignore();
  SpeedButton2Click();
}

void TForm1::mousePressEvent(QMouseEvent* event) {
  const QPoint at = event->position().toPoint();
  Drag.MouseDown(at.x(), at.y());
}

void TForm1::mouseMoveEvent(QMouseEvent* event) {
  const QPoint at = event->position().toPoint();
  Drag.MouseMove(this, at.x(), at.y());
}

void TForm1::mouseReleaseEvent(QMouseEvent*) {
  Drag.MouseUp();
}

}  // namespace duskmere
