// The main window's workflow without the window: the update list fetch and the
// start-up queue, Full Check's steps before its pass, the closing steps, and
// PassRunner, which runs one check pass at a time on a worker thread. The window
// and the command-line tool both drive the launcher through these.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/Launcher.h"
#include "core/PassReport.h"
#include "platform/FolderLock.h"
#include "update/list/QueueCache.h"
#include "update/net/Download.h"
#include "update/pass/CheckPass.h"
#include "update/pass/Leftovers.h"

namespace duskmere {

inline constexpr const char* kListNotFoundText = "ERROR: LST file not found";
// The status line while the update list is on its way, in the form of the pass's
// own "Downloading <name> ..." texts.
inline constexpr const char* kListFetchText = "Downloading updates.lst ...";
inline constexpr const char* kListInvalidText = "ERROR: LST file is not an update list";

// The lock file in BaseDir that one launcher at a time holds while it works there,
// and what a second one says before it ends with nothing changed.
inline constexpr const char* kLockName = "updater.lock";
inline constexpr const char* kOtherLauncherMessage =
    "ERROR: Another DuskmereUpdater is already working in this folder";

// Takes the lock of BaseDir for this run into lock, then clears away what earlier,
// interrupted runs left at the top of the folder (SweepLeftovers; each pass sweeps
// the folders of its records). False when another launcher (the window
// or the tool) holds it: nothing may then be written, fetched or deleted. A folder
// where the lock file cannot be made (no one may write there) is worked on
// unlocked: no launcher can change it anyway.
bool LockClientFolder(const Launcher& launcher, platform::FolderLock& lock);

// Removes every chunked work file (".uchk") in BaseDir and its real folders that no
// record of this run's list may go on from: one beside a file whose record's
// content the list's chunks section does not announce (or no record names); returns
// how many. The work file of a record that is up to date, or was updated by its
// archive, goes in the pass (DropChunkWork).
std::size_t SweepChunkWork(const Launcher& launcher);

enum class ListFetch {
  Fetched,   // this run's update list is in BaseDir
  NotFound,  // the URL could not be opened, or the fetch did not complete
  NotAList,  // the server sent something that is no update list (IsUpdateList)
  Refused,   // with a PublicKey: the list's signature failed (SignedList)
};

// What the list fetch gave, and for a refused list why.
struct ListFetchResult {
  ListFetch Outcome = ListFetch::NotFound;
  std::string Reason;  // for Refused: "no signature", "bad signature", "expired on ..."
  // For NotFound and NotAList: why ("The server answered 404", libcurl's text,
  // what is wrong with UpdatesUrl), and the address asked; empty after a stop.
  std::string Cause{};
  std::string Url{};
  // Fetched from the kept list (the server said it is unchanged): the size and CRC
  // of every byte of it, as this run restored and checked them. Never for a list
  // the server sent.
  std::optional<ListKey> Kept{};
};

// The status line's text after the list fetch: empty, kListNotFoundText,
// kListInvalidText, or for a refused list "ERROR: updates.lst: <reason>". The
// first two are followed by ": <cause> (<url>)" when the fetch says why.
std::string ListStatusText(const ListFetchResult& result);

// Fetches UpdatesUrl() + "updates.lst" into BaseDir within ListByteLimit(MaxListMiB)
// and its ListDeadline: the one fetch of the list that the window and the command-line
// tool make. With a PublicKey a list that cannot be had there, or is refused, is
// asked of each of Mirrors in turn, and the mirrors the accepted list announces
// (kListMirrorsSection) join Mirrors; without one the list comes from UpdatesUrl
// alone. A list left by an earlier run is deleted first. Without a PublicKey the
// list is taken as it comes; with one, only with a valid signature
// (FetchSignedList). One that the server sent but is no update list is deleted
// again, so that afterwards BaseDir holds an updates.lst only when this run
// fetched, and with a key verified, one. Errors of the fetch pass up as
// "ERROR: updates.lst: <message>" (a bound passed, the file not writable, a
// damaged state file). With an engine (the run's, which the pass then uses) the
// fetches run on it, under the launcher's limits (EngineOptions), and the
// connection stays open for the pass's archives. With fullCheckFollows the
// engine also opens the Full Check's further connections (Downloads in all)
// while the list comes (TransferEngine::Preconnect).
ListFetchResult DownloadUpdateList(Launcher& launcher, FetchObserver& observer,
                                   const DownloadOptions& options, TransferEngine* engine = nullptr,
                                   bool fullCheckFollows = false);

// The start-up fetch: DownloadUpdateList and, when it fetched a list, the start-up
// group queued. The status line then shows ListStatusText of the result.
ListFetchResult FetchUpdateList(Launcher& launcher, FetchObserver& observer,
                                const DownloadOptions& options, TransferEngine* engine = nullptr);

// The start-up group of the fetched list queued (QueueRecords, kStartupMode): for a
// list taken from the kept one, through the queue cache of that list (QueueKeptRecords).
void QueueStartupRecords(Launcher& launcher, const ListFetchResult& fetched);

// Full Check's steps before its pass: kStartupPassOver, the Full Check group queued.
// Returns false when BaseDir holds no updates.lst: nothing more is to be done.
bool QueueFullCheck(Launcher& launcher);

// True when ModifyHost of section misc in updates.lst is anything but exactly "0"
// (an empty value too): Full Check then rewrites the hosts file before its pass.
bool HostsRewriteWanted(const Launcher& launcher);

// What the start-up steps before the pass left for the window to go on with.
struct StartupOutcome {
  bool Fetched = false;        // the list was fetched and the start-up group queued
  bool HaveList = false;       // BaseDir held updates.lst after the fetch
  bool ButtonsVisible = true;  // START and Full Check as the self-update check left them
  std::string Notice;          // what the self-update check put on the status line
  std::string Failure;         // the message of an error that ended the steps
  bool Stopped = false;        // StopRequested ended them; nothing more is to be done
};

// The start-up steps that wait on the network, for the worker thread, in this
// order: the list fetch (FetchUpdateList; progress as FileGaugeProgress reports,
// StopRequested ends it), StatusText ListStatusText of it, and, when BaseDir
// holds updates.lst and SelfUpdateState is kSelfUpdateChecking, PrepareSelfUpdate
// for the launcher started as launcherName from the file launcherPath
// (SelfUpdateContext), whose gauge maximum and status text go out as reports.
// A failure ends the steps with its message in Failure. Posts StartupStepsEnded
// as its last act, unless a stop ended it. The restart itself (StartRestart) is
// the window's, when SelfUpdateState is kRestartDue afterwards.
StartupOutcome RunStartupSteps(const PassContext& context, long processId,
                               const std::string& launcherName,
                               const std::string& launcherPath = "");

// Runs CheckPass on a worker thread, one pass at a time. A pass counts as running
// from StartPass until its PassEnded report has been applied (PassEndedApplied) or
// StopPass has ended it. The start-up steps run on the same worker and count as
// a pass of their own (StartJob). Every job fetches through the runner's one
// engine (the context's Engine), so the connection of the list fetch serves the
// pass. All members are called on the user-interface thread, the one thread that
// writes the owner's launcher state (the context's Owner): a job gets a copy of it
// by value when it starts and works on that copy alone; when its end is applied
// (PassEndedApplied) the copy's run state (UrlList, PendingList, PassedOver,
// StartupPass, SelfUpdateState) becomes the owner's. A stopped job changes nothing
// of the owner's.
class PassRunner {
 public:
  explicit PassRunner(PassContext context);
  ~PassRunner();
  PassRunner(const PassRunner&) = delete;
  PassRunner& operator=(const PassRunner&) = delete;

  // Ignored (false) while a pass runs; else clears StopRequested and starts the
  // worker without waiting for it, which sweeps the folders of PendingList's
  // records (SweepLeftoversOf) and runs CheckPass.
  bool StartPass();

  // StartPass for the start-up steps: RunStartupSteps(context, processId,
  // launcherName, launcherPath) on the worker; their outcome is StartupResult once
  // their StartupStepsEnded report has been applied.
  bool StartStartupSteps(long processId, std::string launcherName, std::string launcherPath = "");

  // StartPass for another job than CheckPass: job runs on the worker with the
  // pass's context (Owner: the job's copy of the launcher state), posts its own
  // last report and honours StopRequested; it counts as running until
  // PassEndedApplied or StopPass.
  bool StartJob(std::function<void(const PassContext&)> job);

  // When a pass runs: sets StopRequested, waits for the worker, discards every
  // report not yet applied; the pass no longer runs.
  void StopPass();

  // To be called when the PassEnded report (or a job's last report) is applied:
  // releases the ended worker and hands its launcher state to the owner.
  void PassEndedApplied();

  bool Running() const { return running_; }

  // The jobs' engine, for a fetch of the caller's own while no job runs (the
  // command-line tool's list fetch), so that its connection serves the pass.
  TransferEngine& Engine() { return engine_; }

  // The result of the last pass whose worker has been released.
  const std::optional<PassResult>& LastResult() const { return lastResult_; }
  // The outcome of the last start-up steps whose end has been applied (a stopped
  // run gives none).
  const std::optional<StartupOutcome>& StartupResult() const { return startupResult_; }

 private:
  // Waits for the worker; with ended, the job's run state becomes the owner's.
  void Release(bool ended);

  TransferEngine engine_{TransferEngineOptions{}};
  MirrorSet mirrors_;  // for the whole run: a mirror set aside stays so
  PassContext context_;
  // The launcher state of the running job, the worker's alone until it is released.
  Launcher jobState_;
  PassContext jobContext_;
  std::thread worker_;
  bool running_ = false;
  std::optional<PassResult> workerResult_;  // set by a CheckPass job
  std::optional<PassResult> lastResult_;
  std::optional<StartupOutcome> workerStartup_;  // set by the start-up steps
  std::optional<StartupOutcome> startupResult_;
};

// The closing steps: the pass stopped and waited for, UrlList and PendingList
// freed, updates.lst deleted when it is there (a failed deletion is not reported).
void CloseWorkflow(Launcher& launcher, PassRunner& runner);

}  // namespace duskmere
