// The programs of Programs.h that Linux alone runs: shell scripts, fork and exec.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "platform/RestartScript.h"
#include "testing/Programs.h"

namespace duskmere::testing {

std::string WriteExecutable(const TempDir& dir, std::string_view relative,
                            std::string_view content) {
  std::string path = dir.Write(relative, content);
  // The script is started by exec, which refuses a file without an execute bit.
  if (::chmod(path.c_str(), 0755) != 0) throw std::runtime_error("cannot chmod " + path);
  return path;
}

std::string WriteRecorder(const TempDir& dir, std::string_view relative,
                          const std::string& recordPath) {
  // "command -p" finds mv even when a test gives the program a PATH of its own.
  const std::string record = platform::ShellQuote(recordPath);
  // WaitForFile returns as soon as the path opens, so the record grows under this second name and
  // gets its real one when complete.
  const std::string temp = platform::ShellQuote(recordPath + ".part");
  // The braces send the output of the whole group to one redirection, and "&&" skips the rename
  // when the group fails.
  std::string script =
      "#!/bin/sh\n{\n  pwd -P\n  for a in \"$@\"; do echo \"arg:$a\"; done\n"
      "  echo \"ppid:$PPID\"\n} > " +
      temp + " && command -p mv " + temp + " " + record + "\n";
  return WriteExecutable(dir, relative, script);
}

std::optional<int> RunInFolder(const std::string& folder, const std::string& program,
                               const std::string& argument, std::chrono::milliseconds limit) {
  // Built before the fork, so the child allocates nothing on its way to exec.
  const std::string path = "./" + program;
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    // The folder must change first because "./" is resolved against it. A failure here or in exec
    // reaches the caller as exit code 127.
    if (::chdir(folder.c_str()) != 0) ::_exit(127);
    ::execl(path.c_str(), path.c_str(), argument.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  // WNOHANG makes waitpid return 0 while the child runs, which keeps the loop polling until the
  // deadline.
  while (::waitpid(child, &status, WNOHANG) != child) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // This is the raw status: on Linux exit code 3 arrives as 768 and needs WEXITSTATUS.
  return status;
}

}  // namespace duskmere::testing
