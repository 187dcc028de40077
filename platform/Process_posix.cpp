// Process.h on Linux: fork, exec and the PATH.
#include "platform/Process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/Error.h"
#include "platform/Platform.h"

extern char** environ;

namespace duskmere::platform {

namespace {

// True when path names a regular file this process may execute.
bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Writes the whole of a small value to fd; used between fork and exec, so only
// async-signal-safe calls.
void WriteErrno(int fd, int error) {
  const char* p = reinterpret_cast<const char*>(&error);
  size_t left = sizeof error;
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// The grandchild's part: a fresh session, default signals, no inherited descriptors
// but 0-2 and the report pipe (closed by the exec itself), then the program.
[[noreturn]] void ExecProgram(char* const argv[], int reportFd) {
  ::setsid();
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (reportFd > 3) ::close_range(3, static_cast<unsigned>(reportFd) - 1, 0);
  ::close_range(static_cast<unsigned>(reportFd) + 1, ~0U, 0);
  ::execve(argv[0], argv, environ);
  WriteErrno(reportFd, errno);
  ::_exit(127);
}

}  // namespace

namespace {

// StartDetached with the error number of a failure (0: started).
int TryStartDetached(const std::string& program, const std::vector<std::string>& args) {
  // Everything the children need is prepared here: after fork only
  // async-signal-safe calls are allowed, as the launcher has other threads.
  std::vector<std::string> words;
  words.reserve(args.size() + 1);
  words.push_back(program);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  const pid_t middle = ::fork();
  if (middle < 0) {
    const int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return e;
  }
  if (middle == 0) {
    // The middle child only forks the program and ends, so the program is
    // adopted by init (or the nearest subreaper) and never waits as our zombie.
    ::close(report[0]);
    const pid_t program = ::fork();
    if (program == 0) ExecProgram(argv.data(), report[1]);
    if (program < 0) WriteErrno(report[1], errno);
    ::_exit(0);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  // The pipe reaches its end when the exec succeeded (it closes on exec), or
  // carries the errno of the failure.
  int error = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == 0) return 0;
  return got == sizeof error && error != 0 ? error : EIO;
}

}  // namespace

bool StartDetached(const std::string& program, const std::vector<std::string>& args) {
  return TryStartDetached(program, args) == 0;
}

bool StartProgram(const std::string& path, std::string_view windowsRunner) {
  return TryStartProgram(path, windowsRunner) == 0;
}

int TryStartProgram(const std::string& path, std::string_view windowsRunner) {
  if (IsWindowsProgram(path)) {
    const auto runner = FindOnPath(windowsRunner);
    return runner ? TryStartDetached(*runner, {path}) : ENOENT;
  }
  return TryStartDetached(path, {});
}

long CurrentProcessId() {
  return static_cast<long>(::getpid());
}

std::optional<std::string> FindOnPath(std::string_view name) {
  if (name.empty()) return std::nullopt;
  const std::string wanted(name);
  if (wanted.find('/') != std::string::npos) {
    if (IsExecutableFile(wanted)) return wanted;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  const std::string folders = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t pos = 0;
  while (pos <= folders.size()) {
    size_t colon = folders.find(':', pos);
    if (colon == std::string::npos) colon = folders.size();
    // An empty entry means the current directory.
    const std::string candidate =
        (colon == pos ? std::string(".") : folders.substr(pos, colon - pos)) + "/" + wanted;
    if (IsExecutableFile(candidate)) return candidate;
    pos = colon + 1;
  }
  return std::nullopt;
}

bool IsWindowsProgram(std::string_view path) {
  int fd = ::open(NativePath(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char head[2] = {};
  ssize_t got;
  do {
    got = ::read(fd, head, sizeof head);
  } while (got < 0 && errno == EINTR);
  ::close(fd);
  return got == 2 && head[0] == 'M' && head[1] == 'Z';
}

bool RunsAsAdministrator() {
  return ::geteuid() == 0;
}

bool StartedThroughPkexec() {
  return std::getenv("PKEXEC_UID") != nullptr;
}

}  // namespace duskmere::platform
