// What the Windows implementations of platform/ share (Windows only): path texts,
// single-byte text in the system code page, converted to and from the
// wide-character API at the moment a call is made, and Windows error codes turned
// into the error numbers platform/ reports everywhere (ENOENT, EACCES, ENOSPC...).
#pragma once

#include <string>
#include <string_view>

namespace duskmere::platform::win {

// text (system code page) as UTF-16 for the wide-character API.
std::wstring Wide(std::string_view text);

// A UTF-16 text of the system in the system code page; a character the code page
// cannot hold becomes "?".
std::string Narrow(std::wstring_view text);

// The wide native path of a path text ("/" becomes "\").
std::wstring WidePath(std::string_view path);

// Codes that have no error number of their own are reported as this base plus the
// Windows code, so their system text can still be shown.
inline constexpr int kWindowsCodeBase = 0x20000000;

// The error number of a Windows error code (0 for 0).
int ErrorNumberOf(unsigned long code);

// ErrorNumberOf(GetLastError()).
int LastErrorNumber();

// The system's message for a Windows error code, without its line break.
std::string MessageOf(unsigned long code);

// Renames source over target (MoveFileEx, written through), tried again for about
// a second while another process holds target open; EBUSY when it still does.
// 0 or the error number.
int MoveOver(std::string_view source, std::string_view target);

}  // namespace duskmere::platform::win
