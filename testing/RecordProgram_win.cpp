// A small Windows program for tests that start processes: it writes to the file
// named by DM_RECORD_FILE (by a rename, so a reader sees it whole) the path of its
// own executable, its current directory, the show command its first window was
// given (-1 for none) and each argument, one per line.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* target = std::getenv("DM_RECORD_FILE");
  if (target == nullptr) return 2;
  char exe[MAX_PATH] = {};
  ::GetModuleFileNameA(nullptr, exe, MAX_PATH);
  char cwd[MAX_PATH] = {};
  ::GetCurrentDirectoryA(MAX_PATH, cwd);
  STARTUPINFOA startup{};
  ::GetStartupInfoA(&startup);
  const int show = (startup.dwFlags & STARTF_USESHOWWINDOW) ? startup.wShowWindow : -1;
  std::string record =
      "exe:" + std::string(exe) + "\ncwd:" + cwd + "\nshow:" + std::to_string(show) + "\n";
  for (int i = 1; i < argc; ++i) record += "arg:" + std::string(argv[i]) + "\n";
  const std::string part = std::string(target) + ".part";
  std::FILE* out = std::fopen(part.c_str(), "wb");
  if (out == nullptr) return 3;
  std::fwrite(record.data(), 1, record.size(), out);
  std::fclose(out);
  return ::MoveFileExA(part.c_str(), target, MOVEFILE_REPLACE_EXISTING) ? 0 : 4;
}
