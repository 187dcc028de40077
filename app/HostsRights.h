// Full Check's hosts rewrite with the rights it lacks. The hosts file belongs to
// the administrator; when the direct rewrite is refused for want of rights, it is
// made again by "pkexec <duskmere> hosts --hosts-file FILE DIR", the way desktop
// programs ask for an administrator's consent (polkit action
// org.duskmere.updater.hosts). The request runs in the background
// (app/HostsRightsRequest, on the window's event loop).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace duskmere {

// The duskmere tool that is installed beside the launcher's executable.
std::string HostsToolBeside(const std::string& executablePath);

// pkexec's arguments for the rewrite of hostsFile from the list in the folder
// baseDir names (BaseDir, with its trailing backslash).
std::vector<std::string> HostsRightsArguments(const std::string& tool, const std::string& hostsFile,
                                              const std::string& baseDir);

// What a request ended with, for the user: empty when the rewrite was made; the
// tool's own message when it ran and failed (exit status 1 and a message); else
// refusal, the direct rewrite's failure (no pkexec, consent refused or not given).
std::string HostsRightsOutcome(bool started, int exitStatus, const std::string& toolMessage,
                               const std::string& refusal);

// The background request for the rights, as the main window's controller uses it.
class HostsRightsAsker {
 public:
  virtual ~HostsRightsAsker() = default;
  // Starts "pkexec arguments..." and returns at once; done is called later, on the
  // user-interface thread, with HostsRightsOutcome's text. Ignored while a request
  // runs.
  virtual void Start(const std::vector<std::string>& arguments, std::string refusal,
                     std::function<void(const std::string&)> done) = 0;
  virtual bool Running() const = 0;
  // Ends a running request without calling done (the window is closing).
  virtual void Abandon() = 0;
};

}  // namespace duskmere
