// Runs a piece of a test in a child process with its own mount namespace, where
// it may bind-mount and mount small file systems over temporary folders without
// any effect on the machine (the mounts vanish with the child).
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace duskmere::testing {

// Forks, gives the child a private mount namespace (with a user namespace when not
// root) and runs body there; the child exits with body's result (0..125). Returns
// that exit code, or nothing when namespaces are not available here (skip then);
// body returns 126 when a mount it needs is refused, which reads the same.
// body must not use GoogleTest assertions: it reports through its result.
std::optional<int> RunWithPrivateMounts(const std::function<int()>& body);

// Inside RunWithPrivateMounts: binds the file or folder source over target.
bool BindMount(const std::string& source, const std::string& target);

// Inside RunWithPrivateMounts: binds source over target, read-only there.
bool BindMountReadOnly(const std::string& source, const std::string& target);

// Inside RunWithPrivateMounts: mounts a tmpfs of sizeBytes over the folder target.
bool MountTmpfs(const std::string& target, unsigned long sizeBytes);

}  // namespace duskmere::testing
