// The hosts command: the hosts file rewrite of Full Check, on a file the caller names.
#include "core/Launcher.h"
#include "hosts/Hosts.h"
#include "platform/Platform.h"
#include "tools/Commands.h"

namespace duskmere::tools {

int RunHosts(const Args& args) {
  // The file is always named: the tool never edits the system's hosts file unasked.
  if (args.size() < 2 || args.size() > 3 || args[0] != "--hosts-file") {
    throw UsageError{"give --hosts-file FILE and at most one DIR"};
  }
  Launcher launcher;
  launcher.BaseDir = BaseDirOf(args.size() == 3 ? args[2] : platform::CurrentDirectory());
  RewriteHosts(launcher, args[1]);
  return 0;
}

}  // namespace duskmere::tools
