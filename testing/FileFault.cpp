#include "testing/FileFault.h"

namespace duskmere::testing {

using platform::FileStep;

FileFault::FileFault(FileStep step, std::string pathPart, int error, std::uint64_t after)
    : step_(step), pathPart_(std::move(pathPart)), error_(error), after_(after) {}

namespace {

// A path with "/" for every separator, so that a part written with "/" matches a
// Windows path too.
std::string Slashed(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

}  // namespace

int FileFault::Before(FileStep step, std::string_view path, std::size_t& length) {
  if (step != step_ || Slashed(path).find(Slashed(pathPart_)) == std::string::npos) return 0;
  std::lock_guard lock(mutex_);
  const bool bytes = step == FileStep::Read || step == FileStep::Write;
  const std::uint64_t amount = bytes ? length : 1;
  if (passed_ + amount <= after_) {
    passed_ += amount;
    return 0;
  }
  ++strikes_;
  if (bytes && passed_ < after_) {
    // The last bytes before the limit still go; the next step fails.
    length = static_cast<std::size_t>(after_ - passed_);
    passed_ = after_;
    return 0;
  }
  return error_;
}

int FileFault::Strikes() const {
  std::lock_guard lock(mutex_);
  return strikes_;
}

}  // namespace duskmere::testing
