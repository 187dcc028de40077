// TFMain: the launcher's main window in Qt, a view (app/MainView) of the
// toolkit-free controller of its workflow (app/MainController). Creating it builds
// the skinned controls and starts the controller, which runs the start-up sequence
// (configuration, shortcut, shape, news page, update list, self-update check,
// start-up pass); afterwards the five buttons call the controller's handlers. The
// controller's reports come back here through queued calls on the window.
#pragma once

#include <QWidget>

#include <memory>
#include <string>

#include "app/ErrorBox.h"
#include "app/HostsRightsRequest.h"
#include "app/MainController.h"
#include "app/MainView.h"
#include "app/NewsPage.h"
#include "core/Launcher.h"
#include "core/PassReport.h"
#include "ui/MainLayout.h"
#include "ui/ShapeWindow.h"

class QCloseEvent;
class QFrame;
class QLabel;
class QWebEngineView;

namespace duskmere {

class TForm1;
class TGauge;
class TImgBtn;

class TFMain : public QWidget, public MainView {
  Q_OBJECT

 public:
  // Where the window finds the outside world (the controller's settings). Tests
  // point every place at temporary folders and replace both message boxes.
  using Settings = MainController::Settings;

  // Builds the controls, then starts the controller: FormCreate and, unless the
  // launcher must end, FormShow, which starts the start-up steps on the worker and
  // returns at once. The window is not shown.
  explicit TFMain(Settings settings);
  ~TFMain() override;

  // True when start-up found no updater.ini, or another launcher working on the
  // folder: the message has been shown and the launcher must end without showing
  // the window.
  bool Ended() const { return controller_->Ended(); }

  // The options dialog that Settings shows (created after this window).
  void SetOptionsDialog(QWidget* form1) { Form1 = form1; }
  // Creates the program's options dialog, owned by this window, over the option
  // file of the folder BaseDir names; its errors go to the error box. Settings
  // shows it from then on.
  void CreateOptionsDialog();

  // The error box of a failed handler, as the settings chose it.
  void ShowErrorMessage(const std::string& message) { controller_->ShowErrorMessage(message); }

  // --- The controller's handlers (app/MainController) ---
  void FormCreate() { controller_->FormCreate(); }
  void FormShow() { controller_->FormShow(); }
  void StartupStepsEnded() { controller_->StartupStepsEnded(); }
  void ImgBtn1Click() { controller_->ImgBtn1Click(); }
  void ImgBtn2Click() { controller_->ImgBtn2Click(); }
  void ImgBtn3Click() { controller_->ImgBtn3Click(); }
  void ImgBtn4Click() { controller_->ImgBtn4Click(); }
  void ImgBtn5Click() { controller_->ImgBtn5Click(); }
  void WebBrowser1NavigateComplete2() { controller_->WebBrowser1NavigateComplete2(); }
  void FormClose() { controller_->FormClose(); }
  void StartPass() { controller_->StartPass(); }
  void StopPass() { controller_->StopPass(); }
  void ApplyReport(const PassReport& report) { controller_->ApplyReport(report); }
  // True while a pass, or the start-up steps before it, run on the worker.
  bool PassRunning() const { return controller_->PassRunning(); }
  // True from FormShow until StartupStepsEnded has run.
  bool StartingUp() const { return controller_->StartingUp(); }
  // True while a pass runs or Full Check waits for the rights to the hosts file.
  bool Busy() const { return controller_->Busy(); }

  // The drag of the window by its bare skin.
  void FormMouseDown(int x, int y) { Drag.MouseDown(x, y); }
  void FormMouseMove(int x, int y) { Drag.MouseMove(this, x, y); }
  void FormMouseUp() { Drag.MouseUp(); }

  // Centres the window on the desktop the first time it is shown.
  void setVisible(bool visible) override;

  // --- MainView ---
  void SetStatusText(const std::string& text) override;
  void SetFileGaugeMax(std::int64_t maximum) override;
  void SetFileGaugeProgress(std::int64_t progress) override;
  void SetTotalGaugeMax(std::int64_t maximum) override;
  void SetTotalGaugeProgress(std::int64_t progress) override;
  void SetSpeedText(const std::string& text) override;
  void SetButtonsVisible(bool visible) override;
  void Repaint() override { repaint(); }
  void ShapeToSkin() override;
  void Navigate(const std::string& url) override;
  void ShowNewsPanel() override;
  void ShowError(const std::string& message) override;
  void ShowMessage(const std::string& text) override;
  void ShowOptionsDialog() override;
  void Close() override { close(); }
  void PostToUiThread(std::function<void()> call) override;

  // The controls, named as the form has them.
  QLabel* Image1 = nullptr;
  TGauge* Gauge1 = nullptr;
  TGauge* Gauge2 = nullptr;
  QLabel* Label1 = nullptr;
  QLabel* Label2 = nullptr;
  QLabel* Label3 = nullptr;
  QLabel* Label4 = nullptr;
  TImgBtn* ImgBtn1 = nullptr;
  TImgBtn* ImgBtn2 = nullptr;
  TImgBtn* ImgBtn3 = nullptr;
  TImgBtn* ImgBtn4 = nullptr;
  TImgBtn* ImgBtn5 = nullptr;
  QFrame* Panel1 = nullptr;
  QWebEngineView* WebBrowser1 = nullptr;
  NewsPage* newsPage_ = nullptr;  // WebBrowser1's page
  QWidget* Form1 = nullptr;
  DragState Drag;

  // The launcher's state; the controller owns it.
  const Launcher& State() const { return controller_->State(); }

 signals:
  // The window has run its closing steps; the launcher ends.
  void Closed();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  // The window a message box is shown over: none while this one is hidden or disabled.
  QWidget* BoxParent();

  std::unique_ptr<TForm1> optionsDialog_;
  HostsRightsRequest hostsRights_;
  std::unique_ptr<MainController> controller_;
  bool placed_ = false;
};

}  // namespace duskmere
