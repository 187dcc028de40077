#include "update/trust/ListState.h"

#include "core/IniFile.h"
#include "platform/Error.h"
#include "platform/Platform.h"
#include "update/trust/TrustedComment.h"

namespace duskmere {

namespace {

constexpr const char* kSection = "list";
constexpr const char* kSerialKey = "Serial";
// Stands for a missing key: no number reads as this.
constexpr const char* kNoValue = "-";

}  // namespace

std::string ListStatePath(const Launcher& launcher) {
  return launcher.BaseDir + kStateName;
}

std::uint64_t ReadAcceptedSerial(const Launcher& launcher) {
  const std::string path = ListStatePath(launcher);
  const std::string text = IniFile(path).ReadString(kSection, kSerialKey, kNoValue);
  if (text == kNoValue) return 0;
  const std::optional<std::uint64_t> serial = ParseCommentNumber(text);
  if (!serial) throw Error("The state file \"" + path + "\" is damaged");
  return *serial;
}

void WriteAcceptedSerial(const Launcher& launcher, std::uint64_t serial) {
  IniFile(ListStatePath(launcher)).WriteString(kSection, kSerialKey, std::to_string(serial));
}

}  // namespace duskmere
