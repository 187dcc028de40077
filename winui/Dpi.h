// Screen resolution on Windows: the process made aware of each monitor's own, and
// the resolution a window is shown at.
#pragma once

#include <windows.h>

namespace duskmere::winui {

// Makes the process aware of every monitor's resolution (per monitor, version 2
// where the system has it, then per monitor, then the system's), so that the
// system never stretches its windows' pixels. Call before the first window.
void BecomeDpiAware();

// The dots per inch of the monitor window is on (96 where the system cannot say).
int WindowDpi(HWND window);

}  // namespace duskmere::winui
