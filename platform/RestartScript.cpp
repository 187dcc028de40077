#include "platform/RestartScript.h"

#include <cerrno>

#include "platform/DesktopFolder.h"
#include "platform/Error.h"
#include "platform/Platform.h"

namespace duskmere::platform {

namespace {

// How long the shell script waits for the ended launcher to go away (in steps of a
// tenth of a second) before it gives up without touching a file.
constexpr int kWaitSteps = 300;
// The same for the batch script, in steps of about a second (two echo requests to
// the local machine are one second apart).
constexpr int kBatchWaitSteps = 30;

// "taskkill /IM" or "kill" of a group would end more than the launcher: only a real
// process id goes into a script.
void RequireProcessId(long processId) {
  if (processId <= 1) {
    throw Error("Cannot write the restart script: no launcher process id (" +
                std::to_string(processId) + ")");
  }
}

}  // namespace

std::string BatchRestartScript(std::string_view name, std::string_view dir, bool newCopyExists,
                               long processId) {
  RequireProcessId(processId);
  const std::string n(name);
  const std::string d(dir);
  const std::string launcherFile = "\"" + d + "\\" + n + "\"";
  std::string out;
  auto line = [&out](const std::string& text) { out += text + "\r\n"; };
  line("@echo off");
  line("taskkill /PID " + std::to_string(processId) + " /F");
  if (newCopyExists) {
    line("del \"" + d + "\\updates.lst\"");
    // Windows refuses to delete a program file while the program runs: once the
    // file is gone, so is the launcher.
    line("set waited=0");
    line(":wait");
    line("del " + launcherFile + " 2> nul");
    line("if not exist " + launcherFile + " goto replace");
    line("set /a waited+=1");
    line("if %waited% geq " + std::to_string(kBatchWaitSteps) + " exit");
    line("ping 127.0.0.1 -n 2 > nul");
    line("goto wait");
    line(":replace");
    line("rename " + n + ".New " + n);
  } else {
    line("ping 127.0.0.1 -n 2 > nul");
  }
  line("start " + n);
  line("del \"Update.bat\"");
  return out;
}

std::string ShellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

std::string ShellRestartScript(std::string_view name, std::string_view dir, bool newCopyExists,
                               long processId) {
  // "kill -KILL 0" or a negative id would end a whole process group, or every
  // process the user may signal.
  RequireProcessId(processId);
  const std::string n(name);
  const std::string d(dir);
  const std::string pid = std::to_string(processId);
  std::string out;
  auto line = [&out](const std::string& text) { out += text + "\n"; };
  line("#!/bin/sh");
  line("# Puts the new DuskmereUpdater in place once the running one has ended.");
  line("cd -- " + ShellQuote(d) + " || exit 1");
  // Only the launcher's own process is ended; the script goes on once it is gone
  // (a process that has ended but not yet been collected counts as gone).
  line("kill -KILL " + pid + " 2>/dev/null");
  line("steps=0");
  line("while kill -0 " + pid + " 2>/dev/null; do");
  line("  state=$(sed -n 's/^.*) \\(.\\).*$/\\1/p' /proc/" + pid + "/stat 2>/dev/null)");
  line("  [ \"$state\" = Z ] && break");
  line("  steps=$((steps + 1))");
  line("  [ \"$steps\" -gt " + std::to_string(kWaitSteps) + " ] && exit 1");
  line("  sleep 0.1 2>/dev/null || sleep 1");
  line("done");
  if (newCopyExists) {
    line("rm -f -- " + ShellQuote(d + "/updates.lst"));
    line("rm -f -- " + ShellQuote(d + "/" + n));
    line("mv -f -- " + ShellQuote(n + ".New") + " " + ShellQuote(n));
  }
  line("./" + ShellQuote(n) + " &");
  line("rm -f -- " + ShellQuote(kRestartScriptName));
  return out;
}

std::string WriteRestartScript(std::string_view dir, std::string_view name, bool newCopyExists,
                               long processId) {
  const std::string path = std::string(dir) + "\\" + kRestartScriptName;
#ifdef _WIN32
  ReplaceFileContent(path, BatchRestartScript(name, dir, newCopyExists, processId));
#else
  ReplaceFileContent(path, ShellRestartScript(name, NativePath(dir), newCopyExists, processId));
#endif
  if (!MarkExecutable(path)) {
    throw SystemError("Cannot write file", NativePath(path), errno);
  }
  return path;
}

}  // namespace duskmere::platform
