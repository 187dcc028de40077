#include "winui/Dpi.h"

namespace duskmere::winui {
namespace {

// The calls of newer systems, looked up at run time so that the program starts on
// older ones too.
using SetContextFn = BOOL(WINAPI*)(HANDLE context);
using WindowDpiFn = UINT(WINAPI*)(HWND window);

// The awareness contexts are fixed handle values of the system.
const HANDLE kPerMonitorAwareV2 = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-4));
const HANDLE kPerMonitorAware = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-3));

template <typename Fn>
Fn UserCall(const char* name) {
  HMODULE user = ::GetModuleHandleW(L"user32.dll");
  if (user == nullptr) return nullptr;
  // Through a pointer without a type first: the system's entry has the type Fn says.
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(user, name)));
}

}  // namespace

void BecomeDpiAware() {
  if (auto set = UserCall<SetContextFn>("SetProcessDpiAwarenessContext")) {
    if (set(kPerMonitorAwareV2) || set(kPerMonitorAware)) return;
    // Refused as already set (by the program's manifest): that setting holds.
    if (::GetLastError() == ERROR_ACCESS_DENIED) return;
  }
  ::SetProcessDPIAware();
}

int WindowDpi(HWND window) {
  if (auto dpi = UserCall<WindowDpiFn>("GetDpiForWindow")) {
    if (const UINT value = dpi(window); value != 0) return int(value);
  }
  HDC dc = ::GetDC(window);
  const int value = dc == nullptr ? 0 : ::GetDeviceCaps(dc, LOGPIXELSX);
  if (dc != nullptr) ::ReleaseDC(window, dc);
  return value > 0 ? value : 96;
}

}  // namespace duskmere::winui
