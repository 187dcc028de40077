// duskmere prune-chunks and delta-stats: the operator's tools for chunk stores.
#include <iostream>

#include "publish/ChunkStore.h"
#include "publish/DeltaStats.h"
#include "tools/Commands.h"

namespace duskmere::tools {

namespace {

std::string Percent(std::uint64_t part, std::uint64_t whole) {
  if (whole == 0) return "0%";
  const double p = 100.0 * static_cast<double>(part) / static_cast<double>(whole);
  char text[32];
  std::snprintf(text, sizeof text, "%.2f%%", p);
  return text;
}

}  // namespace

int RunPruneChunks(const Args& args) {
  bool dryRun = false;
  std::vector<std::string> folders;
  for (const std::string& word : args) {
    if (word == "--dry-run") {
      dryRun = true;
    } else if (word.size() > 1 && word[0] == '-') {
      throw UsageError{"unknown option \"" + word + "\""};
    } else {
      folders.push_back(word);
    }
  }
  if (folders.size() != 1) throw UsageError{"give OUT_DIR"};
  const PruneResult r = PruneChunks(folders[0], dryRun);
  std::cout << (dryRun ? "Would remove " : "Removed ") << r.Removed << " chunk objects ("
            << r.RemovedBytes << " bytes) from " << folders[0] << "/chunks; " << r.Kept
            << " in use";
  if (r.ContentRemoved > 0) {
    std::cout << "; " << r.ContentRemoved << " content names (" << r.ContentRemovedBytes
              << " bytes) from " << folders[0] << "/content";
  }
  std::cout << "\n";
  return 0;
}

int RunDeltaStats(const Args& args) {
  if (args.size() != 2) throw UsageError{"give OLD and NEW"};
  const DeltaStats s = CompareReleases(args[0], args[1], kChunkLevel);
  std::cout << "old:        " << s.OldChunks << " chunks, " << s.OldBytes << " bytes\n"
            << "new:        " << s.NewChunks << " chunks, " << s.NewBytes << " bytes\n"
            << "unchanged:  " << s.SameChunks << " chunks, " << s.SameBytes << " bytes\n"
            << "patched:    " << s.PatchedChunks << " chunks\n"
            << "to fetch:   " << s.NewObjects << " objects, " << s.NewObjectBytes << " bytes, "
            << s.NewStoredBytes << " stored\n"
            << "index:      " << s.IndexBytes << " bytes\n"
            << "transfer:   " << s.TransferBytes() << " bytes ("
            << Percent(s.TransferBytes(), s.NewBytes) << " of NEW)\n";
  return 0;
}

}  // namespace duskmere::tools
