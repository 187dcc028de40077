// What a command-line program needs of its console: whether standard error is a
// terminal (so that a progress bar may be drawn there), and Ctrl-C taken as a
// request to stop rather than the end of the process.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace duskmere::platform {

// True when standard error is a terminal.
bool StandardErrorIsTerminal();

// text as it may go to a terminal: every control character (C0, DEL, and C1
// whether UTF-8 encoded or a bare byte) written as \xNN for each of its bytes, so
// a name from the network cannot move the cursor, retitle the window or send the
// terminal a command. Everything else, UTF-8 included, stays as it is.
std::string ConsoleText(std::string_view text);

// While it lives, SIGINT and SIGTERM (on Windows Ctrl-C and Ctrl-Break) no longer
// end the process: the first one is noted and onInterrupt runs on a thread of its
// own. Create it before any other thread, so that every thread started later
// leaves the signals to it. One watch at a time.
class InterruptWatch {
 public:
  explicit InterruptWatch(std::function<void()> onInterrupt);
  // Restores the signals as they were.
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  bool Interrupted() const { return interrupted_.load(std::memory_order_acquire); }

 private:
  std::function<void()> onInterrupt_;
  std::atomic<bool> interrupted_{false};
  std::atomic<bool> closing_{false};
  std::thread waiter_;
};

}  // namespace duskmere::platform
