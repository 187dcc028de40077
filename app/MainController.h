// MainController: the controller of the launcher's workflow behind its main window,
// with no window toolkit in it. Start runs the start-up sequence (configuration,
// shortcut, shape, news page, update list, self-update check, start-up pass);
// afterwards the window's five buttons call its handlers. Whatever waits on the
// network (the list fetch and the self-update check, then each check pass) runs
// on a worker thread and comes back only through the report queue, whose reports
// are applied here on the user-interface thread, to the view (app/MainView): the
// window is never held up by a server. Every member is called on the
// user-interface thread.
#pragma once

#include <string>

#include "app/HostsRights.h"
#include "app/MainView.h"
#include "core/Launcher.h"
#include "core/PassReport.h"
#include "core/TransferMeter.h"
#include "platform/FolderLock.h"
#include "platform/Platform.h"
#include "platform/Process.h"
#include "update/net/Download.h"
#include "update/pass/Workflow.h"
#include "update/zip/ZipReader.h"

namespace duskmere {

class MainController {
 public:
  // Where the launcher finds the outside world. Tests point every place at
  // temporary folders and replace both message boxes.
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
    DownloadOptions Download = LauncherDownload(kApplicationTitle);
    // The process the restart script ends: this one.
    long ProcessId = platform::CurrentProcessId();
    // The error box of a failed handler; empty: the view's ShowError.
    MessageFn ShowError;
    // The plain modal message; empty: the view's ShowMessage.
    MessageFn ShowMessage;
    // Where the news panel sends a link to another site; empty: the view's own
    // way to the player's default browser.
    MessageFn OpenOutside;
  };

  // Drives view, which outlives it. rights asks for the hosts file's rights when
  // Full Check's rewrite lacks them; nullptr: that failure is shown as any other.
  // Nothing runs until Start.
  MainController(MainView& view, Settings settings, HostsRightsAsker* rights = nullptr);
  // Stops a running pass and waits for it; posts nothing more to the view.
  ~MainController();
  MainController(const MainController&) = delete;
  MainController& operator=(const MainController&) = delete;

  // FormCreate and, unless the launcher must end, FormShow, which starts the
  // start-up steps on the worker and returns at once. The view's controls exist.
  void Start();

  // True when start-up found no updater.ini, or another launcher working on the
  // folder: the message has been shown and the launcher must end without showing
  // the window.
  bool Ended() const { return ended_; }

  // --- Handlers; each catches its own errors and shows them in the error box ---

  // Start-up steps, desktop shortcut, the window shaped, news page requested.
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
  // list asks for it, a pass started. Ignored while Busy. A rewrite refused for
  // want of rights is asked for through the rights asker, and the pass starts once
  // that has ended; a failed rewrite is shown and the pass runs all the same (the
  // client's files do not depend on the hosts file).
  void ImgBtn2Click();
  // Cancel and the close mark: the window closed.
  void ImgBtn3Click();
  void ImgBtn4Click();
  // Settings: the window disabled and the options dialog shown, not modal.
  void ImgBtn5Click();
  // A navigation of the news page has completed (loaded): the news panel shown.
  void WebBrowser1NavigateComplete2();
  // The closing steps: the pass stopped and waited for, lists freed, updates.lst
  // deleted, the folder's lock released.
  void FormClose();
  // The view's window is closing, whichever way: FormClose, unless the launcher
  // ended at start-up (it then touches no file).
  void WindowClosing();

  // Starts a check pass over PendingList on the worker thread; nothing while one
  // runs. Raises when no worker can be started (the buttons are shown again).
  void StartPass();
  // Ends a running pass, waits for its thread and drops its unapplied reports.
  void StopPass();
  // Applies one report of the worker to the view.
  void ApplyReport(const PassReport& report);
  // Applies every report waiting in the queue, oldest first.
  void DeliverReports();

  // True while a pass, or the start-up steps before it, run on the worker.
  bool PassRunning() const { return runner_.Running(); }
  // True from FormShow until StartupStepsEnded has run.
  bool StartingUp() const { return startingUp_; }
  // True while a pass runs or Full Check waits for the rights to the hosts file.
  bool Busy() const;

  // The error box of a failed handler, as the settings chose it.
  void ShowErrorMessage(const std::string& message);
  // The plain message box, as the settings chose it.
  void ShowMessage(const std::string& text);

  // The launcher's state, read by the view (the options dialog's folder) and tests.
  const Launcher& State() const { return launcher_; }

 private:
  // Runs step, showing an error that leaves it in the error box; false then.
  template <typename Step>
  bool Guarded(Step&& step);
  // Full Check's hosts rewrite. False when the rights to it are being asked for:
  // the pass is then started when the answer is in.
  bool RewriteHostsOrAsk();
  void SetStatus(const std::string& text);
  void SetButtonsVisible(bool visible);
  // Label4: the speed of the downloads and the time the file gauge still needs.
  void ShowSpeed(const PassReport& report);

  MainView& view_;
  Settings settings_;
  HostsRightsAsker* rights_;
  Launcher launcher_;
  // Held from start-up to the end: one launcher at a time works on the folder.
  platform::FolderLock folderLock_;
  ReportQueue reports_;
  StopFlag stop_;
  TZipReader ZipReader1;  // the archive reader of the pass and the self-update
  PassRunner runner_;
  bool startingUp_ = false;
  bool ended_ = false;
  // The status line's caption as this controller last set it; empty until then.
  std::string status_;
  // What the self-update last had to say: the start-up pass's empty final text
  // would otherwise wipe it at once.
  std::string selfUpdateNotice_;
  // The speed of the pass's downloads, from the file gauge's reports.
  TransferMeter meter_;
  TransferMeter::Clock::time_point speedShownAt_{};
};

}  // namespace duskmere
