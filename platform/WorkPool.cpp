#include "platform/WorkPool.h"

#include <utility>

#include "platform/Thread.h"

namespace duskmere::platform {

// One Run or Start: its pieces are handed out in order under the pool's mutex.
struct WorkPool::Job {
  std::function<void(std::size_t)> Task;
  std::size_t Count = 0;
  std::size_t Next = 0;     // the next piece to hand out
  std::size_t Running = 0;  // pieces handed out and not ended
  std::exception_ptr Failure;
  std::mutex* Mutex = nullptr;  // the pool's
  std::condition_variable Ended;

  bool HandedOut() const { return Next == Count || Failure; }
  bool Done() const { return HandedOut() && Running == 0; }
};

WorkPool::WorkPool(const std::string& name, unsigned threads) {
  threads_.reserve(threads);
  for (unsigned i = 1; i <= threads; ++i) {
    threads_.push_back(StartThread(name + "-" + std::to_string(i), [this] { Serve(); }));
  }
}

WorkPool::~WorkPool() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  work_.notify_all();
  for (std::thread& t : threads_) t.join();
}

// Takes the job's pieces one after another until none is left; the lock is held
// between pieces and let go while one runs.
void WorkPool::Work(Job& job, std::unique_lock<std::mutex>& lock) {
  while (!job.HandedOut()) {
    const std::size_t piece = job.Next++;
    ++job.Running;
    lock.unlock();
    std::exception_ptr failure;
    try {
      job.Task(piece);
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    --job.Running;
    if (failure && !job.Failure) job.Failure = failure;
    if (job.Done()) job.Ended.notify_all();
  }
}

void WorkPool::Serve() {
  std::unique_lock lock(mutex_);
  for (;;) {
    work_.wait(lock, [this] { return closing_ || !queue_.empty(); });
    // Jobs are queued before the pool can go, and each waits for its pieces.
    if (queue_.empty()) return;
    const std::shared_ptr<Job> job = queue_.front();
    Work(*job, lock);
    if (!queue_.empty() && queue_.front() == job) queue_.pop_front();
  }
}

void WorkPool::Run(std::size_t count, const std::function<void(std::size_t)>& task) {
  Batch batch = Start(count, task);
  if (batch.job_) {
    std::unique_lock lock(mutex_);
    Work(*batch.job_, lock);
  }
  batch.Wait();
}

WorkPool::Batch WorkPool::Start(std::size_t count, std::function<void(std::size_t)> task) {
  auto job = std::make_shared<Job>();
  job->Task = std::move(task);
  job->Count = count;
  job->Mutex = &mutex_;
  if (threads_.empty()) {
    std::unique_lock lock(mutex_);
    Work(*job, lock);
  } else if (count > 0) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(job);
    }
    work_.notify_all();
  }
  return Batch(job);
}

void WorkPool::Batch::Wait() {
  if (!job_) return;
  const std::shared_ptr<Job> job = std::move(job_);
  std::exception_ptr failure;
  {
    std::unique_lock lock(*job->Mutex);
    job->Ended.wait(lock, [&] { return job->Done(); });
    failure = job->Failure;
  }
  if (failure) std::rethrow_exception(failure);
}

WorkPool::Batch& WorkPool::Batch::operator=(Batch&& other) {
  if (this != &other) {
    if (job_) {
      std::unique_lock lock(*job_->Mutex);
      job_->Ended.wait(lock, [&] { return job_->Done(); });
    }
    job_ = std::move(other.job_);
  }
  return *this;
}

WorkPool::Batch::~Batch() {
  if (!job_) return;
  std::unique_lock lock(*job_->Mutex);
  job_->Ended.wait(lock, [&] { return job_->Done(); });
}

}  // namespace duskmere::platform
