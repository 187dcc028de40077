// RunInFolder on Windows: the program is started by CreateProcess in the folder.
#include <windows.h>

#include <stdexcept>

#include "platform/Platform.h"
#include "testing/Programs.h"

namespace duskmere::testing {

std::optional<int> RunInFolder(const std::string& folder, const std::string& program,
                               const std::string& argument, std::chrono::milliseconds limit) {
  // A relative program name would be resolved against the caller's current directory, not the
  // folder passed for the child, hence the full path.
  const std::string path = folder + "\\" + program;
  std::string commandLine = "\"" + path + "\" \"" + argument + "\"";
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessA(path.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        folder.c_str(), &startup, &process)) {
    throw std::runtime_error("cannot start " + path);
  }
  ::CloseHandle(process.hThread);
  // A timeout only ends the wait; closing the handle afterwards does not end the process.
  const DWORD waited = ::WaitForSingleObject(process.hProcess, static_cast<DWORD>(limit.count()));
  DWORD code = 0;
  // The code is read only once the wait reports the end, since a running process would give
  // STILL_ACTIVE (259) as its code.
  const bool ended = waited == WAIT_OBJECT_0 && ::GetExitCodeProcess(process.hProcess, &code);
  ::CloseHandle(process.hProcess);
  if (!ended) return std::nullopt;
  return static_cast<int>(code);
}

}  // namespace duskmere::testing
