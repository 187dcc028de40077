// Fetches one URL into one file the way a check pass does: DownloadFile runs on a
// worker thread with WorkerFetchObserver, and this thread stands in for the window,
// woken when the first report enters an empty queue and applying every report to
// a gauge. bench/download_bench.sh times it against curl.
//
//   download_bench URL PATH [GAUGE_MAX]
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <limits>
#include <mutex>
#include <string>
#include <thread>

#include "core/PassReport.h"
#include "update/net/Download.h"
#include "update/pass/CheckPass.h"

int main(int argc, char** argv) {
  using namespace duskmere;
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: download_bench URL PATH [GAUGE_MAX]\n");
    return 2;
  }
  const std::string url = argv[1];
  const std::string path = argv[2];
  const std::int64_t gaugeMax =
      argc == 4 ? std::stoll(argv[3]) : std::numeric_limits<std::int64_t>::max();

  ReportQueue reports;
  StopFlag stop;
  std::mutex mutex;
  std::condition_variable wake;
  bool woken = false;
  bool done = false;
  reports.SetWakeUp([&] {
    std::lock_guard lock(mutex);
    woken = true;
    wake.notify_one();
  });

  bool result = false;
  std::exception_ptr failure;
  std::thread worker([&] {
    DownloadOptions options;
    options.Agent = AgentName(argv[0]);
    WorkerFetchObserver observer(reports, stop);
    try {
      result = DownloadFile(url, path, observer, options);
    } catch (...) {
      failure = std::current_exception();
    }
    std::lock_guard lock(mutex);
    done = true;
    wake.notify_one();
  });

  // The window's side: what applying a FileGaugeProgress report does to the gauge.
  std::int64_t gauge = 0;
  std::uint64_t applied = 0;
  std::uint64_t wakeUps = 0;
  auto apply = [&](const PassReport& r) {
    if (r.Kind == ReportKind::FileGaugeProgress) gauge = r.Value < gaugeMax ? r.Value : gaugeMax;
    ++applied;
  };
  for (;;) {
    bool finished = false;
    {
      std::unique_lock lock(mutex);
      wake.wait(lock, [&] { return woken || done; });
      woken = false;
      finished = done;
    }
    ++wakeUps;
    reports.Deliver(apply);
    if (finished) break;
  }
  worker.join();
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      return 2;
    }
  }
  std::fprintf(stderr, "result %s, %llu reports applied in %llu wake-ups, gauge %lld\n",
               result ? "true" : "false", static_cast<unsigned long long>(applied),
               static_cast<unsigned long long>(wakeUps), static_cast<long long>(gauge));
  return result ? 0 : 1;
}
