// The server side of the update list: turns a client folder into the tree an
// update server hands out (updates.lst and one archive per file), re-packing on a
// later run only what changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace duskmere {

struct PublishOptions {
  std::string ClientDir;                     // the client folder (native path)
  std::string OutDir;                        // the tree to write; made when missing
  std::vector<std::string> StartupPatterns;  // files matching one go to group "c"
  std::string LauncherFile;                  // the launcher's executable; "" for none
  std::string Server;                        // misc Server; "" leaves the key out
  bool ModifyHost = false;                   // misc ModifyHost 1 (else 0)
  unsigned Threads = 0;                      // archives packed at once; 0: one a core
  std::string SigningKey;                    // secret key file; "" signs nothing
  bool Chunks = true;                        // chunk indexes for large files
  std::uint64_t ChunkThreshold = 1024 * 1024;  // files of this size or more get one
  int ChunkLevel = 6;                        // zstd level of new chunk objects
};

struct PublishResult {
  std::size_t Records = 0;  // client file records in the list
  std::size_t Packed = 0;   // archives written, the launcher's included
  std::size_t Kept = 0;     // archives whose content had not changed
  std::size_t Removed = 0;  // archives of files that are no longer published
  std::size_t Signed = 0;   // signatures written
  std::size_t Indexed = 0;  // files with a chunk index
  std::size_t IndexesWritten = 0;   // of those, indexes made anew
  std::size_t NewChunkObjects = 0;  // objects added to the chunk store
  std::uint64_t NewChunkBytes = 0;  // their stored bytes
};

// Files at or above this size are refused: an archive must stay below 2 GiB for
// the launcher's reader, and Deflate may add up to about 0.03% to content that
// does not compress.
inline constexpr std::uint64_t kMaxPublishedSize = (std::uint64_t{1} << 31) - (1u << 20);

// Writes OutDir/updates.lst and OutDir/<path>.zip for every client file (and
// OutDir/<launcher name>.zip). A file whose CRC text equals the previous list's
// record and whose archive exists keeps its archive untouched. Archives are in
// place before the list is replaced; archives of files gone from the list are
// removed after. With SigningKey every archive gets "<archive>.minisig" beside it,
// written anew when the archive was re-packed or its signature is missing or by
// another key; without one, a re-packed archive's old signature is removed. Raises
// Error for a name the list cannot carry, a link leading out of ClientDir,
// overlapping folders, a file too large, an unusable key, or a file system error.
PublishResult Publish(const PublishOptions& options);

// 'c' when one of patterns matches relative (fnmatch without flags, so "*" also
// crosses "/"), else 'n'.
char GroupOf(std::string_view relative, const std::vector<std::string>& patterns);

}  // namespace duskmere
