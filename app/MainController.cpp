#include "app/MainController.h"

#include <chrono>
#include <iostream>
#include <optional>

#include "app/DesktopShortcut.h"
#include "core/GameLaunch.h"
#include "hosts/Hosts.h"
#include "ui/MainTexts.h"
#include "update/pass/SelfUpdate.h"

namespace duskmere {

MainController::MainController(MainView& view, Settings settings, HostsRightsAsker* rights)
    : view_(view),
      settings_(std::move(settings)),
      rights_(rights),
      runner_(PassContext{launcher_, reports_, stop_, ZipReader1, settings_.Download}) {
  // The worker's wake-up comes on the worker thread: it only posts a call that
  // drains the queue on the user-interface thread, between two events.
  // The gauges show where a fetch is now: a window that falls behind skips steps.
  reports_.MergeProgress(true);
  reports_.SetWakeUp([this] { view_.PostToUiThread([this] { DeliverReports(); }); });
}

MainController::~MainController() {
  runner_.StopPass();
  reports_.SetWakeUp(nullptr);
}

void MainController::Start() {
  FormCreate();
  if (!ended_) FormShow();
}

bool MainController::Busy() const {
  return runner_.Running() || (rights_ && rights_->Running());
}

void MainController::ShowErrorMessage(const std::string& message) {
  if (settings_.ShowError) {
    settings_.ShowError(message);
  } else {
    view_.ShowError(message);
  }
}

void MainController::ShowMessage(const std::string& text) {
  if (settings_.ShowMessage) {
    settings_.ShowMessage(text);
  } else {
    view_.ShowMessage(text);
  }
}

template <typename Step>
bool MainController::Guarded(Step&& step) {
  try {
    step();
    return true;
  } catch (const std::exception& e) {
    ShowErrorMessage(e.what());
    return false;
  }
}

void MainController::FormCreate() {
  Guarded([this] {
    if (!StartUp(launcher_, settings_.CurrentDir)) {
      ShowMessage(kConfigMissingMessage);
      ended_ = true;
      return;
    }
    // What of updater.ini was worked around: for whoever started the launcher
    // from a terminal or reads its log.
    for (const std::string& warning : launcher_.Warnings) {
      std::cerr << "warning: " << warning << "\n";
    }
    if (!LockClientFolder(launcher_, folderLock_)) {
      ShowMessage(kOtherLauncherMessage);
      ended_ = true;
      return;
    }
    MakeDesktopShortcut(launcher_, settings_.ExecutablePath);
    view_.ShapeToSkin();
    // The page loads in the background; nothing here waits for it.
    view_.Navigate(launcher_.NewsUrl());
  });
}

void MainController::FormShow() {
  // START and Full Check come back when the start-up pass has ended, or when the
  // steps before it end without one.
  SetButtonsVisible(false);
  const bool started = Guarded([this] {
    // The steps wait on the network: they run on the worker, so the window comes
    // on screen and stays live while a server is slow or silent.
    runner_.StartStartupSteps(settings_.ProcessId, settings_.Download.Agent,
                              settings_.ExecutablePath);
  });
  if (!started) {
    SetButtonsVisible(true);
    return;
  }
  startingUp_ = true;
  SetStatus(kListFetchText);
}

void MainController::StartupStepsEnded() {
  startingUp_ = false;
  const StartupOutcome outcome = runner_.StartupResult().value_or(StartupOutcome{});
  // The self-update's reason stays after the start-up pass, whose own text is empty.
  selfUpdateNotice_ = outcome.Notice;
  SetButtonsVisible(outcome.ButtonsVisible);
  if (!outcome.Failure.empty()) {
    // A fetch cut short by an error leaves the caption the window was created with.
    if (status_ == kListFetchText) SetStatus(kInitialStatusText);
    ShowErrorMessage(outcome.Failure);  // no pass is started
    return;
  }
  if (!outcome.HaveList) return;
  Guarded([this] {
    if (launcher_.SelfUpdateState == kRestartDue) {
      StartRestart(launcher_, [this](const std::string& text) { ShowMessage(text); });
      return;  // the restart has begun: no pass, the buttons stay hidden
    }
    SetButtonsVisible(true);
    if (launcher_.StartupPass == kStartupPassDue) StartPass();
  });
}

void MainController::ImgBtn1Click() {
  Guarded([this] {
    std::string failure;
    if (!StartGame(launcher_, &failure)) {
      ShowMessage(kConfigMissingMessage);
    } else if (!failure.empty()) {
      // The player learns why nothing starts before the launcher goes.
      ShowErrorMessage(failure);
    }
    view_.Close();
  });
}

void MainController::ImgBtn2Click() {
  if (Busy()) return;
  Guarded([this] {
    const bool haveList = QueueFullCheck(launcher_);
    SetStatus("");
    if (!haveList) return;
    if (HostsRewriteWanted(launcher_) && !RewriteHostsOrAsk()) return;
    StartPass();
  });
}

bool MainController::RewriteHostsOrAsk() {
  try {
    RewriteHosts(launcher_, settings_.HostsFile);
  } catch (const HostsFileError& e) {
    if (!rights_ || !e.LacksRights()) {
      ShowErrorMessage(e.what());
      return true;
    }
    // START and Full Check wait, as for a pass, until the answer is in.
    SetButtonsVisible(false);
    rights_->Start(
        HostsRightsArguments(settings_.HostsTool, settings_.HostsFile, launcher_.BaseDir), e.what(),
        [this](const std::string& failure) {
          if (!failure.empty()) ShowErrorMessage(failure);
          Guarded([this] { StartPass(); });
        });
    return false;
  }
  return true;
}

void MainController::ImgBtn3Click() {
  view_.Close();
}

void MainController::ImgBtn4Click() {
  view_.Close();
}

void MainController::ImgBtn5Click() {
  view_.ShowOptionsDialog();
}

void MainController::WebBrowser1NavigateComplete2() {
  view_.ShowNewsPanel();
}

void MainController::FormClose() {
  // A request for the hosts file's rights that is still waiting starts no pass now.
  if (rights_) rights_->Abandon();
  Guarded([this] { CloseWorkflow(launcher_, runner_); });
  folderLock_.Release();
}

void MainController::WindowClosing() {
  // A launcher that found no configuration touches no file, not even at its end.
  if (!ended_) FormClose();
}

void MainController::StartPass() {
  if (runner_.Running()) return;
  SetButtonsVisible(false);
  try {
    runner_.StartPass();
  } catch (...) {
    // No worker could be started, so no PassEnded will bring the buttons back.
    SetButtonsVisible(true);
    throw;
  }
}

void MainController::StopPass() {
  runner_.StopPass();
}

void MainController::ApplyReport(const PassReport& report) {
  switch (report.Kind) {
    case ReportKind::StatusText:
      SetStatus(report.Text);
      break;
    case ReportKind::FileGaugeMax:
      view_.SetFileGaugeMax(report.Value);
      ShowSpeed(report);
      break;
    case ReportKind::FileGaugeProgress:
      view_.SetFileGaugeProgress(report.Value);
      ShowSpeed(report);
      break;
    case ReportKind::TotalGaugeMax:
      view_.SetTotalGaugeMax(report.Value);
      break;
    case ReportKind::TotalGaugeProgress:
      view_.SetTotalGaugeProgress(report.Value);
      break;
    case ReportKind::PassEnded:
      meter_.Reset();
      view_.SetSpeedText("");
      view_.SetTotalGaugeProgress(0);
      view_.SetFileGaugeProgress(0);
      SetButtonsVisible(true);
      view_.Repaint();
      SetStatus(report.Text.empty() ? selfUpdateNotice_ : report.Text);
      selfUpdateNotice_.clear();
      runner_.PassEndedApplied();
      break;
    case ReportKind::StartupStepsEnded:
      runner_.PassEndedApplied();
      StartupStepsEnded();
      break;
  }
}

void MainController::ShowSpeed(const PassReport& report) {
  const auto now = TransferMeter::Clock::now();
  meter_.Apply(report, now);
  // A few times a second is what an eye can read; reports come every kilobyte.
  if (now - speedShownAt_ < std::chrono::milliseconds(250)) return;
  speedShownAt_ = now;
  const std::optional<double> speed = meter_.BytesPerSecond(now);
  if (!speed) return;
  std::string text = SpeedText(*speed);
  if (const std::optional<double> left = meter_.SecondsLeft(now)) {
    text += "  " + DurationText(*left) + " left";
  }
  view_.SetSpeedText(text);
}

void MainController::DeliverReports() {
  reports_.Deliver([this](const PassReport& report) { ApplyReport(report); });
}

void MainController::SetStatus(const std::string& text) {
  status_ = text;
  view_.SetStatusText(text);
}

void MainController::SetButtonsVisible(bool visible) {
  view_.SetButtonsVisible(visible);
}

}  // namespace duskmere
