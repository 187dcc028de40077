#include "update/pass/Workflow.h"

#include <algorithm>
#include <map>
#include <set>

#include "core/ConfigWarnings.h"
#include "core/IniFile.h"
#include "core/PassReport.h"
#include "platform/Error.h"
#include "platform/File.h"
#include "platform/Platform.h"
#include "platform/Thread.h"
#include "update/chunks/ChunkIndex.h"
#include "update/chunks/ChunkedUpdate.h"
#include "update/list/UpdateList.h"
#include "update/net/MirrorSet.h"
#include "update/pass/SelfUpdate.h"
#include "update/trust/KeptList.h"
#include "update/trust/SignedList.h"

namespace duskmere {

bool LockClientFolder(const Launcher& launcher, platform::FolderLock& lock) {
  if (lock.TryLock(launcher.BaseDir + kLockName) == platform::LockResult::HeldByOther) return false;
  SweepLeftovers(launcher);
  return true;
}

std::size_t SweepChunkWork(const Launcher& launcher) {
  const std::map<std::string, ChunkAnnouncement> announced =
      ReadChunkAnnouncements(launcher.ListPath());
  // The names of the work files a record may go on from; the sweep sees names only.
  std::set<std::string, std::less<>> needed;
  const IniSection files = IniFile(launcher.ListPath()).ReadSection("files");
  for (const NumberedValue& v : NumberedValues(files, 'F', files.ReadInteger("fcount", 0))) {
    const std::optional<UpdateRecord> record = TryParseUpdateRecord(v.Value, RecordForm::File);
    if (!record) continue;
    const auto it = announced.find(record->Path);
    if (it == announced.end() || it->second.CrcText != record->CrcText) continue;
    const std::string work = ChunkWorkNameOf(record->Path);
    needed.insert(work.substr(work.find_last_of("\\/") + 1));
  }
  const std::string_view suffix = ".uchk";
  return platform::SweepFiles(platform::NativePath(launcher.BaseDir), [&](std::string_view name) {
    return name.size() > suffix.size() && name.substr(name.size() - suffix.size()) == suffix &&
           needed.count(name) == 0;
  });
}

namespace {

// The fixed text, then why and where, so the operator can tell a refused
// connection from a 404 or a wrong UpdatesUrl.
std::string WithCause(const char* text, const ListFetchResult& result) {
  if (result.Cause.empty()) return text;
  std::string out = std::string(text) + ": " + result.Cause;
  if (!result.Url.empty()) out += " (" + result.Url + ")";
  return out;
}

// What in the configuration explains a list that did not come: UpdatesUrl
// missing or empty (and what looks like it), or without the "/" it must end with.
std::string UpdatesUrlHint(const Launcher& launcher, const std::string& base) {
  if (base.empty()) {
    if (auto missing = MissingUpdatesUrlWarning(IniFile(launcher.ConfigPath()))) return *missing;
    return "UpdatesUrl in [main] of updater.ini is empty";
  }
  if (base.back() != '/') return "UpdatesUrl does not end with \"/\"";
  return "";
}

std::string JoinCauses(std::string a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + "; " + b;
}

}  // namespace

std::string ListStatusText(const ListFetchResult& result) {
  switch (result.Outcome) {
    case ListFetch::Fetched:
      return "";
    case ListFetch::NotFound:
      return WithCause(kListNotFoundText, result);
    case ListFetch::NotAList:
      return WithCause(kListInvalidText, result);
    case ListFetch::Refused:
      return ListErrorText(result.Reason);
  }
  return kListNotFoundText;
}

namespace {

// One try of the list fetch from base: the fetch (without a key, only when the
// list differs from the one kept), the signature's check with a PublicKey, and
// the test that it is an update list. unchanged says the list is the one the
// last run took.
ListFetchResult DownloadListFrom(Launcher& launcher, const std::string& base,
                                 FetchObserver& observer, const DownloadOptions& bounded,
                                 TransferEngine* engine, bool& unchanged) {
  const std::string url = base + kListName;
  const std::string list = launcher.ListPath();
  ListFetchResult result;
  result.Url = url;
  const std::string hint = UpdatesUrlHint(launcher, launcher.UpdatesUrl());
  KeptFetch unsigned_;
  unchanged = false;
  try {
    if (!launcher.PublicKey) {
      unsigned_ = FetchUnlessKept(launcher, PeekKeptList(launcher, url, false), KeptPart::List, url,
                                  list, observer, bounded, engine);
      if (!unsigned_.Complete) {
        // A stop gives no cause: nothing went wrong with the server.
        if (!unsigned_.Reason.empty()) result.Cause = JoinCauses(unsigned_.Reason, hint);
        return result;
      }
      unchanged = unsigned_.FromKept;
      if (unchanged) result.Kept = unsigned_.Read;
    } else {
      const SignedListFetch signedList = FetchSignedList(launcher, url, observer, bounded, engine);
      if (!signedList.Fetched) {
        if (!signedList.Reason.empty()) {
          result.Outcome = ListFetch::Refused;
          result.Reason = signedList.Reason;
        } else if (!signedList.Cause.empty()) {
          result.Cause = JoinCauses(signedList.Cause, hint);
        }
        return result;
      }
      unchanged = signedList.Unchanged;
      if (unchanged) result.Kept = signedList.Kept;
    }
  } catch (const Error& e) {
    throw Error(FailureText(kListName, FailureMessage(e)), e);
  }
  if (!IsUpdateList(launcher)) {
    platform::RemoveFileWithin(list, launcher.BaseDir);
    if (unsigned_.FromKept) DropKeptList(launcher);
    result.Outcome = ListFetch::NotAList;
    result.Cause = JoinCauses("what came has no [files] section with an fcount", hint);
    return result;
  }
  if (!launcher.PublicKey && !unsigned_.FromKept) {
    try {
      KeepList(launcher, url, list, unsigned_.Got, "", {});
    } catch (const Error&) {
      // Not kept: the next run fetches the whole list again.
      DropKeptList(launcher);
    }
  }
  result.Outcome = ListFetch::Fetched;
  return result;
}

}  // namespace

ListFetchResult DownloadUpdateList(Launcher& launcher, FetchObserver& observer,
                                   const DownloadOptions& options, TransferEngine* engine,
                                   bool fullCheckFollows) {
  const std::string base = launcher.UpdatesUrl();
  const std::string url = base + kListName;
  const std::string list = launcher.ListPath();
  // A list this run did not fetch is never obeyed: not for the hosts file, not
  // for a pass, not when the server cannot be reached.
  platform::RemoveFileWithin(list, launcher.BaseDir);
  launcher.ListSections.reset();
  DownloadOptions bounded = options;
  bounded.MaxBytes = ListByteLimit(launcher.MaxListMiB);
  bounded.Deadline = ListDeadline(bounded.MaxBytes);
  bounded.Within = launcher.BaseDir;
  if (engine) engine->SetLimits(EngineOptions(launcher));
  // A Full Check may fetch many files at once: the further connections it runs
  // them on open while the list comes. The start-up pass checks a few files and
  // opens nothing ahead.
  if (engine && fullCheckFollows) engine->Preconnect(url, launcher.Downloads - 1, bounded);
  // Only a signed list may come from a mirror: its signature vouches for it
  // wherever it came from. UpdatesUrl is asked first.
  std::vector<std::string> bases{base};
  if (launcher.PublicKey)
    bases.insert(bases.end(), launcher.Mirrors.begin(), launcher.Mirrors.end());
  ListFetchResult first;
  for (std::size_t i = 0; i < bases.size(); ++i) {
    if (observer.StopNow()) break;
    ListFetchResult result;
    bool unchanged = false;
    // While a mirror is left to ask, moving on to it is the retry: a dead or busy
    // UpdatesUrl costs one try, not the waits of every retry. The last is retried.
    DownloadOptions tried = bounded;
    if (i + 1 < bases.size()) tried.Retry.MaxRetries = 0;
    try {
      result = DownloadListFrom(launcher, bases[i], observer, tried, engine, unchanged);
    } catch (const Error& e) {
      // A local failure, or the last mirror's: nothing more to try.
      if (!IsMirrorFault(e) || i + 1 == bases.size()) throw;
      continue;
    }
    if (result.Outcome == ListFetch::Fetched) {
      if (launcher.PublicKey) {
        // The kept list's section names, when its queue was cached, spare a read of
        // every byte for a mirrors section it does not have.
        if (result.Kept) launcher.ListSections = CachedListSections(launcher, *result.Kept);
        const std::string mirrors =
            ListMayHoldSection(launcher, kListMirrorsSection)
                ? IniFile(list).ReadString(kListMirrorsSection, kListMirrorsKey, "")
                : std::string();
        for (const std::string& mirror : SplitMirrorList(mirrors)) {
          if (mirror != base && std::find(launcher.Mirrors.begin(), launcher.Mirrors.end(),
                                          mirror) == launcher.Mirrors.end()) {
            launcher.Mirrors.push_back(mirror);
          }
        }
      }
      // A work file no record of this list may go on from is of no more use. The
      // list the last run took was swept for then, and its passes make work files
      // only for records it announces: an unchanged list costs no walk of the folder.
      if (!unchanged) SweepChunkWork(launcher);
      return result;
    }
    // What UpdatesUrl gave is what is shown when no mirror did better.
    if (i == 0) first = result;
  }
  return first;
}

ListFetchResult FetchUpdateList(Launcher& launcher, FetchObserver& observer,
                                const DownloadOptions& options, TransferEngine* engine) {
  ListFetchResult result = DownloadUpdateList(launcher, observer, options, engine);
  if (result.Outcome == ListFetch::Fetched) QueueStartupRecords(launcher, result);
  return result;
}

void QueueStartupRecords(Launcher& launcher, const ListFetchResult& fetched) {
  if (fetched.Kept) {
    QueueKeptRecords(launcher, *fetched.Kept, kStartupMode);
  } else {
    QueueRecords(launcher, kStartupMode);
  }
}

bool QueueFullCheck(Launcher& launcher) {
  launcher.StartupPass = kStartupPassOver;
  QueueRecords(launcher, kFullCheckMode);
  return platform::FileExists(launcher.ListPath());
}

bool HostsRewriteWanted(const Launcher& launcher) {
  return IniFile(launcher.ListPath()).ReadString("misc", "ModifyHost", "0") != "0";
}

namespace {

// The self-update check's window on the worker thread: its gauge maximum and status
// text go out as reports, the rest is kept for the window to apply at the end.
class WorkerSelfUpdateView : public SelfUpdateView {
 public:
  WorkerSelfUpdateView(const PassContext& context, StartupOutcome& outcome)
      : context_(context), outcome_(outcome), fetch_(context.Reports, context.Stop) {}

  void SetButtonsVisible(bool visible) override { outcome_.ButtonsVisible = visible; }
  void SetFileGaugeMax(std::int64_t maximum) override {
    context_.Reports.Post(PassReport::Number(ReportKind::FileGaugeMax, maximum));
  }
  void SetStatusText(const std::string& text) override {
    outcome_.Notice = text;
    context_.Reports.Post(PassReport::Message(ReportKind::StatusText, text));
  }
  // A message on the worker cannot wait for the user: it goes to the status line.
  // (The check's only message, the restart's, is the window's: StartRestart.)
  void ShowMessage(const std::string& text) override { SetStatusText(text); }
  FetchObserver& FetchProgress() override { return fetch_; }

 private:
  const PassContext& context_;
  StartupOutcome& outcome_;
  WorkerFetchObserver fetch_;
};

}  // namespace

StartupOutcome RunStartupSteps(const PassContext& c, long processId,
                               const std::string& launcherName, const std::string& launcherPath) {
  StartupOutcome outcome;
  try {
    WorkerFetchObserver observer(c.Reports, c.Stop);
    const ListFetchResult fetched = FetchUpdateList(c.Owner, observer, c.Download, c.Engine);
    outcome.Fetched = fetched.Outcome == ListFetch::Fetched;
    if (c.Stop.IsSet()) {
      outcome.Stopped = true;
      return outcome;
    }
    c.Reports.Post(PassReport::Message(ReportKind::StatusText, ListStatusText(fetched)));
    // Only a list this run fetched is there: nothing goes on without one.
    outcome.HaveList = platform::FileExists(c.Owner.ListPath());
    if (outcome.HaveList && c.Owner.SelfUpdateState == kSelfUpdateChecking) {
      WorkerSelfUpdateView view(c, outcome);
      PrepareSelfUpdate(SelfUpdateContext{c.Owner, c.Zip, view, c.Download, processId, launcherName,
                                          c.Engine, launcherPath});
    }
  } catch (const std::exception& e) {
    outcome.Failure = e.what();
  }
  if (c.Stop.IsSet()) {
    outcome.Stopped = true;
    return outcome;
  }
  c.Reports.Post(PassReport::Message(ReportKind::StartupStepsEnded, ""));
  return outcome;
}

PassRunner::PassRunner(PassContext context)
    : context_(std::move(context)), jobContext_{jobState_,    context_.Reports,  context_.Stop,
                                                context_.Zip, context_.Download, &engine_} {
  context_.Engine = &engine_;
  context_.Mirrors = &mirrors_;
  jobContext_.Mirrors = &mirrors_;
}

PassRunner::~PassRunner() {
  StopPass();
}

bool PassRunner::StartPass() {
  return StartJob([this](const PassContext& c) {
    // What interrupted runs left beside the files of this pass goes first.
    SweepLeftoversOf(c.Owner, c.Owner.PendingList);
    workerResult_ = CheckPass(c);
  });
}

bool PassRunner::StartStartupSteps(long processId, std::string launcherName,
                                   std::string launcherPath) {
  return StartJob([this, processId, name = std::move(launcherName),
                   path = std::move(launcherPath)](const PassContext& c) {
    workerStartup_ = RunStartupSteps(c, processId, name, path);
  });
}

bool PassRunner::StartJob(std::function<void(const PassContext&)> job) {
  if (running_) return false;
  context_.Stop.Clear();
  workerResult_.reset();
  workerStartup_.reset();
  // What the job needs, by value: from here on only the worker touches it.
  jobState_ = context_.Owner;
  // Counted as running only once the thread exists: a thread that cannot be made
  // raises here and leaves the runner idle, so the buttons can come back.
  worker_ =
      platform::StartThread("pass-worker", [this, job = std::move(job)] { job(jobContext_); });
  running_ = true;
  return true;
}

void PassRunner::StopPass() {
  if (!running_) return;
  context_.Stop.Request();
  Release(false);
  context_.Reports.Discard();
}

void PassRunner::PassEndedApplied() {
  if (running_) Release(true);
}

void PassRunner::Release(bool ended) {
  if (worker_.joinable()) worker_.join();
  if (workerResult_) lastResult_ = workerResult_;
  running_ = false;
  if (!ended) return;
  // The ended job's results, on the user-interface thread.
  if (workerStartup_) startupResult_ = std::move(workerStartup_);
  Launcher& owner = context_.Owner;
  owner.UrlList = std::move(jobState_.UrlList);
  owner.PendingList = std::move(jobState_.PendingList);
  owner.PassedOver = std::move(jobState_.PassedOver);
  owner.ListSections = std::move(jobState_.ListSections);
  // With those a signed list announced.
  owner.Mirrors = std::move(jobState_.Mirrors);
  owner.StartupPass = jobState_.StartupPass;
  owner.SelfUpdateState = jobState_.SelfUpdateState;
}

void CloseWorkflow(Launcher& launcher, PassRunner& runner) {
  runner.StopPass();
  launcher.UrlList.clear();
  launcher.PendingList.clear();
  launcher.PassedOver.clear();
  launcher.ListSections.reset();
  if (platform::FileExists(launcher.ListPath())) platform::RemoveFile(launcher.ListPath());
}

}  // namespace duskmere
