// Console.h on Linux: isatty and the stop signals.
#include "platform/Console.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "platform/Thread.h"

namespace duskmere::platform {

namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

bool StandardErrorIsTerminal() {
  return ::isatty(STDERR_FILENO) == 1;
}

InterruptWatch::InterruptWatch(std::function<void()> onInterrupt)
    : onInterrupt_(std::move(onInterrupt)) {
  const sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  waiter_ = StartThread("interrupts", [this, set] {
    int signal = 0;
    sigwait(&set, &signal);
    if (closing_.load(std::memory_order_acquire)) return;
    interrupted_.store(true, std::memory_order_release);
    if (onInterrupt_) onInterrupt_();
  });
}

InterruptWatch::~InterruptWatch() {
  closing_.store(true, std::memory_order_release);
  if (!Interrupted()) pthread_kill(waiter_.native_handle(), SIGTERM);  // ends the wait
  waiter_.join();
  // A signal still pending would end the process once unblocked: take it first.
  const sigset_t set = StopSignals();
  sigset_t pending;
  while (sigpending(&pending) == 0 &&
         (sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1)) {
    int signal = 0;
    sigwait(&set, &signal);
  }
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace duskmere::platform
