// Thread.h on Windows: SetThreadDescription, which Windows 10 added; on older
// systems threads stay unnamed.
#include <windows.h>

#include "platform/Thread.h"

namespace duskmere::platform {

void NameThisThread(const std::string& name) {
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return;
  const auto set = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(::GetProcAddress(kernel, "SetThreadDescription")));
  if (set == nullptr) return;
  const std::wstring wide(name.begin(), name.end());  // the names are ASCII
  set(::GetCurrentThread(), wide.c_str());
}

}  // namespace duskmere::platform
