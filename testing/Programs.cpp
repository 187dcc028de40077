#include "testing/Programs.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/RestartScript.h"

namespace duskmere::testing {

std::string WriteExecutable(const TempDir& dir, std::string_view relative,
                            std::string_view content) {
  std::string path = dir.Write(relative, content);
  if (::chmod(path.c_str(), 0755) != 0) throw std::runtime_error("cannot chmod " + path);
  return path;
}

std::string WriteRecorder(const TempDir& dir, std::string_view relative,
                          const std::string& recordPath) {
  // "command -p" finds mv even when a test gives the program a PATH of its own.
  const std::string record = platform::ShellQuote(recordPath);
  const std::string temp = platform::ShellQuote(recordPath + ".part");
  std::string script = "#!/bin/sh\n{\n  pwd -P\n  for a in \"$@\"; do echo \"arg:$a\"; done\n"
                       "  echo \"ppid:$PPID\"\n} > " +
                       temp + " && command -p mv " + temp + " " + record + "\n";
  return WriteExecutable(dir, relative, script);
}

std::optional<std::string> WaitForFile(const std::string& path, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::ostringstream s;
      s << in.rdbuf();
      return s.str();
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string Canonical(const std::string& path) {
  return std::filesystem::canonical(path).string();
}

}  // namespace duskmere::testing
