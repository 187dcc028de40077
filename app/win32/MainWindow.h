// The launcher's main window on Windows: a borderless window cut to the main skin,
// with the five image buttons, the two gauges, the captions, the status line and
// the speed text where the layout (ui/MainGeometry) puts them, scaled to the
// resolution of the monitor it is on. It is a view (app/MainView) of the
// controller (app/MainController), which drives it; the buttons, the news page and
// the window's close call the controller back.
#pragma once

#include <windows.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/MainController.h"
#include "app/MainView.h"
#include "ui/MainGeometry.h"
#include "ui/SkinShape.h"
#include "winui/Gdi.h"
#include "winui/ImageButton.h"
#include "winui/NewsBrowser.h"
#include "winui/OptionsDialog.h"
#include "winui/Skin.h"

namespace duskmere {

class MainWindow final : public MainView {
 public:
  // The window, hidden, with its controls, at the resolution of the primary
  // monitor; the skins come from module's resources. Raises Error when a skin is
  // missing or the window cannot be created.
  explicit MainWindow(HINSTANCE module);
  ~MainWindow() override;
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // The controller the buttons, the news page and the close call; it must outlive
  // the window's message loop.
  void Attach(MainController* controller) { controller_ = controller; }
  // Centres the window on the work area of its monitor and shows it.
  void ShowCentred();
  // Creates the options dialog over the client folder and fills it from its option
  // file (a bad value is shown in an error box over the window); Settings shows it
  // from then on, the same dialog each time.
  void CreateOptionsDialog(const std::string& clientFolder);
  // Gives the news page the keys it handles itself; true when it took msg. The
  // message loop calls it before translating and dispatching msg.
  bool TranslateAccelerator(MSG& msg);
  HWND Handle() const { return window_; }
  // With report set, each change the controller makes is written to standard error,
  // one line each ("status TEXT", "file-gauge N", "buttons 1"...), and the moment of
  // the first paint ("first-paint NANOSECONDS", since the epoch).
  void SetReporting(bool report) { report_ = report; }

  // --- MainView ---
  void SetStatusText(const std::string& text) override;
  void SetFileGaugeMax(std::int64_t maximum) override;
  void SetFileGaugeProgress(std::int64_t progress) override;
  void SetTotalGaugeMax(std::int64_t maximum) override;
  void SetTotalGaugeProgress(std::int64_t progress) override;
  void SetSpeedText(const std::string& text) override;
  void SetButtonsVisible(bool visible) override;
  void Repaint() override;
  void ShapeToSkin() override;
  void Navigate(const std::string& url) override;
  void ShowNewsPanel() override;
  void ShowError(const std::string& message) override;
  void ShowMessage(const std::string& text) override;
  void ShowOptionsDialog() override;
  void Close() override;
  void PostToUiThread(std::function<void()> call) override;

 private:
  struct Gauge {
    LayoutBox Box;
    unsigned Color;
    std::int64_t Max = 100;
    std::int64_t Progress = 0;
  };

  static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam);
  // Scales the skin, the pictures, the face and every place to dpi.
  void Layout(int dpi);
  // Draws the part area (client coordinates) of the window into dc.
  void Paint(HDC dc, const RECT& area);
  // The main skin's pixels, read from the program's image for the moment.
  winui::SkinImage SkinPixels() const;
  RECT Place(const LayoutBox& box) const;
  // Window-coordinate places of the captions, the status line, the speed text and
  // the gauges, which take the presses on them (no drag starts there).
  bool OnControl(POINT at) const;
  void Invalidate(const LayoutBox& box);
  void SetGauge(Gauge& gauge, std::int64_t max, std::int64_t progress);
  void RunPostedCalls();
  HWND BoxOwner() const;
  void ShowErrorOver(HWND owner, const std::string& message);
  void Report(const std::string& line) const;

  HINSTANCE module_;
  HWND window_ = nullptr;
  MainController* controller_ = nullptr;
  // The main skin: at kSkinDpi drawn from the program's image, at another
  // resolution from a scaled copy.
  winui::ResourcePicture skinArt_;
  winui::BitmapOwner scaledSkin_;
  winui::FontOwner font_;
  std::wstring face_;  // the texts' face, the first of the layout's the system has
  int dpi_ = kSkinDpi;
  bool shaped_ = false;
  bool closing_ = false;
  bool painted_ = false;
  bool report_ = false;
  DragMotion drag_;
  winui::ImageButton buttons_[5];  // ImgBtn1 ... ImgBtn5
  Gauge gauge1_{kGauge1Box, kGauge1Color};
  Gauge gauge2_{kGauge2Box, kGauge2Color};
  RECT label1_{};  // sized to its caption, in window pixels
  RECT label2_{};
  std::wstring status_;
  std::wstring speed_;
  // The news page, hidden until its first navigation completes; none when the
  // system's control cannot be had (the skin's artwork shows there then).
  std::unique_ptr<winui::NewsBrowser> news_;
  std::optional<winui::OptionsDialog> options_;
  std::mutex postedLock_;
  std::deque<std::function<void()>> posted_;
};

}  // namespace duskmere
