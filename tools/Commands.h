// The subcommands of the duskmere tool. Each takes the words after its name and
// returns the exit status; a duskmere::Error that leaves it is printed by main
// and gives exit status 1.
#pragma once

#include <string>
#include <vector>

namespace duskmere::tools {

using Args = std::vector<std::string>;

struct Command {
  const char* Name;
  const char* Usage;  // the forms, one per line, without the leading "duskmere "
  const char* Help;   // what it does
  int (*Run)(const Args& args);
};

// The table of every subcommand, in the order --help lists them.
const std::vector<Command>& AllCommands();

// The name the tool was started under (argv[0]), set once by main before any command.
const std::string& ProgramName();

// Raised for a wrong form; main prints the command's usage and exits with 1.
struct UsageError {
  std::string Message;
};

int RunCrc(const Args& args);
int RunIni(const Args& args);
int RunSplit(const Args& args);
int RunQueue(const Args& args);
int RunFetch(const Args& args);
#ifdef DM_SERVER_COMMANDS
int RunPublish(const Args& args);
int RunServe(const Args& args);
#endif
int RunHosts(const Args& args);
int RunUnzip(const Args& args);
int RunLs(const Args& args);
int RunCheck(const Args& args);
int RunKeygen(const Args& args);
int RunVerify(const Args& args);
int RunPruneChunks(const Args& args);
int RunDeltaStats(const Args& args);

}  // namespace duskmere::tools
