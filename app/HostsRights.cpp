#include "app/HostsRights.h"

namespace duskmere {
namespace {

// The last line of a program's message, without the blanks around it.
std::string LastLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  const std::size_t newline = text.rfind('\n');
  return newline == std::string::npos ? text : text.substr(newline + 1);
}

}  // namespace

std::string HostsToolBeside(const std::string& executablePath) {
  const std::size_t slash = executablePath.rfind('/');
  return (slash == std::string::npos ? std::string() : executablePath.substr(0, slash + 1)) +
         "duskmere";
}

std::vector<std::string> HostsRightsArguments(const std::string& tool, const std::string& hostsFile,
                                              const std::string& baseDir) {
  std::string folder = baseDir;
  if (!folder.empty() && folder.back() == '\\') folder.pop_back();
  for (char& c : folder) {
    if (c == '\\') c = '/';
  }
  return {tool, "hosts", "--hosts-file", hostsFile, folder.empty() ? std::string("/") : folder};
}

std::string HostsRightsOutcome(bool started, int exitStatus, const std::string& toolMessage,
                               const std::string& refusal) {
  if (started && exitStatus == 0) return {};
  // pkexec itself ends with 126 when the consent was refused and 127 when it could
  // not be asked for; the tool ends with 1 and says why.
  const std::string said = LastLine(toolMessage);
  if (started && exitStatus == 1 && !said.empty()) return said;
  return refusal;
}

}  // namespace duskmere
