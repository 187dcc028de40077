// The engine's basic commands: crc, ini, split, queue.
#include <iostream>

#include "core/IniFile.h"
#include "core/Launcher.h"
#include "platform/Console.h"
#include "platform/Platform.h"
#include "tools/Commands.h"
#include "update/list/Crc.h"
#include "update/list/UpdateList.h"

namespace duskmere::tools {

int RunCrc(const Args& args) {
  if (args.empty()) throw UsageError{"no file given"};
  for (const std::string& file : args) {
    std::cout << CrcText(FileCrc(file)) << "  " << file << "\n";
  }
  return 0;
}

int RunIni(const Args& args) {
  if (args.empty()) throw UsageError{"no action given"};
  const std::string& action = args[0];
  if (action == "get" && (args.size() == 4 || args.size() == 5)) {
    IniFile ini(args[1]);
    std::cout << ini.ReadString(args[2], args[3], args.size() == 5 ? args[4] : "") << "\n";
    return 0;
  }
  if (action == "int" && args.size() == 5) {
    const std::int32_t def = ParseProfileInteger(args[4], 0);
    if (ParseProfileInteger(args[4], 1) != def) throw UsageError{"DEFAULT must be a number"};
    IniFile ini(args[1]);
    std::cout << ini.ReadInteger(args[2], args[3], def) << "\n";
    return 0;
  }
  if (action == "set" && args.size() == 5) {
    IniFile(args[1]).WriteString(args[2], args[3], args[4]);
    return 0;
  }
  if (action == "delete" && args.size() == 4) {
    IniFile(args[1]).DeleteKey(args[2], args[3]);
    return 0;
  }
  throw UsageError{"wrong form of \"ini " + action + "\""};
}

int RunSplit(const Args& args) {
  if (args.size() != 1) throw UsageError{"give exactly one record"};
  for (const std::string& field : SplitRecord(args[0], "|")) std::cout << field << "\n";
  return 0;
}

int RunQueue(const Args& args) {
  if (args.empty() || args.size() > 2) throw UsageError{"give MODE and at most one DIR"};
  const std::int32_t mode = ParseProfileInteger(args[0], -1);
  if (mode < 0 || ParseProfileInteger(args[0], -2) != mode)
    throw UsageError{"MODE must be a number"};
  Launcher launcher;
  launcher.BaseDir = BaseDirOf(args.size() == 2 ? args[1] : platform::CurrentDirectory());
  QueueRecords(launcher, mode);
  for (const std::string& record : launcher.PendingList)
    std::cout << platform::ConsoleText(record) << "\n";
  return 0;
}

}  // namespace duskmere::tools
