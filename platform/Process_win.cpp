#include <windows.h>

#include "platform/Process.h"
#include "platform/Win32.h"

namespace duskmere::platform {

namespace {

// One word of a command line as the C runtime's argument splitter reads it back:
// in double quotes when it is empty or holds a blank, tab or quote; a quote and the
// backslashes before it escaped, and the backslashes before the closing quote.
std::wstring QuoteArgument(const std::wstring& word) {
  if (!word.empty() && word.find_first_of(L" \t\n\v\"") == std::wstring::npos) return word;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : word) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"')
      out.append(backslashes * 2 + 1, L'\\');
    else
      out.append(backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

// The command interpreter: %ComSpec%, else cmd.exe in the system folder.
std::wstring CommandInterpreter() {
  wchar_t buffer[MAX_PATH];
  DWORD n = ::GetEnvironmentVariableW(L"ComSpec", buffer, MAX_PATH);
  if (n > 0 && n < MAX_PATH) return std::wstring(buffer, n);
  n = ::GetSystemDirectoryW(buffer, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return L"cmd.exe";
  return std::wstring(buffer, n) + L"\\cmd.exe";
}

bool IsBatchScript(const std::wstring& path) {
  if (path.size() < 4) return false;
  std::wstring tail = path.substr(path.size() - 4);
  for (wchar_t& c : tail) c = static_cast<wchar_t>(::towlower(c));
  return tail == L".bat" || tail == L".cmd";
}

// Starts application with commandLine in a process group of its own, inheriting no
// handle; showCommand, when not negative, is given for its first window.
bool Start(const std::wstring& application, std::wstring commandLine, int showCommand,
           DWORD flags) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  if (showCommand >= 0) {
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = static_cast<WORD>(showCommand);
  }
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                        flags | CREATE_NEW_PROCESS_GROUP | CREATE_DEFAULT_ERROR_MODE, nullptr,
                        nullptr, &startup, &process)) {
    return false;
  }
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return true;
}

}  // namespace

bool StartDetached(const std::string& program, const std::vector<std::string>& args) {
  const std::wstring application = win::WidePath(program);
  std::wstring commandLine = QuoteArgument(application);
  for (const std::string& a : args) commandLine += L" " + QuoteArgument(win::Wide(a));
  return Start(application, std::move(commandLine), -1, DETACHED_PROCESS);
}

int TryStartProgram(const std::string& path, std::string_view windowsRunner) {
  return StartProgram(path, windowsRunner) ? 0 : win::LastErrorNumber();
}

bool StartProgram(const std::string& path, std::string_view /*windowsRunner*/) {
  const std::wstring program = win::WidePath(path);
  if (IsBatchScript(program)) {
    // "cmd /c" drops the first and the last quote of what follows; the inner pair
    // keeps a path with blanks whole. /d: no AutoRun commands of the registry.
    const std::wstring interpreter = CommandInterpreter();
    return Start(interpreter, QuoteArgument(interpreter) + L" /d /c \"\"" + program + L"\"\"",
                 SW_RESTORE, CREATE_NEW_CONSOLE);
  }
  // The path is the program: CreateProcess neither searches for it nor splits it
  // at blanks, and it gets no arguments.
  return Start(program, QuoteArgument(program), SW_RESTORE, 0);
}

long CurrentProcessId() {
  return static_cast<long>(::GetCurrentProcessId());
}

bool RunsAsAdministrator() {
  // Elevated: the token holds the administrators' rights (not only their group's
  // name, which a filtered token keeps too).
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  const bool elevated =
      ::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) &&
      elevation.TokenIsElevated != 0;
  ::CloseHandle(token);
  return elevated;
}

// pkexec is Linux's.
bool StartedThroughPkexec() {
  return false;
}

}  // namespace duskmere::platform
