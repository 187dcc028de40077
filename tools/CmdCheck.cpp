// duskmere check: the launcher's update workflow without its window. The update
// list is fetched, a group queued (with --full as Full Check does, hosts rewrite
// included), and the check pass run on its worker thread through PassRunner, its
// reports delivered on this thread the way the window applies them. The list
// comes through the runner's engine, so the pass goes on on its connection.
// With --plan the list is fetched into a folder of its own and the pass only
// planned (PlanPass): the client folder is read, never written.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <random>

#include "core/Launcher.h"
#include "core/TransferMeter.h"
#include "hosts/Hosts.h"
#include "platform/Console.h"
#include "platform/Error.h"
#include "platform/Platform.h"
#include "tools/Commands.h"
#include "update/list/UpdateList.h"
#include "update/pass/PassPlan.h"
#include "update/pass/Workflow.h"

namespace duskmere::tools {

namespace {

struct CheckOptions {
  bool Full = false;
  bool Plan = false;
  bool Reports = false;
  std::string HostsFile;
  std::string Dir;
};

CheckOptions ParseCheck(const Args& args) {
  CheckOptions o;
  bool haveDir = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--full") {
      o.Full = true;
    } else if (a == "--plan") {
      o.Plan = true;
    } else if (a == "--reports") {
      o.Reports = true;
    } else if (a == "--hosts-file") {
      if (++i == args.size()) throw UsageError{"--hosts-file needs a FILE"};
      o.HostsFile = args[i];
    } else if (!a.empty() && a[0] == '-') {
      throw UsageError{"unknown option \"" + a + "\""};
    } else if (haveDir) {
      throw UsageError{"give at most one DIR"};
    } else {
      o.Dir = a;
      haveDir = true;
    }
  }
  return o;
}

// Wakes this thread when reports arrive or Ctrl-C was pressed.
class Wake {
 public:
  void Notify() {
    std::lock_guard lock(mutex_);
    woken_ = true;
    cv_.notify_one();
  }
  void Wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return woken_; });
    woken_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool woken_ = false;
};

// Where the window has its status line and gauges: status texts (or, with
// --reports, every report) on standard output, and the progress on standard
// error: one line redrawn in place on a terminal (the file gauge, the speed, the
// bytes, the time left, the total), else a plain line now and then while
// downloads run.
class Console {
 public:
  using Clock = TransferMeter::Clock;

  explicit Console(bool reports) : reports_(reports), bar_(platform::StandardErrorIsTerminal()) {}
  ~Console() { ClearBar(); }

  void Status(const std::string& text) { Apply(PassReport::Message(ReportKind::StatusText, text)); }

  // The list fetch moves the file gauge directly; it posts no reports.
  void FileProgress(std::int64_t bytesSoFar) {
    Apply(PassReport::Number(ReportKind::FileGaugeProgress, bytesSoFar), false);
  }

  void Apply(const PassReport& r, bool print = true) {
    const auto now = Clock::now();
    meter_.Apply(r, now);
    switch (r.Kind) {
      case ReportKind::TotalGaugeMax:
        totalMax_ = r.Value;
        break;
      case ReportKind::TotalGaugeProgress:
        totalProgress_ = r.Value;
        break;
      case ReportKind::PassEnded:
        totalProgress_ = 0;
        break;
      default:
        break;
    }
    const bool text = r.Kind == ReportKind::StatusText || r.Kind == ReportKind::PassEnded;
    // Texts carry names from the update list: they reach the terminal escaped.
    if (print && reports_) {
      PassReport shown = r;
      shown.Text = platform::ConsoleText(r.Text);
      Line(FormatReport(shown));
    } else if (print && text && !r.Text.empty()) {
      Line(platform::ConsoleText(r.Text));
    }
    if (r.Kind != ReportKind::PassEnded) ShowProgress(now);
  }

 private:
  static constexpr std::chrono::milliseconds kRedraw{100};
  static constexpr std::chrono::seconds kPlainEvery{5};

  static int Percent(std::int64_t progress, std::int64_t max) {
    if (max <= 0) return 0;
    return static_cast<int>(std::min<std::int64_t>(std::max<std::int64_t>(progress, 0), max) * 100 /
                            max);
  }

  void Line(const std::string& text) {
    ClearBar();
    std::cout << text << "\n" << std::flush;
  }

  // "1.2 MB/s  3.4 MB of 8.0 MB  0:05 left", as far as it is known.
  std::string Figures(Clock::time_point now) const {
    std::string out;
    if (auto speed = meter_.BytesPerSecond(now)) out += SpeedText(*speed) + "  ";
    out += ByteText(meter_.Progress());
    if (meter_.Max() > 0) out += " of " + ByteText(meter_.Max());
    if (auto left = meter_.SecondsLeft(now)) out += "  " + DurationText(*left) + " left";
    return out;
  }

  void ShowProgress(Clock::time_point now) {
    if (!bar_) {
      // Not a terminal: a plain line every few seconds while bytes arrive.
      if (meter_.Progress() <= 0) return;
      if (lastPlain_ == Clock::time_point{}) lastPlain_ = now;
      if (now - lastPlain_ < kPlainEvery) return;
      lastPlain_ = now;
      std::fprintf(stderr, "Downloading: %s\n", Figures(now).c_str());
      std::fflush(stderr);
      return;
    }
    // Redrawn when a percentage changes, and for the figures a few times a second.
    const int file = Percent(meter_.Progress(), meter_.Max());
    const int total = Percent(totalProgress_, totalMax_);
    if (drawn_ && file == drawnFile_ && total == drawnTotal_ && now - drawnAt_ < kRedraw) return;
    std::string bar(20, '-');
    for (int i = 0; i < file / 5; ++i) bar[static_cast<std::size_t>(i)] = '#';
    std::fprintf(stderr, "\r[%s] %3d%%  %s  total %3d%%\033[K", bar.c_str(), file,
                 Figures(now).c_str(), total);
    std::fflush(stderr);
    drawn_ = true;
    drawnFile_ = file;
    drawnTotal_ = total;
    drawnAt_ = now;
  }

  void ClearBar() {
    if (!drawn_) return;
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
    drawn_ = false;
  }

  const bool reports_;
  const bool bar_;
  bool drawn_ = false;
  int drawnFile_ = 0;
  int drawnTotal_ = 0;
  Clock::time_point drawnAt_{};
  Clock::time_point lastPlain_{};
  TransferMeter meter_;
  std::int64_t totalMax_ = 0, totalProgress_ = 0;
};

// The list fetch runs on this thread: its progress moves the file gauge, and
// Ctrl-C ends it.
class ListFetchObserver : public FetchObserver {
 public:
  ListFetchObserver(Console& console, const platform::InterruptWatch& watch)
      : console_(console), watch_(watch) {}
  void Progress(std::int64_t bytesSoFar) override { console_.FileProgress(bytesSoFar); }
  bool StopNow() override { return watch_.Interrupted(); }

 private:
  Console& console_;
  const platform::InterruptWatch& watch_;
};

// Deletes updates.lst when the run ends, however it ends, as closing the window does.
class ListRemover {
 public:
  explicit ListRemover(const Launcher& launcher) : path_(launcher.ListPath()) {}
  ~ListRemover() {
    if (platform::FileExists(path_)) platform::RemoveFile(path_);
  }

 private:
  std::string path_;
};

// The run's last line: what the pass did.
std::string ResultLine(const PassResult& r) {
  return std::to_string(r.FilesChecked) + " files checked, " + std::to_string(r.FilesUpdated) +
         " updated, " + std::to_string(r.BytesFetched) + " bytes fetched, " +
         std::to_string(r.BytesSavedByChunks) + " bytes saved by chunks";
}

int Interrupted() {
  std::cerr << "Interrupted\n";
  return 1;
}

// A new folder of the system's temporary folder, removed with all it holds.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::random_device random;
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    for (;;) {
      path_ = base / ("duskmere-plan-" + std::to_string(random()));
      if (std::filesystem::create_directory(path_)) return;
    }
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  std::string Path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// check --plan: the list fetched as check fetches it, but into a scratch folder
// that holds a copy of the configuration and of the accepted serial, so that the
// client folder keeps its list, its state and its work files as they were.
int RunPlan(Launcher& launcher, const CheckOptions& o) {
  StopFlag stop;
  const platform::InterruptWatch watch([&stop] { stop.Request(); });
  Console console(false);
  const ScratchFolder scratch;
  Launcher listSide = launcher;
  listSide.BaseDir = BaseDirOf(scratch.Path());
  for (const char* name : {kConfigName, kStateName}) {
    if (platform::FileExists(launcher.ClientFile(name))) {
      std::filesystem::copy_file(platform::NativePath(launcher.ClientFile(name)),
                                 platform::NativePath(listSide.ClientFile(name)));
    }
  }
  const DownloadOptions download{AgentName(ProgramName())};
  ListFetchObserver listObserver(console, watch);
  const ListFetchResult fetched = DownloadUpdateList(listSide, listObserver, download);
  if (watch.Interrupted()) return Interrupted();
  if (fetched.Outcome != ListFetch::Fetched) {
    std::cerr << platform::ConsoleText(ListStatusText(fetched)) << "\n";
    return 1;
  }
  if (!o.Full) {
    QueueRecords(listSide, kStartupMode);
  } else {
    QueueFullCheck(listSide);
    if (HostsRewriteWanted(listSide)) console.Status("would rewrite the hosts file");
  }
  launcher.PendingList = listSide.PendingList;
  launcher.PassedOver = listSide.PassedOver;
  launcher.StartupPass = listSide.StartupPass;
  // The mirrors the accepted list announced serve the plan as they serve the pass.
  launcher.Mirrors = listSide.Mirrors;
  ReportQueue queue;
  TZipReader zip;
  const PassPlan plan = PlanPass(PassContext{launcher, queue, stop, zip, download},
                                 listSide.ListPath(), scratch.Path());
  if (watch.Interrupted()) return Interrupted();
  for (const std::string& line : PlanLines(plan)) console.Status(line);
  return plan.Failures.empty() ? 0 : 1;
}

}  // namespace

int RunCheck(const Args& args) {
  const CheckOptions o = ParseCheck(args);
  Launcher launcher;
  if (!StartUp(launcher, o.Dir.empty() ? platform::CurrentDirectory() : o.Dir)) {
    std::cerr << kConfigMissingMessage << "\n";
    return 1;
  }
  for (const std::string& warning : launcher.Warnings) {
    std::cerr << platform::ConsoleText("warning: " + warning) << "\n";
  }
  if (o.Plan) return RunPlan(launcher, o);
  platform::FolderLock lock;
  if (!LockClientFolder(launcher, lock)) {
    std::cerr << kOtherLauncherMessage << "\n";
    return 1;
  }
  Wake wake;
  // Before any other thread: the pass's worker and libcurl's leave Ctrl-C to it.
  platform::InterruptWatch watch([&wake] { wake.Notify(); });
  Console console(o.Reports);
  const ListRemover remover(launcher);
  const DownloadOptions download = LauncherDownload(AgentName(ProgramName()));
  ReportQueue queue;
  StopFlag stop;
  TZipReader zip;
  PassRunner runner(PassContext{launcher, queue, stop, zip, download});

  bool hostsFailed = false;
  // On the runner's engine: the connection the list comes on serves the pass.
  ListFetchObserver listObserver(console, watch);
  const ListFetchResult fetched =
      DownloadUpdateList(launcher, listObserver, download, &runner.Engine(), o.Full);
  if (watch.Interrupted()) return Interrupted();
  // Without a list of this run's own fetch nothing is checked, and nothing is updated.
  if (fetched.Outcome != ListFetch::Fetched) {
    // A failure, with its cause and address: on standard error.
    std::cerr << platform::ConsoleText(ListStatusText(fetched)) << "\n";
    return 1;
  }
  if (!o.Full) {
    QueueStartupRecords(launcher, fetched);
  } else {
    QueueFullCheck(launcher);
    if (HostsRewriteWanted(launcher)) {
      // The client's files do not depend on the hosts file: a refused rewrite is
      // told and the run fails, but the pass repairs them all the same, as the
      // window's Full Check does.
      try {
        RewriteHosts(launcher, o.HostsFile.empty() ? platform::HostsFileLocation() : o.HostsFile);
      } catch (const Error& e) {
        std::cerr << platform::ConsoleText(e.what()) << "\n";
        hostsFailed = true;
      }
    }
    if (watch.Interrupted()) return Interrupted();
  }

  queue.SetWakeUp([&wake] { wake.Notify(); });
  runner.StartPass();
  while (runner.Running()) {
    wake.Wait();
    if (watch.Interrupted()) {
      runner.StopPass();
      return Interrupted();
    }
    queue.Deliver([&](const PassReport& r) {
      console.Apply(r);
      if (r.Kind == ReportKind::PassEnded) runner.PassEndedApplied();
    });
  }
  const std::optional<PassResult>& result = runner.LastResult();
  if (result) std::cout << ResultLine(*result) << "\n" << std::flush;
  const bool clean = result && result->FailedRecords == 0;
  return clean && !hostsFailed ? 0 : 1;
}

}  // namespace duskmere::tools
