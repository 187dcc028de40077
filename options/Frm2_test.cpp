/*
 * Drives the options dialog as a user would, with real widgets, synthetic mouse events and a
 * temporary client folder holding the option file. Each test builds its dialog through the fixture
 * or directly; the constructor already loads the file, so a test writes its file first. Error
 * messages land in a vector, and a plain widget plays the main window whose enabled state shows
 * whether the dialog let go of it. Clicks on Apply and Cancel are then judged by the dialog's
 * visibility, that enabled state and the file's content.
 */
#include "options/Frm2.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QScreen>
#include <QTest>
#include <QToolButton>
#include <memory>
#include <stdexcept>

#include "core/IniFile.h"
#include "testing/ScopedEnv.h"
#include "testing/TempDir.h"

namespace duskmere {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// The one application of the test program. Qt and the font cache keep their files
// under the user's folders: those point at a temporary folder for the whole run.
QApplication& App() {
  static TempDir user;
  static ScopedEnv env;
  // A static initialiser runs once, and here it runs before the QApplication below is built, so Qt
  // sees the temporary folders from its start.
  static bool pointed = [] {
    env.Set("HOME", user.Path());
    env.Set("XDG_CONFIG_HOME", user.File("config"));
    env.Set("XDG_CACHE_HOME", user.File("cache"));
    env.Set("XDG_DATA_HOME", user.File("data"));
    env.Set("XDG_RUNTIME_DIR", user.Path());
    return true;
  }();
  (void)pointed;
  // QApplication keeps references to argc and argv for its whole life, so these must be static and
  // not locals of the call.
  static int argc = 1;
  static char name[] = "options_dialog_test";
  static char* argv[] = {name, nullptr};
  // Held by a plain pointer and not deleted, so no application teardown runs among the other
  // statics at exit.
  static auto* app = new QApplication(argc, argv);
  return *app;
}

// Has a value for every control. The resolution pair stands for the third list entry, and
// PartyLooting=4 for the fifth, since that key holds the list index.
const char kFullFile[] =
    "[Video]\r\nGamePlayViewportX=1024\r\nGamePlayViewportY=768\r\nColorBits=16\r\n"
    "RefreshRate=85\r\nIsKeepMinFrameRate=false\r\nStartupFullScreen=true\r\n"
    "[Game]\r\nPartyLooting=4\r\n";

// A dialog over a stand-in main window, reading the option file of a temporary
// client folder, with every error message collected instead of shown.
class DialogTest : public ::testing::Test {
 protected:
  // The callbacks capture the fixture and the dialog keeps a pointer to main, so the returned
  // dialog must be gone before the fixture is. Holding it in a local of the test body ensures
  // that.
  std::unique_ptr<TForm1> Create() {
    auto dialog = std::make_unique<TForm1>(
        &main, [this](const std::string& m) { errors.push_back(m); },
        [this] { return game.Path(); });
    return dialog;
  }
  // What the main window's Settings button does.
  void Open(TForm1& dialog) {
    // The dialog does not disable the main window itself; the opener does it, and the dialog only
    // enables it again on leaving.
    main.setEnabled(false);
    dialog.show();
  }
  std::string OptionFile() const { return game.File("system/option.ini"); }

  // Members are initialised in declaration order, so this must stay above main: Qt does not allow
  // a QWidget to be constructed without a QApplication.
  QApplication& app = App();  // before any widget
  TempDir game;
  QWidget main;
  std::vector<std::string> errors;
};

TEST_F(DialogTest, WindowIsAHiddenBorderlessSkin) {
  auto dialog = Create();
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_EQ(dialog->objectName(), "Form1");
  EXPECT_EQ(dialog->windowTitle(), "Form1");
  EXPECT_TRUE(dialog->windowFlags() & Qt::FramelessWindowHint);
  EXPECT_TRUE(dialog->isWindow());
  EXPECT_EQ(dialog->size(), QSize(200, 250));
  EXPECT_EQ(dialog->font().pixelSize(), 11);
  // Asks whether the image would show if the dialog did. A plain isVisible would be false anyway,
  // as the dialog is still hidden.
  EXPECT_FALSE(dialog->Image1->isVisibleTo(dialog.get()));
  EXPECT_EQ(dialog->Image1->pixmap().size(), QSize(200, 250));
  // The window is cut to its skin: the key-coloured corner is outside, the body inside.
  EXPECT_FALSE(dialog->mask().contains(QPoint(0, 0)));
  // The middle of the 200 by 250 window.
  EXPECT_TRUE(dialog->mask().contains(QPoint(100, 125)));
  EXPECT_TRUE(errors.empty());
}

// The expected state of one control, found by its object name. The text is null where there is
// none to compare; only check boxes, buttons and captions have theirs read.
struct Place {
  const char* name;
  QRect geometry;
  const char* text;
};

TEST_F(DialogTest, ControlsStandAtTheirPlaces) {
  auto dialog = Create();
  const Place places[] = {
      {"ComboBox1", {90, 48, 93, 21}, nullptr},
      {"ComboBox2", {90, 72, 93, 21}, nullptr},
      {"ComboBox3", {90, 96, 93, 21}, nullptr},
      {"ComboBox4", {56, 160, 127, 21}, nullptr},
      {"CheckBox1", {90, 122, 97, 17}, "Low Detail"},
      {"CheckBox2", {90, 140, 97, 17}, "FullScreen"},
      {"SpeedButton1", {38, 210, 59, 25}, "Apply"},
      {"SpeedButton2", {104, 210, 59, 25}, "Cancel"},
      {"Image1", {0, 0, 200, 250}, nullptr},
  };
  for (const Place& p : places) {
    // The lookup goes by object name, so renaming a control in the dialog breaks this test even if
    // its member stays the same.
    auto* w = dialog->findChild<QWidget*>(p.name);
    ASSERT_NE(w, nullptr) << p.name;
    EXPECT_EQ(w->geometry(), p.geometry) << p.name;
    if (auto* check = qobject_cast<QCheckBox*>(w)) {
      EXPECT_EQ(check->text(), p.text);
    }
    if (auto* button = qobject_cast<QToolButton*>(w)) {
      EXPECT_EQ(button->text(), p.text);
      EXPECT_TRUE(button->autoRaise()) << p.name;
      EXPECT_EQ(button->focusPolicy(), Qt::NoFocus);
      EXPECT_EQ(button->palette().color(QPalette::ButtonText), QColor(0xE8, 0xE8, 0xE8));
    }
  }
  // Captions: right edges on x = 81, at their tops, wide enough for their texts.
  const Place captions[] = {{"Label1", {25, 51, 56, 13}, "Resolution :"},
                            {"Label2", {18, 75, 63, 13}, "Color quality :"},
                            {"Label3", {17, 99, 64, 13}, "Refresh rate :"},
                            {"Label4", {22, 163, 27, 13}, "Loot :"}};
  for (const Place& p : captions) {
    auto* label = dialog->findChild<QLabel*>(p.name);
    ASSERT_NE(label, nullptr) << p.name;
    EXPECT_EQ(label->text(), p.text);
    // QRect::right() is x + width - 1: 25 + 56 - 1 = 80 for Label1, and 22 + 27 - 1 = 48 for
    // Label4. Comparing right edges instead of whole rectangles lets the result hold for fonts of
    // different widths.
    EXPECT_EQ(label->geometry().right(), p.geometry.right()) << p.name;
    EXPECT_EQ(label->geometry().top(), p.geometry.top()) << p.name;
    EXPECT_EQ(label->height(), 13) << p.name;
    // A caption too wide for its place grows to the left, so its x may be smaller than the one
    // listed but not larger.
    EXPECT_LE(label->x(), p.geometry.x()) << p.name;
    EXPECT_GE(label->width(), label->fontMetrics().horizontalAdvance(label->text())) << p.name;
    EXPECT_EQ(label->palette().color(QPalette::WindowText), QColor(0xCA, 0xCA, 0xCA));
    EXPECT_FALSE(label->autoFillBackground());
  }
}

QStringList Items(const QComboBox* list) {
  QStringList items;
  for (int i = 0; i < list->count(); ++i) items << list->itemText(i);
  return items;
}

TEST_F(DialogTest, ListsHoldTheirItemsInTheDialogColours) {
  auto dialog = Create();
  EXPECT_EQ(Items(dialog->ComboBox1),
            QStringList({"640x480", "800x600", "1024x768", "1280x960", "1280x1024"}));
  EXPECT_EQ(Items(dialog->ComboBox2), QStringList({"32 Bit", "16 Bit"}));
  EXPECT_EQ(Items(dialog->ComboBox3), QStringList({"60 hz", "75 hz", "85 hz", "100 hz"}));
  EXPECT_EQ(Items(dialog->ComboBox4),
            QStringList({"Finders Keepers", "Random", "Random including spoil", "By turn",
                         "By turn including spoil"}));
  for (QWidget* w :
       std::initializer_list<QWidget*>{dialog->ComboBox1, dialog->ComboBox2, dialog->ComboBox3,
                                       dialog->ComboBox4, dialog->CheckBox1, dialog->CheckBox2}) {
    if (auto* list = qobject_cast<QComboBox*>(w)) {
      EXPECT_FALSE(list->isEditable());
    }
    // Both background and text roles are checked, because the style picks different roles for a
    // list and for a check box.
    const QPalette palette = w->palette();
    EXPECT_EQ(palette.color(QPalette::Button), QColor(0x2F, 0x3C, 0x53))
        << w->objectName().toStdString();
    EXPECT_EQ(palette.color(QPalette::Window), QColor(0x2F, 0x3C, 0x53));
    EXPECT_EQ(palette.color(QPalette::ButtonText), QColor(0xCA, 0xCA, 0xCA));
    EXPECT_EQ(palette.color(QPalette::WindowText), QColor(0xCA, 0xCA, 0xCA));
  }
  EXPECT_TRUE(dialog->CheckBox1->autoFillBackground());
}

TEST_F(DialogTest, TabGoesThroughTheControlsInOrder) {
  auto dialog = Create();
  std::vector<QString> order;
  QWidget* w = dialog->ComboBox1;
  // The focus chain is a ring that also holds the labels, the buttons and inner widgets. The walk
  // ends when it is back at its start, and the Tab filter drops whatever the key would skip, such
  // as the two buttons with no focus policy.
  do {
    if (w->focusPolicy() & Qt::TabFocus) order.push_back(w->objectName());
    w = w->nextInFocusChain();
  } while (w != dialog->ComboBox1);
  EXPECT_EQ(order, std::vector<QString>({"ComboBox1", "ComboBox2", "ComboBox3", "CheckBox1",
                                         "CheckBox2", "ComboBox4"}));
}

TEST_F(DialogTest, LoadingFillsTheControls) {
  // Must come before Create, which reads the file in the constructor.
  game.Write("system/option.ini", kFullFile);
  auto dialog = Create();
  EXPECT_EQ(dialog->ComboBox1->currentText(), "1024x768");
  EXPECT_EQ(dialog->ComboBox2->currentText(), "16 Bit");
  EXPECT_EQ(dialog->ComboBox3->currentText(), "85 hz");
  // IsKeepMinFrameRate drives the Low Detail box directly, without inversion: false leaves it
  // unchecked.
  EXPECT_FALSE(dialog->CheckBox1->isChecked());
  EXPECT_TRUE(dialog->CheckBox2->isChecked());
  EXPECT_EQ(dialog->ComboBox4->currentText(), "By turn including spoil");
  EXPECT_TRUE(errors.empty());
}

TEST_F(DialogTest, NoOptionFileShowsTheDefaults) {
  auto dialog = Create();
  // An index of -1 means no selection. The three video lists have no default, whereas Low Detail
  // starts checked and looting falls back to the first entry.
  EXPECT_EQ(dialog->ComboBox1->currentIndex(), -1);
  EXPECT_EQ(dialog->ComboBox2->currentIndex(), -1);
  EXPECT_EQ(dialog->ComboBox3->currentIndex(), -1);
  EXPECT_TRUE(dialog->CheckBox1->isChecked());
  EXPECT_FALSE(dialog->CheckBox2->isChecked());
  EXPECT_EQ(dialog->ComboBox4->currentText(), "Finders Keepers");
  EXPECT_TRUE(errors.empty());
}

// A bad Boolean text is reported, and the dialog is there with what was read before it;
// the controls after it are as they were before loading.
TEST_F(DialogTest, ErrorWhileLoadingStillCreatesTheDialog) {
  // The bad value stands between good ones on purpose. ColorBits is read before it and must
  // arrive; StartupFullScreen and PartyLooting come after it and must not.
  game.Write("system/option.ini",
             "[Video]\nColorBits=32\nIsKeepMinFrameRate=yes\nStartupFullScreen=true\n"
             "[Game]\nPartyLooting=2\n");
  auto dialog = Create();
  EXPECT_EQ(errors, std::vector<std::string>({"'yes' is not a valid boolean value"}));
  EXPECT_EQ(dialog->ComboBox1->currentIndex(), -1);
  EXPECT_EQ(dialog->ComboBox2->currentText(), "32 Bit");
  EXPECT_FALSE(dialog->CheckBox1->isChecked());
  EXPECT_FALSE(dialog->CheckBox2->isChecked());
  // Stays unselected: neither the file's 2 nor the default entry 0 is applied, because loading
  // stopped before the looting key.
  EXPECT_EQ(dialog->ComboBox4->currentIndex(), -1);
  EXPECT_FALSE(dialog->mask().isEmpty());  // shaped before loading

  // The dialog must still open and close normally after a failed load, or the main window would
  // stay disabled.
  Open(*dialog);
  QTest::mouseClick(dialog->SpeedButton2, Qt::LeftButton);
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_TRUE(main.isEnabled());
}

TEST_F(DialogTest, ApplyWritesAndCloses) {
  // Adds a comment line in front and a foreign key at the end, which falls into the [Game]
  // section. Both must survive the save in their places.
  game.Write("system/option.ini", std::string("; kept\r\n") + kFullFile + "Other=1\r\n");
  auto dialog = Create();
  Open(*dialog);
  // Entry 0 is 640x480 and is written as two keys, 640 and 480. The lists left alone write back
  // the values they were loaded with.
  dialog->ComboBox1->setCurrentIndex(0);
  dialog->CheckBox1->setChecked(true);
  dialog->ComboBox4->setCurrentIndex(1);
  QTest::mouseClick(dialog->SpeedButton1, Qt::LeftButton);
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_TRUE(main.isEnabled());
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(game.Read("system/option.ini"),
            "; kept\r\n[Video]\r\nGamePlayViewportX=640\r\nGamePlayViewportY=480\r\n"
            "ColorBits=16\r\nRefreshRate=85\r\nIsKeepMinFrameRate=true\r\n"
            "StartupFullScreen=true\r\n[Game]\r\nPartyLooting=1\r\nOther=1\r\n");
}

TEST_F(DialogTest, CancelKeepsTheChoicesWithoutReloading) {
  game.Write("system/option.ini", kFullFile);
  auto dialog = Create();
  Open(*dialog);
  dialog->ComboBox1->setCurrentIndex(4);
  // Another program changes the file meanwhile: the dialog does not read it again.
  game.Write("system/option.ini", "[Video]\nColorBits=32\n");
  QTest::mouseClick(dialog->SpeedButton2, Qt::LeftButton);
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_TRUE(main.isEnabled());
  // Cancel wrote nothing, so the other program's text is untouched.
  EXPECT_EQ(game.Read("system/option.ini"), "[Video]\nColorBits=32\n");

  Open(*dialog);
  // The unsaved choice is still there: entry 4, made before Cancel. Cancel hides the dialog
  // without resetting its controls.
  EXPECT_EQ(dialog->ComboBox1->currentText(), "1280x1024");
  EXPECT_EQ(dialog->ComboBox2->currentText(), "16 Bit");
  QTest::mouseClick(dialog->SpeedButton1, Qt::LeftButton);
  IniFile ini(OptionFile());
  EXPECT_EQ(ini.ReadString("Video", "GamePlayViewportX", ""), "1280");
  EXPECT_EQ(ini.ReadString("Video", "GamePlayViewportY", ""), "1024");
  // Apply writes the state of the controls, so the 16 loaded at the start replaces the 32 written
  // meanwhile. PartyLooting, gone from the file by then, comes back as 4 the same way.
  EXPECT_EQ(ini.ReadString("Video", "ColorBits", ""), "16");
  EXPECT_EQ(ini.ReadString("Game", "PartyLooting", ""), "4");
}

TEST_F(DialogTest, FailingSaveKeepsTheDialogOpen) {
  // Loading from a missing folder is no error and gives the defaults; only the save fails.
  auto dialog = Create();  // no "system" folder at all
  Open(*dialog);
  QTest::mouseClick(dialog->SpeedButton1, Qt::LeftButton);
  EXPECT_EQ(errors, std::vector<std::string>({"Unable to write to " + OptionFile()}));
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_FALSE(main.isEnabled());
  // The failed save must not leave a newly made folder behind.
  EXPECT_FALSE(game.Exists("system"));

  // After a failed Apply, Cancel remains the way out and gives the main window back.
  QTest::mouseClick(dialog->SpeedButton2, Qt::LeftButton);
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_TRUE(main.isEnabled());
}

// Any failure of a step, not only the launcher's own errors, ends in the error box:
// none may leave a handler and take the event loop down.
TEST_F(DialogTest, EveryFailureOfLoadOrSaveIsShown) {
  int asked = 0;
  const auto folder = [this, &asked]() -> std::string {
    // Throws a standard exception on the second request for the folder only. The dialog asks once
    // for each load and once for each save.
    if (++asked == 2) throw std::runtime_error("folder gone");
    return game.Path();
  };
  for (const char* step : {"load", "save"}) {
    SCOPED_TRACE(step);
    errors.clear();
    // Starting at 1 makes the constructor's load the second request, so it fails at once. Starting
    // at 0 lets that load pass and makes Apply the one that fails.
    asked = std::string(step) == "load" ? 1 : 0;
    TForm1 dialog(
        &main, [this](const std::string& m) { errors.push_back(m); }, folder);
    if (std::string(step) == "load") {
      EXPECT_EQ(errors, std::vector<std::string>({"folder gone"}));
      // A load failure is over once the constructor has returned; the rest of the loop body
      // concerns Apply.
      continue;
    }
    EXPECT_TRUE(errors.empty());
    Open(dialog);
    QTest::mouseClick(dialog.SpeedButton1, Qt::LeftButton);
    EXPECT_EQ(errors, std::vector<std::string>({"folder gone"}));
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_FALSE(main.isEnabled());
  }
}

TEST_F(DialogTest, CentredTheFirstTimeThenKeepsItsPlace) {
  auto dialog = Create();
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  Open(*dialog);
  // On an 800 by 600 screen this is 300, 175 from its corner. The lower bound of 0 keeps the top
  // left corner on a screen smaller than the dialog.
  EXPECT_EQ(dialog->pos(), QPoint(screen.x() + std::max(0, (screen.width() - 200) / 2),
                                  screen.y() + std::max(0, (screen.height() - 250) / 2)));
  // Stands for the user moving the window; the second showing must not centre it again.
  dialog->move(13, 17);
  QTest::mouseClick(dialog->SpeedButton2, Qt::LeftButton);
  Open(*dialog);
  EXPECT_EQ(dialog->pos(), QPoint(13, 17));
}

TEST_F(DialogTest, DraggedByItsSkinButNotByItsControls) {
  auto dialog = Create();
  Open(*dialog);
  dialog->move(100, 100);
  // The caption keeps its mouse presses from reaching the dialog, so no drag begins.
  QTest::mousePress(dialog->Label1, Qt::LeftButton, {}, QPoint(3, 3));
  EXPECT_FALSE(dialog->Drag.Dragging);
  QTest::mouseRelease(dialog->Label1, Qt::LeftButton, {}, QPoint(3, 3));

  // The right button is used because the press handler does not look at the button: a press with
  // either one starts a drag.
  QTest::mousePress(dialog.get(), Qt::RightButton, {}, QPoint(100, 20));
  EXPECT_TRUE(dialog->Drag.Dragging);
  QTest::mouseMove(dialog.get(), QPoint(110, 25));
  // The window moves by the pointer's distance from the press point: 110 - 100 = 10 across and 25
  // - 20 = 5 down, added to 100, 100.
  EXPECT_EQ(dialog->pos(), QPoint(110, 105));
  QTest::mouseRelease(dialog.get(), Qt::RightButton, {}, QPoint(100, 20));
  EXPECT_FALSE(dialog->Drag.Dragging);
}

}  // namespace
}  // namespace duskmere
