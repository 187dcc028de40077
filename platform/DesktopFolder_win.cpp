#include <windows.h>
// After windows.h, which they need:
#include <objbase.h>
#include <shlobj.h>

#include "platform/DesktopFolder.h"
#include "platform/Win32.h"

namespace duskmere::platform {

std::optional<std::string> DesktopFolder() {
  // The folder is neither created nor checked: a desktop that is not there makes
  // the shortcut's save fail, quietly.
  wchar_t* path = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_Desktop, KF_FLAG_DONT_VERIFY, nullptr, &path);
  std::optional<std::string> folder;
  if (SUCCEEDED(hr) && path != nullptr && path[0] != L'\0') folder = win::Narrow(path);
  ::CoTaskMemFree(path);
  return folder;
}

// Windows runs a program by its name's extension: nothing to mark.
bool MarkExecutable(std::string_view) {
  return true;
}

}  // namespace duskmere::platform
