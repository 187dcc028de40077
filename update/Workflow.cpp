#include "update/Workflow.h"

#include "core/IniFile.h"
#include "platform/Platform.h"
#include "update/UpdateList.h"

namespace duskmere {

bool DownloadUpdateList(Launcher& launcher, FetchObserver& observer,
                        const DownloadOptions& options) {
  const std::string base = launcher.UrlList.size() > 1 ? launcher.UrlList[1] : std::string();
  return DownloadFile(base + kListName, launcher.ListPath(), observer, options);
}

bool FetchUpdateList(Launcher& launcher, FetchObserver& observer, const DownloadOptions& options) {
  if (!DownloadUpdateList(launcher, observer, options)) return false;
  QueueRecords(launcher, kStartupMode);
  return true;
}

bool QueueFullCheck(Launcher& launcher) {
  launcher.StartupPass = 0;
  QueueRecords(launcher, kFullCheckMode);
  return platform::FileExists(launcher.ListPath());
}

bool HostsRewriteWanted(const Launcher& launcher) {
  return IniFile(launcher.ListPath()).ReadString("misc", "ModifyHost", "0") != "0";
}

PassRunner::~PassRunner() { StopPass(); }

bool PassRunner::StartPass() {
  if (running_) return false;
  context_.Stop.Clear();
  // Counted as running only once the thread exists: a thread that cannot be made
  // raises here and leaves the runner idle, so the buttons can come back.
  worker_ = std::thread([this] { workerResult_ = CheckPass(context_); });
  running_ = true;
  return true;
}

void PassRunner::StopPass() {
  if (!running_) return;
  context_.Stop.Request();
  Release();
  context_.Reports.Discard();
}

void PassRunner::PassEndedApplied() {
  if (running_) Release();
}

void PassRunner::Release() {
  if (worker_.joinable()) worker_.join();
  lastResult_ = workerResult_;
  running_ = false;
}

void CloseWorkflow(Launcher& launcher, PassRunner& runner) {
  runner.StopPass();
  launcher.UrlList.clear();
  launcher.PendingList.clear();
  if (platform::FileExists(launcher.ListPath())) platform::RemoveFile(launcher.ListPath());
}

}  // namespace duskmere
