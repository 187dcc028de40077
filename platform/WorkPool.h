// A few named threads that share out the pieces of a job: the one way the engine
// and the publisher run work in parallel (CRC readers, chunk naming, packing).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace duskmere::platform {

class WorkPool {
  struct Job;

 public:
  // Starts `threads` threads named "<name>-1", "<name>-2"... (0 threads: Run does
  // everything on its caller). They wait for work until the pool goes.
  WorkPool(const std::string& name, unsigned threads);
  // Waits for every piece handed out, then ends the threads.
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  unsigned Threads() const { return static_cast<unsigned>(threads_.size()); }

  // Pieces running in the background (Start); waited for when it goes.
  class Batch {
   public:
    Batch() = default;
    Batch(Batch&&) = default;
    Batch& operator=(Batch&& other);
    ~Batch();
    // Waits until every piece has ended; raises the first piece's failure.
    void Wait();

   private:
    friend class WorkPool;
    explicit Batch(std::shared_ptr<Job> job) : job_(std::move(job)) {}
    std::shared_ptr<Job> job_;
  };

  // Runs task(0) ... task(count - 1), each once, on the pool's threads and the
  // caller's, and returns when all have ended. Once a piece has raised no further
  // piece starts, and its failure is raised here when the others have ended.
  void Run(std::size_t count, const std::function<void(std::size_t)>& task);

  // Like Run, but on the pool's threads only: returns at once. task must live
  // until the batch has been waited for. With no threads, runs it all here.
  Batch Start(std::size_t count, std::function<void(std::size_t)> task);

 private:
  void Serve();
  static void Work(Job& job, std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  std::condition_variable work_;            // a job was queued, or the pool goes
  std::deque<std::shared_ptr<Job>> queue_;  // jobs with pieces not handed out
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace duskmere::platform
