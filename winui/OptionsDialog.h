// The game options dialog of the Win32 window: a small borderless window in the
// dialog skin's outline with the four lists and two check boxes of the game's option
// file, Apply and Cancel. It reads and writes "system\option.ini" through
// options/GameOptions, as the Qt dialog does, and scales with the screen's DPI.
#pragma once

#include <windows.h>

#include <functional>
#include <optional>
#include <string>

#include "options/GameOptions.h"

namespace duskmere::winui {

// The controls' identifiers (GetDlgItem), in tab order for the first six.
enum OptionsControl : int {
  kResolutionList = 101,  // ComboBox1
  kColourList = 102,      // ComboBox2
  kRefreshList = 103,     // ComboBox3
  kLowDetailBox = 104,    // CheckBox1
  kFullScreenBox = 105,   // CheckBox2
  kLootList = 106,        // ComboBox4
  kApplyButton = 111,     // SpeedButton1
  kCancelButton = 112,    // SpeedButton2
  kResolutionLabel = 121,
  kColourLabel = 122,
  kRefreshLabel = 123,
  kLootLabel = 124,
};

// The dialog's window text.
inline constexpr const wchar_t* kOptionsDialogTitle = L"Form1";

// One dialog for the life of the main window: its selections and its place on the
// screen last from one showing to the next, as the launcher's dialog is created once.
class OptionsDialog {
 public:
  // Shows an error's message in the launcher's error box over owner.
  using ErrorFn = std::function<void(HWND owner, const std::string& message)>;

  // The client folder whose "system\option.ini" is read and written; showError shows
  // what fails (the main window's error box).
  OptionsDialog(std::string clientFolder, ErrorFn showError);

  // Fills the selections from the option file (nothing selected, both boxes
  // unchecked before). A bad Boolean text is shown through showError over owner; what
  // was read before it stays.
  void Load(HWND owner);
  // Shows the dialog over owner, which is disabled until Apply has saved or Cancel
  // (also Escape, Alt+F4) leaves. A failed save is shown through showError over the
  // dialog, which stays. The selections the user made are kept after Cancel too; nothing is
  // read again. True when Apply saved.
  bool Show(HWND owner);

  const GameOptions& Selections() const { return selections_; }

  struct State;

 private:
  std::string folder_;
  ErrorFn showError_;
  GameOptions selections_;
  std::optional<POINT> place_;  // where the dialog was last left
};

// A dialog of its own over owner: Load, then Show. True when Apply saved.
bool ShowOptionsDialog(HWND owner, const std::string& clientFolder,
                       OptionsDialog::ErrorFn showError);

}  // namespace duskmere::winui
