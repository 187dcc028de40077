#include "platform/Thread.h"

#include <utility>

namespace duskmere::platform {

std::thread StartThread(std::string name, std::function<void()> fn) {
  return std::thread([name = std::move(name), fn = std::move(fn)] {
    NameThisThread(name);
    fn();
  });
}

}  // namespace duskmere::platform
