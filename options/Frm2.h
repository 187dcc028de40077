// The game options dialog: a small borderless skinned window with the four lists and
// two check boxes of the game's option file, Apply and Cancel. It is created once,
// hidden, and lives until the process ends; the main window shows it.
#pragma once

#include <QWidget>
#include <functional>
#include <string>

#include "options/GameOptions.h"
#include "ui/ShapeWindow.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QToolButton;

namespace duskmere {

class TForm1 : public QWidget {
  Q_OBJECT

 public:
  // Shows an error's message to the user (the main window's error box).
  using ShowErrorFn = std::function<void(const std::string&)>;
  // The client folder whose "system\option.ini" is read and written.
  using FolderFn = std::function<std::string()>;

  // Creates the hidden dialog and runs FormCreate. mainWindow is the window that
  // Apply and Cancel enable again; gameFolder is asked at every load and save
  // (the launcher's: the folder BaseDir names).
  TForm1(QWidget* mainWindow, ShowErrorFn showError, FolderFn gameFolder);

  // Shapes the window to its skin, then loads the option file; an error is shown
  // through showError and the dialog stays usable with what was loaded.
  void FormCreate();
  // Fills the controls from the option file. Raises Error at a bad Boolean text.
  void LoadGameOptions();
  // Writes the controls to the option file. Raises Error "Unable to write to ...".
  void SaveGameOptions();
  // Apply: saves, hides the dialog and enables the main window. On an error the
  // message is shown and the dialog stays open over the disabled main window.
  void SpeedButton1Click();
  // Cancel: hides the dialog and enables the main window; nothing is reloaded.
  void SpeedButton2Click();

  // The controls' state as selections, and back.
  GameOptions Selections() const;
  void ShowSelections(const GameOptions& options);

  // Places the dialog in the middle of the screen before it is first shown; later
  // showings keep the place where it was left. The dialog is transient for the
  // main window, so the window manager keeps it above it.
  void setVisible(bool visible) override;

  QLabel* Image1 = nullptr;
  QLabel* Label1 = nullptr;
  QLabel* Label2 = nullptr;
  QLabel* Label3 = nullptr;
  QLabel* Label4 = nullptr;
  QComboBox* ComboBox1 = nullptr;
  QComboBox* ComboBox2 = nullptr;
  QComboBox* ComboBox3 = nullptr;
  QComboBox* ComboBox4 = nullptr;
  QCheckBox* CheckBox1 = nullptr;
  QCheckBox* CheckBox2 = nullptr;
  QToolButton* SpeedButton1 = nullptr;
  QToolButton* SpeedButton2 = nullptr;
  DragState Drag;

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  // A close by the window manager (Alt+F4, the task bar) is Cancel: Apply and
  // Cancel are the only ways out, and both enable the main window again.
  void closeEvent(QCloseEvent* event) override;

 private:
  void CloseDialog();

  QWidget* mainWindow_;
  ShowErrorFn showError_;
  FolderFn gameFolder_;
  bool placed_ = false;
};

}  // namespace duskmere
