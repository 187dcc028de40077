// duskmere publish: makes the tree an update server hands out from a client folder.
#include <iostream>

#include "core/IniFile.h"
#include "core/Launcher.h"
#include "publish/Publish.h"
#include "tools/Commands.h"
#include "update/trust/TrustedComment.h"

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
    } else if (word == "--mirror") {
      const std::vector<std::string> mirror = SplitMirrorList(value());
      if (mirror.size() != 1 || mirror.front() != args[i])
        throw UsageError{"--mirror needs one http:// or https:// address"};
      options.Mirrors.push_back(mirror.front());
    } else if (word == "--threads") {
      const std::int32_t n = ParseProfileInteger(value(), -1);
      if (n < 1 || ParseProfileInteger(args[i], -2) != n) {
        throw UsageError{"--threads needs a whole number of 1 or more"};
      }
      options.Threads = static_cast<unsigned>(n);
    } else if (word == "--chunk-threshold") {
      const std::string& text = value();
      std::uint64_t bytes = 0;
      bool ok = !text.empty() && text.size() <= 12;
      for (char ch : text) {
        ok = ok && ch >= '0' && ch <= '9';
        bytes = bytes * 10 + static_cast<std::uint64_t>(ch - '0');
      }
      if (!ok) throw UsageError{"--chunk-threshold needs a whole number of bytes"};
      options.ChunkThreshold = bytes;
    } else if (word == "--chunk-level") {
      const std::int32_t n = ParseProfileInteger(value(), -1);
      if (n < 1 || n > 19 || ParseProfileInteger(args[i], -2) != n) {
        throw UsageError{"--chunk-level needs a whole number from 1 to 19"};
      }
      options.ChunkLevel = n;
    } else if (word == "--max-list-mib") {
      const std::int32_t n = ParseProfileInteger(value(), -1);
      if (n < 1 || n > kMaxListMiB || ParseProfileInteger(args[i], -2) != n) {
        throw UsageError{"--max-list-mib needs a whole number from 1 to " +
                         std::to_string(kMaxListMiB)};
      }
      options.MaxListMiB = n;
    } else if (word == "--no-chunks") {
      options.Chunks = false;
    } else if (word == "--content-names") {
      options.ContentNames = true;
    } else if (word == "--valid-days") {
      const std::int32_t n = ParseProfileInteger(value(), -1);
      if (n < 1 || n > static_cast<std::int32_t>(kMaxValidDays) ||
          ParseProfileInteger(args[i], -2) != n) {
        throw UsageError{"--valid-days needs a whole number from 1 to " +
                         std::to_string(kMaxValidDays)};
      }
      options.ValidDays = static_cast<unsigned>(n);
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
  for (const std::string& name : r.LeftOut) {
    std::cout << "Left out " << name << ": the launcher never lets an update replace it\n";
  }
  std::cout << "Published " << r.Records << " files to " << options.OutDir
            << "/updates.lst: " << r.Packed << " packed, " << r.Kept << " unchanged, " << r.Removed
            << " removed";
  if (!options.SigningKey.empty()) std::cout << ", " << r.Signed << " signed";
  if (r.Indexed > 0) {
    std::cout << "; " << r.Indexed << " chunk indexes (" << r.IndexesWritten << " written), "
              << r.NewChunkObjects << " new chunk objects of " << r.NewChunkBytes << " bytes";
  }
  if (options.ContentNames) {
    std::cout << "; " << r.ContentNamed << " content names (" << r.ContentPlaced << " placed)";
  }
  std::cout << "\n";
  if (!options.SigningKey.empty()) {
    std::cout << "Signed the list as serial " << r.Serial << ", valid until "
              << UtcTimeText(r.Expires) << "\n";
  }
  return 0;
}

}  // namespace duskmere::tools
