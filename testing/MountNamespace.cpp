/*
 * Forks a child that leaves the parent's mount namespace, runs the body there and carries its
 * result back in the exit status. The mount helpers are meant for that body and return false when
 * the kernel refuses.
 */
#include "testing/MountNamespace.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace duskmere::testing {

namespace {
constexpr int kUnavailable = 126;
}

std::optional<int> RunWithPrivateMounts(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    int flags = CLONE_NEWNS;
    // Without root, a new mount namespace is granted only together with a user namespace.
    if (::geteuid() != 0) flags |= CLONE_NEWUSER;
    if (::unshare(flags) != 0) ::_exit(kUnavailable);
    // Nothing mounted here may travel back to the machine's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(kUnavailable);
    // An exit status keeps one byte, so 300 would read as 44; results outside 0..126 become 125
    // instead.
    int result = body();
    ::_exit(result < 0 || result > kUnavailable ? 125 : result);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  if (!WIFEXITED(status)) return 125;
  if (WEXITSTATUS(status) == kUnavailable) return std::nullopt;
  return WEXITSTATUS(status);
}

bool BindMount(const std::string& source, const std::string& target) {
  return ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

bool BindMountReadOnly(const std::string& source, const std::string& target) {
  // The first bind ignores a read-only flag, so a remount has to add it.
  return BindMount(source, target) &&
         ::mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

bool MountTmpfs(const std::string& target, unsigned long sizeBytes) {
  const std::string options = "size=" + std::to_string(sizeBytes);
  return ::mount("tmpfs", target.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

}  // namespace duskmere::testing
