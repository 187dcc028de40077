// The fetch command: one DownloadFile from the shell.
#include <iostream>

#include "platform/Console.h"
#include "platform/Error.h"
#include "platform/Platform.h"
#include "tools/Commands.h"
#include "update/net/Download.h"

namespace duskmere::tools {

int RunFetch(const Args& args) {
  DownloadOptions options;
  options.Agent = AgentName(platform::ExecutablePath());
  std::size_t first = 0;
  if (args.size() >= 2 && args[0] == "--agent") {
    options.Agent = args[1];
    first = 2;
  }
  if (args.size() - first != 2) throw UsageError{"give URL and PATH"};
  SilentFetchObserver observer;  // the shell has no gauge
  try {
    std::string whyNot;
    if (DownloadFile(args[first], args[first + 1], observer, options, nullptr, &whyNot)) return 0;
    std::cerr << platform::ConsoleText("Cannot fetch " + args[first] + ": " + whyNot) << "\n";
    return 1;
  } catch (const Error& e) {
    std::cerr << platform::ConsoleText(e.what()) << "\n";
    return 2;
  }
}

}  // namespace duskmere::tools
