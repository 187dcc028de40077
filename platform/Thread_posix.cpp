// Thread.h on Linux: the name goes to the kernel, where /proc and top show it.
#include <pthread.h>

#include "platform/Thread.h"

namespace duskmere::platform {

void NameThisThread(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace duskmere::platform
