// The hosts command: the hosts file rewrite of Full Check, on a file the caller names.
// The launcher runs it through pkexec when the rewrite needs rights it lacks.
#include "core/Launcher.h"
#include "hosts/Hosts.h"
#include "platform/Error.h"
#include "platform/Platform.h"
#include "platform/Process.h"
#include "tools/Commands.h"

namespace duskmere::tools {

int RunHosts(const Args& args) {
  // The file is always named: the tool never edits the system's hosts file unasked.
  if (args.size() < 2 || args.size() > 3 || args[0] != "--hosts-file") {
    throw UsageError{"give --hosts-file FILE and at most one DIR"};
  }
  // With the rights pkexec lent it, the command rewrites the system's hosts file
  // and no other: an administrator's consent to it must not let a caller edit any
  // file of the system.
  if (platform::StartedThroughPkexec() && args[1] != platform::SystemHostsFile()) {
    throw Error("Only " + platform::SystemHostsFile() + " is rewritten through pkexec");
  }
  Launcher launcher;
  launcher.BaseDir = BaseDirOf(args.size() == 3 ? args[2] : platform::CurrentDirectory());
  RewriteHosts(launcher, args[1]);
  return 0;
}

}  // namespace duskmere::tools
