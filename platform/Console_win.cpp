#include <windows.h>

#include <mutex>

#include "platform/Console.h"

namespace duskmere::platform {

namespace {

// The one watch in force; the handler runs on a thread the system starts for it,
// so the watch is reached under a lock that its destructor takes too.
std::mutex watchMutex;
InterruptWatch* activeWatch = nullptr;
void (*notify)(InterruptWatch&) = nullptr;

BOOL WINAPI OnConsoleControl(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  std::lock_guard lock(watchMutex);
  if (activeWatch == nullptr || notify == nullptr) return FALSE;
  notify(*activeWatch);
  return TRUE;
}

}  // namespace

bool StandardErrorIsTerminal() {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

InterruptWatch::InterruptWatch(std::function<void()> onInterrupt)
    : onInterrupt_(std::move(onInterrupt)) {
  std::lock_guard lock(watchMutex);
  notify = [](InterruptWatch& watch) {
    // Only the first interrupt is passed on, as on Linux.
    if (watch.interrupted_.exchange(true, std::memory_order_acq_rel)) return;
    if (watch.onInterrupt_) watch.onInterrupt_();
  };
  activeWatch = this;
  ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

InterruptWatch::~InterruptWatch() {
  ::SetConsoleCtrlHandler(OnConsoleControl, FALSE);
  std::lock_guard lock(watchMutex);
  if (activeWatch == this) activeWatch = nullptr;
}

}  // namespace duskmere::platform
