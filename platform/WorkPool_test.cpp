#include "platform/WorkPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/Error.h"
#include "platform/Thread.h"

#ifndef _WIN32
#include <pthread.h>
#endif

namespace duskmere::platform {
namespace {

// Holds each thread that arrives until count have. A condition variable and not
// std::latch: MinGW's latch waits on an atomic with no system wait under it, and
// a wake-up can be lost there (a run under Wine hung in it).
class Gathering {
 public:
  explicit Gathering(int count) : left_(count) {}
  void ArriveAndWait() {
    std::unique_lock lock(mutex_);
    if (--left_ == 0) all_.notify_all();
    all_.wait(lock, [&] { return left_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_;
  int left_;
};

TEST(WorkPoolTest, RunsEveryPieceOnceWhateverTheThreadsAndPieces) {
  const struct {
    unsigned threads;
    std::size_t pieces;
  } cases[] = {{0, 5}, {3, 0}, {3, 1}, {3, 100}, {8, 3}, {1, 1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.threads) + " threads, " + std::to_string(c.pieces) + " pieces");
    WorkPool pool("test", c.threads);
    EXPECT_EQ(pool.Threads(), c.threads);
    std::vector<std::atomic<int>> runs(c.pieces);
    pool.Run(c.pieces, [&](std::size_t i) { ++runs[i]; });
    for (std::size_t i = 0; i < c.pieces; ++i) EXPECT_EQ(runs[i].load(), 1) << "piece " << i;
    // The same pool serves a second job.
    pool.Run(c.pieces, [&](std::size_t i) { ++runs[i]; });
    for (std::size_t i = 0; i < c.pieces; ++i) EXPECT_EQ(runs[i].load(), 2) << "piece " << i;
  }
}

TEST(WorkPoolTest, RunSharesThePiecesBetweenThePoolsThreadsAndTheCaller) {
  WorkPool pool("test", 3);
  // Each piece waits until all four have begun: they can end only when four
  // threads run them at once, the caller and the pool's three.
  Gathering together(4);
  std::mutex mutex;
  std::set<std::thread::id> threads;
  pool.Run(4, [&](std::size_t) {
    {
      std::lock_guard lock(mutex);
      threads.insert(std::this_thread::get_id());
    }
    together.ArriveAndWait();
  });
  EXPECT_EQ(threads.size(), 4u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 1u);
}

TEST(WorkPoolTest, AFailureStopsTheHandingOutAndIsRaisedByRun) {
  // Without threads the caller runs the pieces in order: none after the failure.
  WorkPool alone("test", 0);
  std::vector<std::size_t> ran;
  try {
    alone.Run(10, [&](std::size_t i) {
      ran.push_back(i);
      if (i == 3) throw Error("piece three failed");
    });
    ADD_FAILURE() << "no failure raised";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "piece three failed");
  }
  EXPECT_EQ(ran, (std::vector<std::size_t>{0, 1, 2, 3}));

  // With threads, the one failure comes out once the other pieces have ended.
  WorkPool pool("test", 4);
  std::atomic<int> running{0};
  std::atomic<int> seenRunning{-1};
  EXPECT_THROW(
      {
        try {
          pool.Run(200, [&](std::size_t i) {
            ++running;
            if (i == 50) throw Error("piece fifty failed");
            --running;
          });
        } catch (...) {
          seenRunning = running.load() - 1;  // the failed piece never counted down
          throw;
        }
      },
      Error);
  EXPECT_EQ(seenRunning.load(), 0);
}

TEST(WorkPoolTest, StartReturnsAtOnceAndTheBatchWaits) {
  WorkPool pool("test", 2);
  std::promise<void> go;
  std::shared_future<void> started = go.get_future().share();
  std::atomic<int> done{0};
  // The pieces wait for this thread: Start must have returned for them to end.
  WorkPool::Batch batch = pool.Start(2, [&](std::size_t) {
    started.wait();
    ++done;
  });
  go.set_value();
  batch.Wait();
  EXPECT_EQ(done.load(), 2);

  // A batch that goes unwaited is waited for as it goes.
  {
    WorkPool::Batch unwaited = pool.Start(50, [&](std::size_t) { ++done; });
  }
  EXPECT_EQ(done.load(), 52);

  // Its failure comes out of Wait.
  WorkPool::Batch failing = pool.Start(3, [](std::size_t i) {
    if (i == 1) throw Error("one failed");
  });
  EXPECT_THROW(failing.Wait(), Error);
}

TEST(WorkPoolTest, StartWithoutThreadsRunsThePiecesAtOnce) {
  WorkPool pool("test", 0);
  int done = 0;
  WorkPool::Batch batch = pool.Start(3, [&](std::size_t) { ++done; });
  EXPECT_EQ(done, 3);
  batch.Wait();
}

#ifndef _WIN32
std::string ThreadName() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(WorkPoolTest, ThePoolsThreadsCarryItsName) {
  WorkPool pool("crc-reader", 3);
  Gathering together(3);
  std::mutex mutex;
  std::set<std::string> names;
  pool.Start(3,
             [&](std::size_t) {
               {
                 std::lock_guard lock(mutex);
                 names.insert(ThreadName());
               }
               together.ArriveAndWait();
             })
      .Wait();
  EXPECT_EQ(names, (std::set<std::string>{"crc-reader-1", "crc-reader-2", "crc-reader-3"}));
}

TEST(WorkPoolTest, StartThreadNamesItsThreadAndCutsALongName) {
  std::string seen;
  StartThread("installer", [&] { seen = ThreadName(); }).join();
  EXPECT_EQ(seen, "installer");
  StartThread("a-name-of-twenty-one", [&] { seen = ThreadName(); }).join();
  EXPECT_EQ(seen, "a-name-of-twent");
}
#endif

}  // namespace
}  // namespace duskmere::platform
