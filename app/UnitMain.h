// TFMain: the launcher's main window and the controller of its workflow. Creating it
// runs the start-up sequence (configuration, shortcut, shape, news page, update
// list, self-update check, start-up pass); afterwards the five buttons drive it.
// Whatever waits on the network (the list fetch and the self-update check, then
// each check pass) runs on a worker thread and reaches the window only through the
// report queue, whose reports are applied here on the user-interface thread: the
// window is never held up by a server.
#pragma once

#include <QWidget>

#include <memory>
#include <string>

#include "app/ErrorBox.h"
#include "app/HostsRights.h"
#include "core/Launcher.h"
#include "core/PassReport.h"
#include "core/TransferMeter.h"
#include "platform/Platform.h"
#include "ui/MainLayout.h"
#include "ui/ShapeWindow.h"
#include "update/pass/SelfUpdate.h"
#include "update/pass/Workflow.h"
#include "update/zip/ZipReader.h"

class QCloseEvent;
class QFrame;
class QLabel;
class QWebEngineView;

namespace duskmere {

class TForm1;
class TGauge;
class TImgBtn;

class TFMain : public QWidget {
  Q_OBJECT

 public:
  // Where the window finds the outside world. Tests point every place at temporary
  // folders and replace both message boxes.
  struct Settings {
    // The launcher's folder as a native path: BaseDir is it with a backslash.
    std::string CurrentDir = platform::CurrentDirectory();
    // The hosts file that Full Check rewrites when the update list asks for it
    // (DM_HOSTS_FILE points trials and tests elsewhere).
    std::string HostsFile = platform::HostsFileLocation();
    // The launcher's own executable, the target of the desktop shortcut.
    std::string ExecutablePath = platform::ExecutablePath();
    // The duskmere tool that rewrites the hosts file through pkexec when the
    // launcher lacks the rights to it.
    std::string HostsTool = HostsToolBeside(ExecutablePath);
    // How every fetch is made; Agent is the launcher's executable name.
    DownloadOptions Download{kApplicationTitle};
    // The process the restart script ends: this one.
    long ProcessId = platform::CurrentProcessId();
    // The error box of a failed handler; empty: ShowErrorBox over the window.
    MessageFn ShowError;
    // The plain modal message; empty: ShowMessageBox over the window.
    MessageFn ShowMessage;
  };

  // Builds the controls, then runs FormCreate and, unless the launcher must end,
  // FormShow, which starts the start-up steps on the worker and returns at once.
  // The window is not shown.
  explicit TFMain(Settings settings);
  ~TFMain() override;

  // True when start-up found no updater.ini, or another launcher working on the
  // folder: the message has been shown and the launcher must end without showing
  // the window.
  bool Ended() const { return ended_; }

  // The options dialog that Settings shows (created after this window).
  void SetOptionsDialog(QWidget* form1) { Form1 = form1; }
  // Creates the program's options dialog, owned by this window, over the option
  // file of the folder BaseDir names; its errors go to the error box. Settings
  // shows it from then on.
  void CreateOptionsDialog();

  // The error box of a failed handler, as the settings chose it.
  void ShowErrorMessage(const std::string& message);

  // --- Handlers; each catches its own errors and shows them in the error box ---

  // Start-up steps, desktop shortcut, ShapeWindow, news page requested.
  void FormCreate();
  // START and Full Check hidden, the status line kListFetchText, and the start-up
  // steps started on the worker: list fetch, start-up group queued, self-update
  // check. StartupStepsEnded goes on from them when they have ended.
  void FormShow();
  // The rest of the start-up, once the steps' end has been applied: their error
  // shown, or the restart started, or START and Full Check shown and the start-up
  // pass started.
  void StartupStepsEnded();
  // START: the game started from its folder, then the window closed.
  void ImgBtn1Click();
  // Full Check: the Full Check group queued, the hosts file rewritten when the
  // list asks for it, a pass started. Ignored while a pass runs. A rewrite refused
  // for want of rights is asked for through pkexec, and the pass starts once that
  // has ended; a failed rewrite is shown and the pass runs all the same (the
  // client's files do not depend on the hosts file).
  void ImgBtn2Click();
  // Cancel and the close mark: the window closed.
  void ImgBtn3Click();
  void ImgBtn4Click();
  // Settings: the window disabled and the options dialog shown, not modal.
  void ImgBtn5Click();
  // A navigation of the news page has completed (loaded; a failed one does not
  // count): the news panel shown.
  void WebBrowser1NavigateComplete2();
  // The closing steps: the pass stopped and waited for, lists freed, updates.lst
  // deleted.
  void FormClose();

  // Starts a check pass over PendingList on the worker thread; nothing while one runs.
  void StartPass();
  // Ends a running pass, waits for its thread and drops its unapplied reports.
  void StopPass();
  // Applies one report of the pass to the controls.
  void ApplyReport(const PassReport& report);
  // Label4: the speed of the downloads and the time the file gauge still needs.
  void ShowSpeed(const PassReport& report);
  // True while a pass, or the start-up steps before it, run on the worker.
  bool PassRunning() const { return runner_.Running(); }
  // True from FormShow until StartupStepsEnded has run.
  bool StartingUp() const { return startingUp_; }
  // True while a pass runs or Full Check waits for the rights to the hosts file.
  bool Busy() const { return runner_.Running() || hostsRights_.Running(); }

  // The drag of the window by its bare skin.
  void FormMouseDown(int x, int y) { Drag.MouseDown(x, y); }
  void FormMouseMove(int x, int y) { Drag.MouseMove(this, x, y); }
  void FormMouseUp() { Drag.MouseUp(); }

  // Centres the window on the desktop the first time it is shown.
  void setVisible(bool visible) override;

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
  QWidget* Form1 = nullptr;
  TZipReader ZipReader1;
  DragState Drag;

  // The launcher's shared state; the worker reads it while a pass runs.
  const Launcher& State() const { return launcher_; }

 signals:
  // The window has run its closing steps; the launcher ends.
  void Closed();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  // Runs step, showing an error that leaves it in the error box; false then.
  template <typename Step>
  bool Guarded(Step&& step);
  // The window a message box is shown over: none while this one is hidden or disabled.
  QWidget* BoxParent();
  // Drains the report queue on the user-interface thread.
  void DeliverReports();
  // Full Check's hosts rewrite. False when the rights to it are being asked for:
  // the pass is then started when the answer is in.
  bool RewriteHostsOrAsk();
  void SetButtonsVisible(bool visible);
  void ShowMessage(const std::string& text);

  std::unique_ptr<TForm1> optionsDialog_;
  Settings settings_;
  Launcher launcher_;
  // Held from start-up to the end: one launcher at a time works on the folder.
  platform::FolderLock folderLock_;
  ReportQueue reports_;
  StopFlag stop_;
  PassRunner runner_;
  HostsRightsRequest hostsRights_;
  // Written by the start-up steps on the worker, read once their end is applied.
  StartupOutcome startup_;
  bool startingUp_ = false;
  bool ended_ = false;
  bool placed_ = false;
  // What the self-update last had to say: the start-up pass's empty final text
  // would otherwise wipe it at once.
  std::string selfUpdateNotice_;
  // The speed of the pass's downloads, from the file gauge's reports.
  TransferMeter meter_;
  TransferMeter::Clock::time_point speedShownAt_{};
};

}  // namespace duskmere
