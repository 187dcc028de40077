// duskmere publish: makes the tree an update server hands out from a client folder.
#include <iostream>

#include "core/IniFile.h"
#include "tools/Commands.h"
#include "publish/Publish.h"

namespace duskmere::tools {

int RunPublish(const Args& args) {
  PublishOptions options;
  std::vector<std::string> folders;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size()) throw UsageError{word + " needs a value"};
      return args[++i];
    };
    if (word == "--startup") {
      options.StartupPatterns.push_back(value());
    } else if (word == "--launcher") {
      options.LauncherFile = value();
    } else if (word == "--server") {
      options.Server = value();
      if (options.Server.empty()) throw UsageError{"--server needs an address"};
    } else if (word == "--sign") {
      options.SigningKey = value();
    } else if (word == "--modify-host") {
      options.ModifyHost = true;
    } else if (word == "--threads") {
      const std::int32_t n = ParseProfileInteger(value(), -1);
      if (n < 1 || ParseProfileInteger(args[i], -2) != n) {
        throw UsageError{"--threads needs a whole number of 1 or more"};
      }
      options.Threads = static_cast<unsigned>(n);
    } else if (word.size() > 1 && word[0] == '-') {
      throw UsageError{"unknown option \"" + word + "\""};
    } else {
      folders.push_back(word);
    }
  }
  if (folders.size() != 2) throw UsageError{"give CLIENT_DIR and OUT_DIR"};
  options.ClientDir = folders[0];
  options.OutDir = folders[1];
  const PublishResult r = Publish(options);
  std::cout << "Published " << r.Records << " files to " << options.OutDir << "/updates.lst: "
            << r.Packed << " packed, " << r.Kept << " unchanged, " << r.Removed << " removed";
  if (!options.SigningKey.empty()) std::cout << ", " << r.Signed << " signed";
  std::cout << "\n";
  return 0;
}

}  // namespace duskmere::tools
