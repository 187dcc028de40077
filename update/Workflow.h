// The main window's workflow without the window: the update list fetch and the
// start-up queue, Full Check's steps before its pass, the closing steps, and
// PassRunner, which runs one check pass at a time on a worker thread. The window
// and the command-line tool both drive the launcher through these.
#pragma once

#include <optional>
#include <string>
#include <thread>

#include "core/Launcher.h"
#include "core/PassReport.h"
#include "update/CheckPass.h"
#include "update/Download.h"

namespace duskmere {

inline constexpr const char* kListNotFoundText = "ERROR: LST file not found";

// Fetches UrlList[1] + "updates.lst" into BaseDir. Returns whether the fetch
// succeeded (an older list is then left as it was). Errors of the fetch pass up.
bool DownloadUpdateList(Launcher& launcher, FetchObserver& observer,
                        const DownloadOptions& options);

// The start-up fetch: DownloadUpdateList and, when it succeeded, the start-up group
// queued. Returns whether the fetch succeeded (the status line is then emptied,
// else it shows kListNotFoundText).
bool FetchUpdateList(Launcher& launcher, FetchObserver& observer, const DownloadOptions& options);

// Full Check's steps before its pass: StartupPass 0, the Full Check group queued.
// Returns false when BaseDir holds no updates.lst: nothing more is to be done.
bool QueueFullCheck(Launcher& launcher);

// True when ModifyHost of section misc in updates.lst is anything but exactly "0"
// (an empty value too): Full Check then rewrites the hosts file before its pass.
bool HostsRewriteWanted(const Launcher& launcher);

// Runs CheckPass on a worker thread, one pass at a time. A pass counts as running
// from StartPass until its PassEnded report has been applied (PassEndedApplied) or
// StopPass has ended it. All members are called on the user-interface thread.
class PassRunner {
 public:
  explicit PassRunner(PassContext context) : context_(std::move(context)) {}
  ~PassRunner();
  PassRunner(const PassRunner&) = delete;
  PassRunner& operator=(const PassRunner&) = delete;

  // Ignored (false) while a pass runs; else clears StopRequested and starts the
  // worker without waiting for it.
  bool StartPass();

  // When a pass runs: sets StopRequested, waits for the worker, discards every
  // report not yet applied; the pass no longer runs.
  void StopPass();

  // To be called when the PassEnded report is applied: releases the ended worker.
  void PassEndedApplied();

  bool Running() const { return running_; }

  // The result of the last pass whose worker has been released.
  const std::optional<PassResult>& LastResult() const { return lastResult_; }

 private:
  void Release();

  PassContext context_;
  std::thread worker_;
  bool running_ = false;
  PassResult workerResult_;
  std::optional<PassResult> lastResult_;
};

// The closing steps: the pass stopped and waited for, UrlList and PendingList
// freed, updates.lst deleted when it is there (a failed deletion is not reported).
void CloseWorkflow(Launcher& launcher, PassRunner& runner);

}  // namespace duskmere
