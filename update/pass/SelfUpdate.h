// The launcher's update of itself: its own file is compared with the launcher
// record (IAM) of the update list; when they differ, the record's archive is
// fetched, its first entry unpacked beside the launcher as "<name>.New" and, once
// its CRC is the record's, a restart script is written and started after the user
// has been told. The check runs before any check pass: on the user-interface
// thread (CheckSelfUpdate) or, up to the restart, on the worker over its own copy
// of the launcher state (PrepareSelfUpdate); the restart is the user-interface
// thread's (StartRestart).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/Launcher.h"
#include "platform/RestartScript.h"
#include "update/net/Download.h"
#include "update/zip/ZipReader.h"

namespace duskmere {

inline constexpr const char* kRestartMessage = "New DuskmereUpdater version found ! Restarting.";
inline constexpr const char* kOtherLauncherNameMessage = "The launcher record names another file";
// The status line when the running launcher is not the client folder's own file
// (installed elsewhere, as cmake --install does): it is not updated from there.
inline constexpr const char* kOutsideClientFolderText =
    "DuskmereUpdater runs from outside the client folder: its own update is passed over";

// What the check needs of the main window (the tool and tests supply their own).
class SelfUpdateView {
 public:
  virtual ~SelfUpdateView() = default;
  // Shows or hides START and Full Check together.
  virtual void SetButtonsVisible(bool visible) = 0;
  // Sets the maximum of the file gauge.
  virtual void SetFileGaugeMax(std::int64_t maximum) = 0;
  // Shows text in the status line (a new copy that failed its signature check).
  virtual void SetStatusText(const std::string& text) = 0;
  // Shows text in a modal message box (OK button, the application title as caption)
  // and returns once the user has closed it.
  virtual void ShowMessage(const std::string& text) = 0;
  // The observer of the archive's fetch: pending events processed, the gauge moved.
  virtual FetchObserver& FetchProgress() = 0;
};

struct SelfUpdateContext {
  Launcher& Owner;
  TZipReader& Zip;
  SelfUpdateView& View;
  DownloadOptions Download;
  // The running launcher's process, which the restart script ends.
  long ProcessId = platform::CurrentProcessId();
  // The file name the launcher was started under: the only file a launcher record
  // may replace and the restart may start.
  std::string LauncherName;
  // The run's engine, whose connection the list came on; nullptr: one of its own.
  TransferEngine* Engine = nullptr;
  // The running launcher's own file (a native path). Only when it is BaseDir +
  // LauncherName is the launcher updated; empty: taken to be that file.
  std::string LauncherPath{};
};

// Puts IAM of section self (empty when missing) in UrlList as its LauncherRecord,
// then checks and, when needed, prepares and starts the restart (PrepareSelfUpdate,
// then StartRestart). SelfUpdateState ends kRestartBegun when the restart script
// was started (START and Full Check stay hidden), else kSelfUpdateChecking (they
// are shown). A record that names
// another file than LauncherName is passed over with "ERROR: <name>:
// <kOtherLauncherNameMessage>" in the status line, and a launcher that runs from
// outside the client folder (LauncherPath) with kOutsideClientFolderText. With a PublicKey, an
// archive whose signature fails is deleted unopened and "ERROR: <name>: bad signature" shown in the
// status line. Failures pass to the caller, with the buttons left hidden.
void CheckSelfUpdate(const SelfUpdateContext& context);

// The check up to the restart, which may wait on the network and so may run on
// the worker thread: SelfUpdateState ends kRestartDue when a verified new copy and
// the restart script are in place (the buttons stay hidden), else
// kSelfUpdateChecking (they are shown).
// It never calls the view's ShowMessage.
void PrepareSelfUpdate(const SelfUpdateContext& context);

// The restart, on the user-interface thread, when SelfUpdateState is kRestartDue:
// the state becomes kRestartBegun, showMessage(kRestartMessage) returns once the user has closed
// it, and the restart script is started. Nothing for any other state.
void StartRestart(Launcher& launcher, const std::function<void(const std::string&)>& showMessage);

// Writes the restart script for launcher file name into the folder BaseDir names;
// the lines that replace the launcher are written only when "<name>.New" exists.
void WriteUpdateScript(const Launcher& launcher, const std::string& name, long processId);

}  // namespace duskmere
