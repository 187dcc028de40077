/*
 * Takes the file-permission overrides away from the calling thread for an object's lifetime, so
 * that file modes bind even a privileged process, and then gives back those it had.
 */
#include "testing/FileRights.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace duskmere::testing {
namespace {

constexpr std::uint32_t kFileRights =
    (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER);

// The calling thread's capability sets (the raw calls act on one thread only).
bool GetCaps(__user_cap_data_struct (&data)[2]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capget, &header, data) == 0;
}

bool SetCaps(__user_cap_data_struct (&data)[2]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

PermissionsHonoured::PermissionsHonoured() {
  __user_cap_data_struct data[2]{};
  if (!GetCaps(data)) return;
  saved_ = data[0].effective & kFileRights;
  if (saved_ == 0) return;
  // Only the effective set is lowered: the permitted set still holds these rights, which lets the
  // destructor raise them again, on the same thread.
  data[0].effective &= ~kFileRights;
  lowered_ = SetCaps(data);
}

PermissionsHonoured::~PermissionsHonoured() {
  if (!lowered_) return;
  __user_cap_data_struct data[2]{};
  if (!GetCaps(data)) return;
  data[0].effective |= saved_;
  SetCaps(data);
}

}  // namespace duskmere::testing
