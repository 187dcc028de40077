// What the main window's controller (app/MainController) needs of a window: the
// controls it changes, the boxes it shows and a way back onto the user-interface
// thread. A toolkit's main window implements it (the Qt TFMain, the Win32 window);
// tests implement it with a recording fake. Every member but PostToUiThread is
// called on the user-interface thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace duskmere {

// Shows a text to the user and returns once the box has been closed.
using MessageFn = std::function<void(const std::string& text)>;

class MainView {
 public:
  virtual ~MainView() = default;

  // Label3, the status line: its caption becomes text (bytes in the system's code
  // page, as the launcher's files and the server give them).
  virtual void SetStatusText(const std::string& text) = 0;
  // Gauge1, the file gauge: its maximum, its progress (absolute values).
  virtual void SetFileGaugeMax(std::int64_t maximum) = 0;
  virtual void SetFileGaugeProgress(std::int64_t progress) = 0;
  // Gauge2, the total gauge: its maximum, its progress.
  virtual void SetTotalGaugeMax(std::int64_t maximum) = 0;
  virtual void SetTotalGaugeProgress(std::int64_t progress) = 0;
  // Label4, at the status line's end: the downloads' speed and the time left
  // (ASCII); the empty text clears it.
  virtual void SetSpeedText(const std::string& text) = 0;
  // ImgBtn1 (START) and ImgBtn2 (Full Check), shown or hidden together.
  virtual void SetButtonsVisible(bool visible) = 0;
  // The whole window drawn again before this returns.
  virtual void Repaint() = 0;

  // The window's outline cut from its skin bitmap by the key colour, the skin its
  // background (the shaped window). Errors raise.
  virtual void ShapeToSkin() = 0;
  // WebBrowser1 asked to navigate to url; returns at once, the page loads in the
  // background. When a navigation completes (loaded; a failed one does not count)
  // the view calls the controller's WebBrowser1NavigateComplete2. An address the
  // control refuses raises.
  virtual void Navigate(const std::string& url) = 0;
  // Panel1, the news panel holding WebBrowser1, shown; it stays shown.
  virtual void ShowNewsPanel() = 0;

  // A modal error box over the window (ErrorBoxText of message, the application
  // title as caption, an error icon, OK); returns once it has been closed.
  virtual void ShowError(const std::string& message) = 0;
  // A modal message box over the window with text as it is (no icon, OK); returns
  // once it has been closed.
  virtual void ShowMessage(const std::string& text) = 0;
  // The main window disabled, so that it takes no input, and the options dialog
  // (Form1) shown, not modal; the dialog enables the window again when it is left.
  // Nothing while the view has no dialog.
  virtual void ShowOptionsDialog() = 0;
  // The main window closed. Whichever way the window closes (this, or the system's
  // close request), the view calls the controller's WindowClosing once, and the
  // launcher's message loop ends after it.
  virtual void Close() = 0;

  // Any thread: runs call later on the user-interface thread, between two events,
  // and returns at once. Calls run in the order posted; a call still waiting when
  // the view is destroyed is dropped.
  virtual void PostToUiThread(std::function<void()> call) = 0;
};

}  // namespace duskmere
