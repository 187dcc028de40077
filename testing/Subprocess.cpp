/*
 * Starts a program with its output and errors on one pipe and collects both text and exit status
 * under deadlines. Fill moves bytes from the pipe into buffer_, from which ReadLine and ReadRest
 * take them; Wait reaps the process and keeps the outcome in status_. While status_ is empty the
 * pid has not been reaped by Wait, which Signal and the destructor check before they send a
 * signal.
 */
#include "testing/Subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace duskmere::testing {
namespace {

// Exit code 3 stays 3, and an end by SIGKILL (9) becomes 137.
int StatusOf(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

// Starts argv with standard output and error on the write end of a new pipe;
// returns the pid and sets readEnd.
pid_t Spawn(const std::vector<std::string>& argv, int& readEnd) {
  if (argv.empty()) throw std::runtime_error("no program given");
  int fds[2];
  // Close-on-exec keeps the pipe's own descriptors out of started programs; the copies that dup2
  // makes at 1 and 2 stay open. A leaked write end would keep the output from ever ending.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> words;
  for (const std::string& w : argv) words.push_back(const_cast<char*>(w.c_str()));
  words.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp returns the error number itself, so the message below uses rc and not errno.
  const int rc = ::posix_spawnp(&pid, words[0], &actions, nullptr, words.data(), environ);
  // The parent's write end is closed next on success and failure alike; while it stayed open, read
  // would never report the end of output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  readEnd = fds[0];
  return pid;
}

}  // namespace

ProgramResult RunAndWait(const std::vector<std::string>& argv) {
  Subprocess p(argv);
  ProgramResult result;
  // Output is drained before the wait, because a program blocked on a full pipe would not exit.
  result.Output = p.ReadRest(std::chrono::minutes(10));
  // A program still running after this limit gives -1 and is killed when p goes.
  result.ExitCode = p.Wait(std::chrono::minutes(10)).value_or(-1);
  result.PeakMemoryKiB = p.PeakMemoryKiB();
  return result;
}

Subprocess::Subprocess(const std::vector<std::string>& argv) {
  pid_ = Spawn(argv, out_);
}

Subprocess::~Subprocess() {
  // Once reaped, the pid may belong to another process, so it must not be signalled. Otherwise the
  // wait after SIGKILL leaves no zombie.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int raw = 0;
    ::waitpid(pid_, &raw, 0);
  }
  if (out_ >= 0) ::close(out_);
}

bool Subprocess::Fill(std::chrono::steady_clock::time_point deadline) {
  if (out_ < 0) return false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A negative timeout would make poll wait without limit.
    if (left.count() <= 0) return false;
    pollfd p{out_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char block[4096];
    const ssize_t n = ::read(out_, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    // Zero means that the write ends are closed. Setting out_ to -1 makes later calls return at
    // once and keeps the destructor from closing it twice.
    if (n <= 0) {
      ::close(out_);
      out_ = -1;
      return false;
    }
    buffer_.append(block, static_cast<std::size_t>(n));
    return true;
  }
}

std::optional<std::string> Subprocess::ReadLine(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // One read may bring several lines, so the buffer is searched first. After "a\nb" the call
    // returns "a"; "b" waits for its line break or for ReadRest.
    if (std::size_t nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    if (!Fill(deadline)) return std::nullopt;
  }
}

std::string Subprocess::ReadRest(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (Fill(deadline)) {
  }
  std::string rest;
  rest.swap(buffer_);
  return rest;
}

void Subprocess::Signal(int signal) {
  if (!status_ && pid_ > 0) ::kill(pid_, signal);
}

std::optional<int> Subprocess::Wait(std::chrono::milliseconds limit) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int raw = 0;
    struct rusage usage {};
    // wait4 is used because it also reports the resource usage of this one child.
    const pid_t done = ::wait4(pid_, &raw, WNOHANG, &usage);
    if (done == pid_) {
      status_ = StatusOf(raw);
      peakMemoryKiB_ = usage.ru_maxrss;  // KiB on Linux
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace duskmere::testing
