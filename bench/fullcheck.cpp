// The check pass alone over an up-to-date installation, against `rhash --crc32 -r`
// over the same folder, measured in the same run (with, for the record, the
// queueing before it and the copy of the launcher state a pass is started with). The Full Check
// group is queued once from the published tree's updates.lst, exactly as the launcher queues it
// from its own copy, and every iteration runs CheckPass over the installation on
// this thread. The update base address is a closed port on 127.0.0.1: a file that
// does not match makes its fetch fail, and the benchmark stops with an error rather
// than time a pass that downloads.
//
//   fullcheck_bench [benchmark options] PUBLISHED_DIR INSTALL_DIR
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "core/Launcher.h"
#include "core/PassReport.h"
#include "update/list/UpdateList.h"
#include "update/pass/CheckPass.h"
#include "update/zip/ZipReader.h"

extern char** environ;

namespace {

using namespace duskmere;

std::string gPublished;
std::string gInstall;

std::vector<std::string> QueuedFullCheck() {
  Launcher launcher;
  launcher.BaseDir = gPublished + "\\";
  QueueRecords(launcher, kFullCheckMode);
  return launcher.PendingList;
}

// Empty when the pass found every file up to date; else what went wrong.
std::string CheckUpToDate(const std::vector<std::string>& records) {
  Launcher launcher;
  launcher.BaseDir = gInstall + "\\";
  launcher.UrlList = {"", "http://127.0.0.1:9/"};
  launcher.PendingList = records;
  ReportQueue reports;
  StopFlag stop;
  TZipReader zip;
  const PassResult result =
      CheckPass(PassContext{launcher, reports, stop, zip, DownloadOptions{"fullcheck_bench"}});
  // An up-to-date pass posts one file gauge maximum a record and no status text
  // before its final one.
  std::size_t fileGauges = 0, texts = 0;
  std::string finalText;
  reports.Deliver([&](const PassReport& r) {
    if (r.Kind == ReportKind::FileGaugeMax) ++fileGauges;
    if (r.Kind == ReportKind::StatusText) ++texts;
    if (r.Kind == ReportKind::PassEnded) finalText = r.Text;
  });
  if (!result.Ended || result.FailedRecords != 0 || fileGauges != records.size() || texts != 0 ||
      finalText != kAllUpdatedText) {
    return "the installation is not up to date (" + std::to_string(result.FailedRecords) +
           " failed)";
  }
  return {};
}

void BM_CheckPass(benchmark::State& state) {
  const std::vector<std::string> records = QueuedFullCheck();
  if (records.empty()) {
    state.SkipWithError("no Full Check records in the published list");
    return;
  }
  for (auto _ : state) {
    const std::string fault = CheckUpToDate(records);
    if (!fault.empty()) {
      state.SkipWithError(fault.c_str());
      break;
    }
  }
  state.counters["files"] = static_cast<double>(records.size());
}

// The queueing that precedes the pass, for the record: Full Check does it too.
void BM_QueueRecords(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(QueuedFullCheck().size());
}

// The copy of the launcher state that a pass gets when PassRunner starts it (and
// the hand-back of its run state at the end), for the same queued group.
void BM_JobStateCopy(benchmark::State& state) {
  Launcher owner;
  owner.BaseDir = gInstall + "\\";
  owner.UrlList = {"", "http://127.0.0.1:9/"};
  owner.PendingList = QueuedFullCheck();
  for (auto _ : state) {
    Launcher job = owner;
    benchmark::DoNotOptimize(job.PendingList.data());
    owner.PendingList = std::move(job.PendingList);
  }
  state.counters["files"] = static_cast<double>(owner.PendingList.size());
}

// The peer: rhash started on the installation, its listing sent to /dev/null.
void BM_Rhash(benchmark::State& state) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> words = {"rhash", "--crc32", "-r", gInstall};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  for (auto _ : state) {
    pid_t pid = 0;
    int status = 0;
    if (posix_spawnp(&pid, "rhash", &actions, nullptr, argv.data(), environ) != 0 ||
        waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("rhash failed");
      break;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
}

BENCHMARK(BM_CheckPass)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QueueRecords)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JobStateCopy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Rhash)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (argc != 3) {
    std::fprintf(stderr, "usage: fullcheck_bench [benchmark options] PUBLISHED_DIR INSTALL_DIR\n");
    return 2;
  }
  gPublished = argv[1];
  gInstall = argv[2];
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
