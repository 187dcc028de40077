#include "update/pass/Workflow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "testing/HttpServer.h"
#include "testing/TempDir.h"
#include "testing/ZipBuilder.h"
#include "update/list/Crc.h"
#include "update/list/UpdateList.h"

namespace duskmere {

static void PrintTo(const PassReport& report, std::ostream* out) {
  *out << FormatReport(report);
}

namespace {

using testing::CrcOf;
using testing::HttpServer;
using testing::TempDir;
using testing::ZipBuilder;
using namespace std::chrono_literals;

// The user-interface side as the window has it: woken when reports arrive, it
// applies them on this thread and releases the runner at PassEnded.
class Pump {
 public:
  Pump(ReportQueue& queue, PassRunner& runner) : queue_(queue), runner_(runner) {
    queue_.SetWakeUp([this] {
      std::lock_guard lock(mutex_);
      woken_ = true;
      wake_.notify_one();
    });
  }
  ~Pump() { queue_.SetWakeUp(nullptr); }

  // Applies reports until done(report) says so or limit passes; false on the limit.
  bool Until(const std::function<bool(const PassReport&)>& done,
             std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      bool finished = false;
      queue_.Deliver([&](const PassReport& r) {
        Applied.push_back(r);
        if (r.Kind == ReportKind::PassEnded) runner_.PassEndedApplied();
        if (done(r)) finished = true;
      });
      if (finished) return true;
      std::unique_lock lock(mutex_);
      if (!wake_.wait_until(lock, deadline, [this] { return woken_; })) return false;
      woken_ = false;
    }
  }

  std::vector<PassReport> Applied;

 private:
  ReportQueue& queue_;
  PassRunner& runner_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool woken_ = false;
};

bool IsEnd(const PassReport& r) {
  return r.Kind == ReportKind::PassEnded;
}

// Starts a pass and stops it once its first block has arrived.
void StopOnceAFetchHasBegun(PassRunner& runner, Pump& pump) {
  ASSERT_TRUE(runner.StartPass());
  ASSERT_TRUE(pump.Until([](const PassReport& r) {
    return r.Kind == ReportKind::FileGaugeProgress && r.Value >= 1024;
  }));
  runner.StopPass();
}

class WorkflowTest : public ::testing::Test {
 protected:
  WorkflowTest() {
    launcher.BaseDir = dir.Path() + "\\";
    launcher.UrlList = {"", server.Url("/")};
    launcher.StartupPass = kStartupPassDue;
  }

  PassContext Context() { return PassContext{launcher, queue, stop, zip, DownloadOptions{"dm"}}; }

  TempDir dir;
  HttpServer server;
  Launcher launcher;
  ReportQueue queue;
  StopFlag stop;
  TZipReader zip;
};

TEST_F(WorkflowTest, PassRunsOnTheWorkerUntilItsEndIsApplied) {
  const std::string content(3000, 'q');
  const std::string archive = ZipBuilder::SingleEntry("q", content);
  server.Body("/q.bin.zip", archive);
  launcher.PendingList = {"q.bin|" + CrcOf(content) + "|3000|c"};
  PassRunner runner(Context());
  Pump pump(queue, runner);
  stop.Request();  // left over from an earlier stop: the start clears it

  ASSERT_TRUE(runner.StartPass());
  EXPECT_TRUE(runner.Running());
  EXPECT_FALSE(runner.StartPass());  // a second start while one runs is ignored
  ASSERT_TRUE(pump.Until(IsEnd));

  EXPECT_FALSE(runner.Running());
  ASSERT_TRUE(runner.LastResult().has_value());
  EXPECT_TRUE(runner.LastResult()->Ended);
  EXPECT_EQ(runner.LastResult()->FailedRecords, 0);
  EXPECT_EQ(pump.Applied.front(), PassReport::Number(ReportKind::TotalGaugeMax, 1));
  EXPECT_EQ(pump.Applied.back(), PassReport::Message(ReportKind::PassEnded, ""));
  EXPECT_EQ(dir.Read("q.bin"), content);
  EXPECT_EQ(server.CountRequests("/q.bin.zip"), 1u);

  // Once the end is applied a new pass may start; this one finds the file current.
  launcher.PendingList = {"q.bin|" + CrcOf(content) + "|3000|n"};
  ASSERT_TRUE(runner.StartPass());
  ASSERT_TRUE(pump.Until(IsEnd));
  EXPECT_EQ(pump.Applied.back(), PassReport::Message(ReportKind::PassEnded, kAllUpdatedText));
  EXPECT_EQ(server.CountRequests("/q.bin.zip"), 1u);
}

TEST_F(WorkflowTest, StopDuringAFetchUnpacksNothingAndStartsNoLaterRecord) {
  const std::string content(8192, 's');
  const std::string archive = ZipBuilder::SingleEntry("s", content, testing::kStored);
  server.StallMidBody("/slow.bin.zip", archive.substr(0, 4096), 30s, archive.substr(4096));
  dir.Write("slow.bin", "old");
  launcher.PendingList = {
      "slow.bin|" + CrcOf(content) + "|" + std::to_string(archive.size()) + "|c",
      "next.bin|" + CrcOf("x") + "|1|c"};
  PassRunner runner(Context());
  Pump pump(queue, runner);

  ASSERT_NO_FATAL_FAILURE(StopOnceAFetchHasBegun(runner, pump));

  EXPECT_FALSE(runner.Running());
  EXPECT_TRUE(queue.Empty());
  ASSERT_TRUE(runner.LastResult().has_value());
  EXPECT_FALSE(runner.LastResult()->Ended);
  for (const PassReport& r : pump.Applied) EXPECT_NE(r.Kind, ReportKind::PassEnded);
  EXPECT_EQ(dir.Read("slow.bin"), "old");
  EXPECT_EQ(launcher.PendingList.size(), 2u);
  EXPECT_EQ(launcher.StartupPass, 1);
  EXPECT_EQ(server.CountRequests("/next.bin.zip"), 0u);
  EXPECT_FALSE(dir.Exists("slow.bin.unew"));
}

TEST_F(WorkflowTest, StopWhileTheServerIsSilentReturnsWithinASecond) {
  server.Stall("/mute.bin.zip", 60s);
  launcher.PendingList = {"mute.bin|1|1|c"};
  PassRunner runner(Context());
  ASSERT_TRUE(runner.StartPass());
  for (int i = 0; i < 500 && server.CountRequests("/mute.bin.zip") == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(server.CountRequests("/mute.bin.zip"), 1u);

  auto stopped = std::async(std::launch::async, [&] { runner.StopPass(); });

  EXPECT_EQ(stopped.wait_for(1s), std::future_status::ready);
  stopped.wait();
  EXPECT_FALSE(runner.Running());
  EXPECT_FALSE(dir.Exists("mute.bin"));
}

TEST_F(WorkflowTest, UpdateListFetchQueuesTheStartupGroup) {
  const std::string list =
      "[files]\r\nfcount=4\r\nF1=a.txt|1|1|c\r\nF2=b.txt|2|2|n\r\nF3=c.txt|3|3|c\r\n";
  server.Body("/updates.lst", list);
  testing::HttpServer other;
  other.Status("/updates.lst", 404);
  SilentFetchObserver observer;

  ASSERT_EQ(FetchUpdateList(launcher, observer, DownloadOptions{"dm"}).Outcome, ListFetch::Fetched);
  EXPECT_EQ(launcher.PendingList, (std::vector<std::string>{"a.txt|1|1|c", "c.txt|3|3|c"}));
  EXPECT_EQ(dir.Read("updates.lst"), list);

  // A failed fetch queues nothing, and the older list is gone: a list this run
  // did not fetch is never obeyed.
  launcher.PendingList.clear();
  launcher.UrlList[1] = other.Url("/");
  const ListFetchResult failed = FetchUpdateList(launcher, observer, DownloadOptions{"dm"});
  EXPECT_EQ(failed.Outcome, ListFetch::NotFound);
  EXPECT_EQ(ListStatusText(failed), std::string(kListNotFoundText) + ": The server answered 404 (" +
                                        other.Url("/updates.lst") + ")");
  EXPECT_TRUE(launcher.PendingList.empty());
  EXPECT_FALSE(dir.Exists("updates.lst"));
}

// A list that does not come says why and where, after the fixed text: the
// operator can tell a refused connection from a 404 or a mistyped updater.ini.
TEST_F(WorkflowTest, AListThatDoesNotComeSaysWhyAndWhere) {
  testing::RefusingPort refusing;
  server.Status("/updates.lst", 404);
  server.Body("/up/updates.lst", "[files]\r\nfcount=0\r\n");
  server.Status("/upupdates.lst", 404);
  const std::string base = server.Url("/");
  struct Case {
    const char* name;
    std::string ini;
    std::string status;
  } cases[] = {
      {"a refused connection", "[main]\r\nUpdatesUrl=" + refusing.Url("/") + "\r\n",
       std::string(kListNotFoundText) + ": Couldn't connect to server (" +
           refusing.Url("/updates.lst") + ")"},
      {"a 404", "[main]\r\nUpdatesUrl=" + base + "\r\n",
       std::string(kListNotFoundText) + ": The server answered 404 (" + base + "updates.lst)"},
      {"no trailing slash", "[main]\r\nUpdatesUrl=" + base + "up\r\n",
       std::string(kListNotFoundText) + ": The server answered 404; UpdatesUrl does not end " +
           "with \"/\" (" + base + "upupdates.lst)"},
      {"a mistyped key", "[main]\r\nUpdateUrl=" + base + "up/\r\n",
       std::string(kListNotFoundText) +
           ": The URL cannot be opened; updater.ini has no UpdatesUrl in [main] (it has "
           "\"updateurl\" in [main]) (updates.lst)"},
      {"a mistyped section", "[mian]\r\nUpdatesUrl=" + base + "up/\r\n",
       std::string(kListNotFoundText) +
           ": The URL cannot be opened; updater.ini has no UpdatesUrl in [main] (it has "
           "\"updatesurl\" in [mian]) (updates.lst)"},
      {"the right one", "[main]\r\nUpdatesUrl=" + base + "up/\r\n", ""},
  };
  SilentFetchObserver observer;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir.Write("updater.ini", c.ini);
    ASSERT_TRUE(StartUp(launcher, dir.Path()));
    EXPECT_EQ(ListStatusText(FetchUpdateList(launcher, observer, DownloadOptions{"dm"})), c.status);
  }
  // Without a cause (a stop), the fixed text alone.
  EXPECT_EQ(ListStatusText({ListFetch::NotFound, "", "", "http://x/updates.lst"}),
            kListNotFoundText);
}

// What the server sends in place of a list is a failed list, not an empty one: it
// is deleted, nothing is queued, and the status line says so.
TEST_F(WorkflowTest, SomethingThatIsNoUpdateListIsAFailedList) {
  struct Case {
    const char* name;
    std::string body;
    ListFetch outcome;
  } cases[] = {
      {"a maintenance page", "<html><body>Down for maintenance</body></html>\n",
       ListFetch::NotAList},
      {"no files section", "[self]\r\nIAM=Launcher.exe|1|1\r\n", ListFetch::NotAList},
      {"no fcount", "[files]\r\nF1=a|1|1|c\r\n", ListFetch::NotAList},
      {"fcount no number", "[files]\r\nfcount=many\r\nF1=a|1|1|c\r\n", ListFetch::NotAList},
      {"fcount 0", "[files]\r\nfcount=0\r\n", ListFetch::Fetched},
      {"fcount -3", "[files]\r\nfcount=-3\r\n", ListFetch::NotAList},
      {"an empty file", "", ListFetch::NotAList},
      {"a list without records", "[files]\r\nfcount=1\r\n", ListFetch::Fetched},
      {"fcount in hexadecimal", "[FILES]\r\nFCount=0x2\r\nF1=a|1|1|c\r\n", ListFetch::Fetched},
  };
  SilentFetchObserver observer;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    launcher.PendingList.clear();
    server.Body("/updates.lst", c.body, "text/html");
    EXPECT_EQ(FetchUpdateList(launcher, observer, DownloadOptions{"dm"}).Outcome, c.outcome);
    EXPECT_EQ(dir.Exists("updates.lst"), c.outcome == ListFetch::Fetched);
    if (c.outcome != ListFetch::Fetched) {
      EXPECT_TRUE(launcher.PendingList.empty());
    }
  }
  EXPECT_EQ(ListStatusText({ListFetch::NotAList, ""}), "ERROR: LST file is not an update list");
  EXPECT_EQ(ListStatusText({ListFetch::NotFound, ""}), "ERROR: LST file not found");
  EXPECT_EQ(ListStatusText({ListFetch::Fetched, ""}), "");
  EXPECT_EQ(ListStatusText({ListFetch::Refused, "no signature"}),
            "ERROR: updates.lst: no signature");
}

bool IsStartupEnd(const PassReport& r) {
  return r.Kind == ReportKind::StartupStepsEnded;
}

// The start-up steps on the worker: the list fetched and its start-up group queued,
// the list's outcome on the status line, the self-update check, then their end.
TEST_F(WorkflowTest, StartupStepsRunOnTheWorkerAndReportTheirEnd) {
  server.Body("/updates.lst", "[files]\r\nfcount=3\r\nF1=a.txt|1|1|c\r\nF2=b.txt|2|2|n\r\n");
  launcher.SelfUpdateState = kSelfUpdateChecking;
  PassRunner runner(Context());
  Pump pump(queue, runner);
  StartupOutcome outcome;
  ASSERT_TRUE(
      runner.StartJob([&](const PassContext& c) { outcome = RunStartupSteps(c, -1, "Launcher"); }));
  EXPECT_TRUE(runner.Running()) << "the steps count as a pass";
  ASSERT_TRUE(pump.Until([&](const PassReport& r) {
    if (IsStartupEnd(r)) runner.PassEndedApplied();
    return IsStartupEnd(r);
  }));
  EXPECT_FALSE(runner.Running());
  EXPECT_TRUE(outcome.Fetched);
  EXPECT_TRUE(outcome.HaveList);
  EXPECT_TRUE(outcome.ButtonsVisible) << "no launcher record";
  EXPECT_TRUE(outcome.Failure.empty()) << outcome.Failure;
  EXPECT_EQ(launcher.PendingList, std::vector<std::string>{"a.txt|1|1|c"});
  ASSERT_EQ(launcher.UrlList.size(), 3u) << "the self-update check read the list";
  EXPECT_EQ(launcher.SelfUpdateState, 1);
  const std::vector<PassReport> tail(pump.Applied.end() - 2, pump.Applied.end());
  EXPECT_EQ(tail,
            (std::vector<PassReport>{PassReport::Message(ReportKind::StatusText, ""),
                                     PassReport::Message(ReportKind::StartupStepsEnded, "")}));
  EXPECT_FALSE(runner.LastResult().has_value()) << "the steps are no check pass";
}

TEST_F(WorkflowTest, StartupStepsReportAFailedFetchAndAFailureOfTheirOwn) {
  // No list on the server: the error text, no list, nothing checked.
  PassRunner runner(Context());
  Pump pump(queue, runner);
  StartupOutcome outcome;
  launcher.SelfUpdateState = kSelfUpdateChecking;
  ASSERT_TRUE(
      runner.StartJob([&](const PassContext& c) { outcome = RunStartupSteps(c, -1, "Launcher"); }));
  ASSERT_TRUE(pump.Until(IsStartupEnd));
  runner.PassEndedApplied();
  EXPECT_FALSE(outcome.Fetched);
  EXPECT_FALSE(outcome.HaveList);
  EXPECT_EQ(pump.Applied.end()[-2],
            PassReport::Message(ReportKind::StatusText, std::string(kListNotFoundText) +
                                                            ": The server answered 404 (" +
                                                            launcher.UrlList[1] + "updates.lst)"));
  EXPECT_EQ(launcher.UrlList.size(), 2u) << "no self-update check without a list";

  // A launcher record that names this launcher, started under a name that no file
  // of the folder has: the check's error is kept, with the buttons as the check
  // left them.
  server.Body("/updates.lst", "[self]\r\nIAM=Missing|1|1\r\n[files]\r\nfcount=1\r\n");
  pump.Applied.clear();
  ASSERT_TRUE(
      runner.StartJob([&](const PassContext& c) { outcome = RunStartupSteps(c, -1, "Missing"); }));
  ASSERT_TRUE(pump.Until(IsStartupEnd));
  runner.PassEndedApplied();
  EXPECT_TRUE(outcome.Fetched);
  EXPECT_FALSE(outcome.Failure.empty());
  EXPECT_FALSE(outcome.ButtonsVisible);
}

// Takes the reports the worker posts, without applying them, until one of kind
// has come; false when none has within limit.
bool TakeUntil(ReportQueue& queue, ReportKind kind, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  PassReport report;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!queue.Take(report)) {
      std::this_thread::sleep_for(1ms);
    } else if (report.Kind == kind) {
      return true;
    }
  }
  return false;
}

// The owner's launcher state is the user-interface thread's alone: a job works on
// a copy taken when it starts, whose run state becomes the owner's only when its
// end is applied; a stopped job leaves the owner's as it was.
TEST_F(WorkflowTest, AJobWorksOnACopyThatBecomesTheOwnersWhenItsEndIsApplied) {
  dir.Write("same.txt", "same");
  const std::vector<std::string> queued = {"same.txt|" + CrcOf("same") + "|4|c"};
  launcher.PendingList = queued;
  launcher.PassedOver = {{"cut.txt", "cut short"}};
  PassRunner runner(Context());
  ASSERT_TRUE(runner.StartPass());
  ASSERT_TRUE(TakeUntil(queue, ReportKind::PassEnded));
  // The worker has ended its pass; its end is not applied yet.
  EXPECT_EQ(launcher.PendingList, queued);
  EXPECT_EQ(launcher.PassedOver.size(), 1u);
  EXPECT_EQ(launcher.StartupPass, kStartupPassDue);
  runner.PassEndedApplied();
  EXPECT_TRUE(launcher.PendingList.empty());
  EXPECT_TRUE(launcher.PassedOver.empty());
  EXPECT_EQ(launcher.StartupPass, kStartupPassOver);

  // The start-up steps: the queued group and the launcher record come with their end.
  server.Body("/updates.lst", "[self]\r\nIAM=\r\n[files]\r\nfcount=2\r\nF1=a.txt|1|1|c\r\n");
  launcher.SelfUpdateState = kSelfUpdateChecking;
  launcher.StartupPass = kStartupPassDue;
  ASSERT_TRUE(runner.StartStartupSteps(-1, "Launcher"));
  ASSERT_TRUE(TakeUntil(queue, ReportKind::StartupStepsEnded));
  EXPECT_TRUE(launcher.PendingList.empty());
  EXPECT_EQ(launcher.UrlList.size(), 2u);
  EXPECT_FALSE(runner.StartupResult().has_value());
  runner.PassEndedApplied();
  ASSERT_TRUE(runner.StartupResult().has_value());
  EXPECT_TRUE(runner.StartupResult()->Fetched);
  EXPECT_TRUE(runner.StartupResult()->HaveList);
  EXPECT_EQ(launcher.PendingList, std::vector<std::string>{"a.txt|1|1|c"});
  ASSERT_EQ(launcher.UrlList.size(), 3u);
  EXPECT_EQ(launcher.LauncherRecord(), "");
  EXPECT_EQ(launcher.StartupPass, kStartupPassDue);

  // A stopped pass: nothing of its copy comes back.
  const std::string content(8192, 's');
  const std::string archive = ZipBuilder::SingleEntry("s", content, testing::kStored);
  server.StallMidBody("/slow.bin.zip", archive.substr(0, 4096), 30s, archive.substr(4096));
  launcher.PendingList = {"slow.bin|" + CrcOf(content) + "|8192|c"};
  Pump pump(queue, runner);
  ASSERT_NO_FATAL_FAILURE(StopOnceAFetchHasBegun(runner, pump));
  EXPECT_EQ(launcher.PendingList.size(), 1u);
  EXPECT_EQ(launcher.StartupPass, kStartupPassDue);
}

TEST_F(WorkflowTest, AStopEndsTheStartupStepsAtASilentServerWithoutTheirEnd) {
  server.Stall("/updates.lst", 60s);
  launcher.SelfUpdateState = kSelfUpdateChecking;
  PassRunner runner(Context());
  StartupOutcome outcome;
  ASSERT_TRUE(
      runner.StartJob([&](const PassContext& c) { outcome = RunStartupSteps(c, -1, "Launcher"); }));
  for (int i = 0; i < 500 && server.CountRequests("/updates.lst") == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  auto stopped = std::async(std::launch::async, [&] { runner.StopPass(); });
  EXPECT_EQ(stopped.wait_for(2s), std::future_status::ready);
  stopped.wait();
  EXPECT_TRUE(outcome.Stopped);
  EXPECT_TRUE(queue.Empty());
  EXPECT_EQ(launcher.UrlList.size(), 2u);
  EXPECT_FALSE(dir.Exists("updates.lst"));
}

TEST_F(WorkflowTest, FullCheckQueuesItsGroupOnlyWithAList) {
  launcher.PendingList = {"kept|1|1|c"};
  EXPECT_FALSE(QueueFullCheck(launcher));
  EXPECT_EQ(launcher.StartupPass, 0);
  EXPECT_EQ(launcher.PendingList.size(), 1u);

  dir.Write("updates.lst", "[files]\nfcount=3\nF1=a|1|1|c\nF2=b|1|1|n\n");
  EXPECT_TRUE(QueueFullCheck(launcher));
  EXPECT_EQ(launcher.PendingList, (std::vector<std::string>{"kept|1|1|c", "b|1|1|n"}));
}

TEST_F(WorkflowTest, HostsRewriteIsWantedForAnythingButZero) {
  struct Case {
    const char* misc;  // the lines of section misc
    bool wanted;
  } cases[] = {{"", false},
               {"ModifyHost=0\n", false},
               {"ModifyHost = 0 \n", false},
               {"ModifyHost=\n", true},
               {"ModifyHost=00\n", true},
               {"modifyhost=1\n", true}};
  EXPECT_FALSE(HostsRewriteWanted(launcher));  // no list at all
  for (const Case& c : cases) {
    dir.Write("updates.lst", std::string("[misc]\n") + c.misc);
    EXPECT_EQ(HostsRewriteWanted(launcher), c.wanted) << c.misc;
  }
}

TEST_F(WorkflowTest, ClosingStopsThePassAndDeletesTheList) {
  server.Stall("/hang.zip", 60s);
  dir.Write("updates.lst", "[files]\n");
  launcher.PendingList = {"hang|1|1|c"};
  PassRunner runner(Context());
  ASSERT_TRUE(runner.StartPass());

  CloseWorkflow(launcher, runner);

  EXPECT_FALSE(runner.Running());
  EXPECT_TRUE(launcher.UrlList.empty());
  EXPECT_TRUE(launcher.PendingList.empty());
  EXPECT_FALSE(dir.Exists("updates.lst"));
}

// The list fetch and the pass run on the runner's one engine: the connection the
// list came on brings the archives, whether the list is fetched on the caller's
// thread (the command-line tool) or by the start-up steps on the worker (the
// window), one download at a time or several at once. Before a Full Check the
// list fetch opens the further connections too, and the pass runs on those.
TEST_F(WorkflowTest, TheListAndThePassesArchivesComeOnOneConnection) {
  const int kFiles = 8;
  // One that keeps an idle connection longer than the slowest step between the
  // list and the pass takes on a loaded machine.
  HttpServer patient(30s);
  launcher.UrlList[1] = patient.Url("/");
  std::string list = "[files]\r\nfcount=" + std::to_string(kFiles + 1) + "\r\n";
  std::vector<std::string> records;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(i) + ".bin";
    const std::string content(3000 + i, static_cast<char>('a' + i));
    patient.Body("/" + name + ".zip", ZipBuilder::SingleEntry(name, content));
    records.push_back(name + "|" + CrcOf(content) + "|" + std::to_string(content.size()) + "|c");
    list += "F" + std::to_string(i + 1) + "=" + records.back() + "\r\n";
  }
  patient.Body("/updates.lst", list);
  enum Route { kCaller, kWorker, kFullCheck };
  for (const Route route : {kCaller, kWorker, kFullCheck}) {
    for (const int downloads : {1, 4}) {
      const char* const names[] = {"the caller's list fetch", "start-up steps",
                                   "the list fetch of a Full Check"};
      SCOPED_TRACE(std::string(names[route]) + ", " + std::to_string(downloads) + " downloads");
      for (int i = 0; i < kFiles; ++i)
        std::filesystem::remove(dir.File("f" + std::to_string(i) + ".bin"));
      patient.ClearRequests();
      launcher.PendingList.clear();
      launcher.StartupPass = kStartupPassDue;
      launcher.Downloads = downloads;
      PassRunner runner(Context());
      Pump pump(queue, runner);
      if (route == kWorker) {
        StartupOutcome outcome;
        ASSERT_TRUE(runner.StartJob(
            [&](const PassContext& c) { outcome = RunStartupSteps(c, -1, "Launcher"); }));
        ASSERT_TRUE(pump.Until([&](const PassReport& r) {
          if (IsStartupEnd(r)) runner.PassEndedApplied();
          return IsStartupEnd(r);
        }));
        ASSERT_TRUE(outcome.Fetched) << outcome.Failure;
      } else if (route == kCaller) {
        SilentFetchObserver observer;
        ASSERT_EQ(
            FetchUpdateList(launcher, observer, DownloadOptions{"dm"}, &runner.Engine()).Outcome,
            ListFetch::Fetched);
      } else {
        SilentFetchObserver observer;
        ASSERT_EQ(
            DownloadUpdateList(launcher, observer, DownloadOptions{"dm"}, &runner.Engine(), true)
                .Outcome,
            ListFetch::Fetched);
        // This list's records are all of the start-up group.
        QueueRecords(launcher, kStartupMode);
      }
      ASSERT_EQ(launcher.PendingList, records);
      ASSERT_TRUE(runner.StartPass());
      ASSERT_TRUE(pump.Until(IsEnd));
      ASSERT_TRUE(runner.LastResult().has_value());
      EXPECT_EQ(runner.LastResult()->FailedRecords, 0);
      EXPECT_EQ(dir.Read("f3.bin"), std::string(3003, 'd'));

      std::vector<testing::SeenRequest> seen = patient.Requests();
      // The requests that opened connections ahead, only before a Full Check.
      const auto heads = std::stable_partition(seen.begin(), seen.end(),
                                               [](const auto& r) { return r.Method != "HEAD"; });
      EXPECT_EQ(seen.end() - heads, route == kFullCheck ? downloads - 1 : 0);
      EXPECT_TRUE(
          std::all_of(heads, seen.end(), [](const auto& r) { return r.Path == "/updates.lst"; }));
      seen.erase(heads, seen.end());
      ASSERT_EQ(seen.size(), static_cast<std::size_t>(kFiles + 1));
      ASSERT_EQ(seen.front().Path, "/updates.lst");
      // The list's connection serves an archive, and no more connections are
      // made than downloads run at once.
      EXPECT_TRUE(std::any_of(seen.begin() + 1, seen.end(), [&](const testing::SeenRequest& r) {
        return r.RemotePort == seen.front().RemotePort;
      }));
      EXPECT_LE(patient.CountConnections(), static_cast<std::size_t>(downloads));
    }
  }
}

// A stopped pass leaves nothing in the runner's engine: the fetches it had
// begun or queued do not go out with the next pass, which runs to its end.
TEST_F(WorkflowTest, APassAfterAStoppedOneFetchesOnlyItsOwnArchives) {
  const std::string content(8192, 's');
  const std::string archive = ZipBuilder::SingleEntry("s", content, testing::kStored);
  server.StallMidBody("/slow.bin.zip", archive.substr(0, 4096), 30s, archive.substr(4096));
  server.Body("/later.bin.zip", ZipBuilder::SingleEntry("later", "later"));
  for (const int downloads : {1, 4}) {
    SCOPED_TRACE(std::to_string(downloads) + " downloads");
    server.ClearRequests();
    std::filesystem::remove(dir.File("later.bin"));
    launcher.Downloads = downloads;
    launcher.PendingList = {"slow.bin|" + CrcOf(content) + "|8192|c",
                            "next.bin|" + CrcOf("x") + "|1|c", "other.bin|" + CrcOf("y") + "|1|c"};
    PassRunner runner(Context());
    Pump pump(queue, runner);
    ASSERT_NO_FATAL_FAILURE(StopOnceAFetchHasBegun(runner, pump));

    launcher.PendingList = {"later.bin|" + CrcOf("later") + "|5|n"};
    launcher.StartupPass = kStartupPassOver;
    ASSERT_TRUE(runner.StartPass());
    ASSERT_TRUE(pump.Until(IsEnd));
    EXPECT_EQ(pump.Applied.back(), PassReport::Message(ReportKind::PassEnded, kAllUpdatedText));
    EXPECT_EQ(dir.Read("later.bin"), "later");
    EXPECT_EQ(server.CountRequests("/later.bin.zip"), 1u);
    EXPECT_EQ(server.CountRequests("/slow.bin.zip"), 1u);
    if (downloads == 1) {
      EXPECT_EQ(server.CountRequests("/next.bin.zip"), 0u) << "queued behind the stopped fetch";
    }
  }
}

// Taking the folder's lock clears what interrupted runs left at the top of the
// folder, and only that; a pass clears the folders its records name; a launcher
// that does not get the lock touches nothing.
TEST_F(WorkflowTest, TheLockHolderSweepsWhatEarlierRunsLeft) {
  const char* top[] = {"Engine.dll.dmtmp77.0", "Old.dll.unew", "updates.lst.utmp"};
  const char* inFolders[] = {"system/Render.dll.utmp.dmtmp9.3", "system/Render.dll.utmp",
                             "maps/deep/World.map.utmp.minisig"};
  const char* kept[] = {"Engine.dll",     "system/Render.dll", "maps/deep/World.map",
                        "notes.utmp.txt", "updater.ini",       "system/Render.dll.utmp.part"};
  for (const char* name : top) dir.Write(name, "left by a killed run");
  for (const char* name : inFolders) dir.Write(name, "left by a killed run");
  for (const char* name : kept) dir.Write(name, "a client file");
  // A folder link that leads out of the client folder is never swept through.
  // (Windows grants no plain user symbolic links: there the record's folder is
  // simply not there.)
  TempDir outside;
  outside.Write("Other.dll.utmp", "not ours");
#ifndef _WIN32
  std::filesystem::create_directory_symlink(outside.Path(), dir.File("linked"));
#endif
  {
    platform::FolderLock lock;
    ASSERT_TRUE(LockClientFolder(launcher, lock));
    for (const char* name : top) EXPECT_FALSE(dir.Exists(name)) << name;
    // The folders below cost nothing until a pass checks their files.
    for (const char* name : inFolders) EXPECT_TRUE(dir.Exists(name)) << name;
    for (const char* name : kept) EXPECT_EQ(dir.Read(name), "a client file") << name;

    EXPECT_EQ(SweepLeftoversOf(launcher, {"system\\Render.dll|1|2|c", "linked\\Other.dll|1|2|c",
                                          "..\\x\\y.dll|1|2|c", "Engine.dll|1|2|c"}),
              2u);
    EXPECT_FALSE(dir.Exists("system/Render.dll.utmp"));
    EXPECT_FALSE(dir.Exists("system/Render.dll.utmp.dmtmp9.3"));
    EXPECT_TRUE(dir.Exists("maps/deep/World.map.utmp.minisig"));
    EXPECT_TRUE(outside.Exists("Other.dll.utmp"));
    EXPECT_EQ(SweepLeftoversOf(launcher, {"maps/deep/World.map|1|2|n"}), 1u);
    for (const char* name : kept) EXPECT_EQ(dir.Read(name), "a client file") << name;

    dir.Write("Engine.dll.dmtmp78.0", "the running launcher's own");
    platform::FolderLock second;
    EXPECT_FALSE(LockClientFolder(launcher, second));
    EXPECT_TRUE(dir.Exists("Engine.dll.dmtmp78.0"));
  }
  EXPECT_FALSE(dir.Exists("updater.lock"));
}

}  // namespace
}  // namespace duskmere
