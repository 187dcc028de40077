/*
 * Exercises the report queue between a working thread and the thread that applies its reports,
 * together with the stop flag and the text form of a report. Post adds at the back and runs the
 * wake-up callback when the queue was empty; Deliver hands waiting reports to a callback and
 * returns how many it applied. Most cases run on one thread, so their wake counts are exact, while
 * one case uses a real second thread and checks order with only loose bounds on the wakes.
 */
#include "core/PassReport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace duskmere {
namespace {

TEST(ReportQueueTest, DeliversOldestFirstAndEachOnce) {
  ReportQueue q;
  q.Post(PassReport::Number(ReportKind::TotalGaugeMax, 3));
  q.Post(PassReport::Message(ReportKind::StatusText, "Downloading a ..."));
  q.Post(PassReport::Message(ReportKind::PassEnded, ""));
  std::vector<PassReport> seen;
  EXPECT_EQ(q.Deliver([&](const PassReport& r) { seen.push_back(r); }), 3u);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], PassReport::Number(ReportKind::TotalGaugeMax, 3));
  EXPECT_EQ(seen[1].Text, "Downloading a ...");
  EXPECT_EQ(seen[2].Kind, ReportKind::PassEnded);
  // A second Deliver finds nothing, so the callback must not run: delivery removes what it hands
  // out.
  EXPECT_EQ(q.Deliver([&](const PassReport&) { ADD_FAILURE(); }), 0u);
}

TEST(ReportQueueTest, WakesOnlyWhenTheFirstReportEntersAnEmptyQueue) {
  ReportQueue q;
  int wakes = 0;
  q.SetWakeUp([&] { ++wakes; });
  q.Post(PassReport::Number(ReportKind::FileGaugeProgress, 1));
  q.Post(PassReport::Number(ReportKind::FileGaugeProgress, 2));
  EXPECT_EQ(wakes, 1);
  PassReport r;
  // Take removes one of the two waiting reports. The queue still holds the other, so the next Post
  // must not wake anyone; only after Deliver empties it does a Post raise the count to 2.
  ASSERT_TRUE(q.Take(r));
  q.Post(PassReport::Number(ReportKind::FileGaugeProgress, 3));
  EXPECT_EQ(wakes, 1);  // not empty: one report still waits
  q.Deliver([](const PassReport&) {});
  q.Post(PassReport::Number(ReportKind::FileGaugeProgress, 4));
  EXPECT_EQ(wakes, 2);
}

TEST(ReportQueueTest, ApplyMayPostWithoutDeadlock) {
  ReportQueue q;
  q.SetWakeUp([] {});
  q.Post(PassReport::Number(ReportKind::TotalGaugeProgress, 0));
  int applied = 0;
  q.Deliver([&](const PassReport& r) {
    // Posts from inside the callback, which would hang if Deliver held a non-recursive lock that
    // Post also needs. The guard on the first report ends the chain: report 0 posts report 1, and
    // the same Deliver call applies both, giving 2.
    if (++applied == 1) q.Post(PassReport::Number(ReportKind::TotalGaugeProgress, r.Value + 1));
  });
  EXPECT_EQ(applied, 2);
}

TEST(ReportQueueTest, DiscardDropsEveryPendingReport) {
  ReportQueue q;
  for (int i = 0; i < 10; ++i) q.Post(PassReport::Number(ReportKind::FileGaugeProgress, i));
  q.Discard();
  EXPECT_TRUE(q.Empty());
  EXPECT_EQ(q.Deliver([](const PassReport&) { ADD_FAILURE(); }), 0u);
}

TEST(ReportQueueTest, ReportsPostedFasterThanAppliedArriveInOrder) {
  ReportQueue q;
  std::atomic<int> wakes{0};
  q.SetWakeUp([&] { wakes.fetch_add(1); });
  constexpr int kCount = 200000;
  std::thread worker([&] {
    for (int i = 0; i < kCount; ++i) q.Post(PassReport::Number(ReportKind::FileGaugeProgress, i));
    q.Post(PassReport::Message(ReportKind::PassEnded, "done"));
  });
  std::int64_t next = 0;
  bool ended = false;
  // Polls instead of sleeping until a wake-up, so the test cannot stall on a missed one. The loop
  // ends on PassEnded, which the worker posts last, so the gauge reports must have come before it.
  while (!ended) {
    q.Deliver([&](const PassReport& r) {
      if (r.Kind == ReportKind::PassEnded) {
        ended = true;
        return;
      }
      // A failed ASSERT returns from the lambda only, before next is advanced; the loop goes on
      // and the final count then fails too.
      ASSERT_EQ(r.Value, next);
      ++next;
    });
  }
  worker.join();
  EXPECT_EQ(next, kCount);
  EXPECT_GE(wakes.load(), 1);
  // The upper bound shows that at least some posts found a report still waiting and stayed silent.
  EXPECT_LT(wakes.load(), kCount);
}

// A window behind a fast fetch: alternating gauge progress merges into the waiting
// report of each gauge, in place, and nothing else merges or moves.
TEST(ReportQueueTest, MergedProgressWaitsOnceAGaugeBetweenTheOtherReports) {
  using K = ReportKind;
  ReportQueue q;
  int wakes = 0;
  q.SetWakeUp([&] { ++wakes; });
  q.MergeProgress(true);
  q.Post(PassReport::Number(K::FileGaugeMax, 100));
  for (int i = 1; i <= 1000; ++i) {
    // Each gauge's newer value replaces its waiting one although a report of the other gauge lies
    // between them. After the loop two progress reports remain, 1000 and 10 * 1000 = 10000, in the
    // order the gauges first appeared.
    q.Post(PassReport::Number(K::FileGaugeProgress, i));
    q.Post(PassReport::Number(K::TotalGaugeProgress, 10 * i));
  }
  q.Post(PassReport::Message(K::StatusText, "next"));
  q.Post(PassReport::Number(K::FileGaugeProgress, 7));  // behind the status: no merge
  q.Post(PassReport::Number(K::FileGaugeMax, 5));
  q.Post(PassReport::Number(K::FileGaugeMax, 6));  // only progress merges
  std::vector<PassReport> seen;
  q.Deliver([&](const PassReport& r) { seen.push_back(r); });
  EXPECT_EQ(seen, (std::vector<PassReport>{
                      PassReport::Number(K::FileGaugeMax, 100),
                      PassReport::Number(K::FileGaugeProgress, 1000),
                      PassReport::Number(K::TotalGaugeProgress, 10000),
                      PassReport::Message(K::StatusText, "next"),
                      PassReport::Number(K::FileGaugeProgress, 7),
                      PassReport::Number(K::FileGaugeMax, 5),
                      PassReport::Number(K::FileGaugeMax, 6),
                  }));
  // Nothing is taken before Deliver, so only the first of the 2005 posts meets an empty queue.
  EXPECT_EQ(wakes, 1);
  // Without merging (the default) every report is kept.
  ReportQueue all;
  for (int i = 0; i < 3; ++i) all.Post(PassReport::Number(K::FileGaugeProgress, i));
  EXPECT_EQ(all.Deliver([](const PassReport&) {}), 3u);
}

TEST(StopFlagTest, RequestClearTest) {
  StopFlag stop;
  EXPECT_FALSE(stop.IsSet());
  stop.Request();
  EXPECT_TRUE(stop.IsSet());
  stop.Clear();
  EXPECT_FALSE(stop.IsSet());
}

TEST(PassReportTest, FormatsAsKindTabValue) {
  EXPECT_EQ(FormatReport(PassReport::Number(ReportKind::TotalGaugeMax, 4)), "TotalGaugeMax\t4");
  // The tab is written even when the text is empty.
  EXPECT_EQ(FormatReport(PassReport::Message(ReportKind::PassEnded, "")), "PassEnded\t");
  EXPECT_EQ(FormatReport(PassReport::Message(ReportKind::StatusText, "Downloading a ...")),
            "StatusText\tDownloading a ...");
}

}  // namespace
}  // namespace duskmere
