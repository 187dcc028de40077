// The main window's own texts, the same in every window toolkit.
#pragma once

namespace duskmere {

// The status line's caption when the window is created.
inline constexpr char kInitialStatusText[] = "... Loading ...";

}  // namespace duskmere
