// Makes a root test runner meet file permissions the way an ordinary user does, so
// that a read-only file or folder refuses it too.
#pragma once

#include <cstdint>

namespace duskmere::testing {

// While alive, the calling thread (only it) cannot write or read through file
// permissions: a root runner lowers the capabilities that let it do so (DAC
// override, DAC read search, owner override) from its effective set and raises them
// again at the end. Programs it starts get every right back, as root programs do.
// Nothing changes for a runner that is not root.
class PermissionsHonoured {
 public:
  PermissionsHonoured();
  ~PermissionsHonoured();
  PermissionsHonoured(const PermissionsHonoured&) = delete;
  PermissionsHonoured& operator=(const PermissionsHonoured&) = delete;

 private:
  bool lowered_ = false;
  std::uint32_t saved_ = 0;
};

}  // namespace duskmere::testing
