// The server side of the update list: turns a client folder into the tree an
// update server hands out (updates.lst and one archive per file), re-packing on a
// later run only what changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/Launcher.h"

namespace duskmere {

struct PublishOptions {
  std::string ClientDir;                     // the client folder (native path)
  std::string OutDir;                        // the tree to write; made when missing
  std::vector<std::string> StartupPatterns;  // files matching one go to group "c"
  std::string LauncherFile;                  // the launcher's executable; "" for none
  std::string Server;                        // misc Server; "" leaves the key out
  bool ModifyHost = false;                   // misc ModifyHost 1 (else 0)
  std::vector<std::string> Mirrors;          // the list's mirrors section; none: no section
  unsigned Threads = 0;                      // archives packed at once; 0: one a core
  std::string SigningKey;                    // secret key file; "" signs nothing
  bool Chunks = true;                        // chunk indexes for large files
  // Each archive and chunk index also under its content name, announced in the
  // list's content section (update/list/ContentNames).
  bool ContentNames = false;
  std::uint64_t ChunkThreshold = 1024 * 1024;  // files of this size or more get one
  int ChunkLevel = 6;                          // zstd level of new chunk objects
  unsigned ValidDays = 30;                     // a signed list expires this many days on
  std::int64_t Now = 0;                        // seconds since 1970 UTC; 0: the clock's
  // The most MiB of a list the launchers take (their MaxListMiB): a longer list
  // is refused and the previous one stays in force.
  std::int32_t MaxListMiB = kDefaultMaxListMiB;
};

struct PublishResult {
  std::size_t Records = 0;           // client file records in the list
  std::size_t Packed = 0;            // archives written, the launcher's included
  std::size_t Kept = 0;              // archives whose content had not changed
  std::size_t Removed = 0;           // archives of files that are no longer published
  std::size_t Signed = 0;            // archive and chunk index signatures written
  std::size_t Indexed = 0;           // files with a chunk index
  std::size_t IndexesWritten = 0;    // of those, indexes made anew
  std::size_t NewChunkObjects = 0;   // objects added to the chunk store
  std::uint64_t NewChunkBytes = 0;   // their stored bytes
  std::size_t ContentNamed = 0;      // archives and indexes announced by content name
  std::size_t ContentPlaced = 0;     // of those, placed anew under their name
  std::uint64_t Serial = 0;          // the signed list's release serial; 0 when unsigned
  std::int64_t Expires = 0;          // and its expiry, in seconds since 1970 UTC
  std::vector<std::string> LeftOut;  // client files no update may replace (updater.ini)
};

// The longest validity a signed list may be given.
inline constexpr unsigned kMaxValidDays = 3650;

// Files at or above this size are refused: an archive must stay below 2 GiB for
// the launcher's reader, and Deflate may add up to about 0.03% to content that
// does not compress.
inline constexpr std::uint64_t kMaxPublishedSize = (std::uint64_t{1} << 31) - (1u << 20);

// The last list serial signed with a secret key lies beside it, in a file of the
// key file's name with this appended: one decimal number and a line break.
inline constexpr const char* kSerialFileSuffix = ".serial";

// The serial file of the secret key file keyPath.
std::string SerialFileOf(const std::string& keyPath);

// Writes OutDir/updates.lst and OutDir/<path>.zip for every client file (and
// OutDir/<launcher name>.zip). A file whose CRC text equals the previous list's
// record and whose archive exists keeps its archive untouched. Archives are in
// place before the list is replaced; archives of files gone from the list are
// removed after. Files at the client's root that no update may replace
// (IsProtectedTarget: updater.ini, updater.state) are left out and named in LeftOut.
// With SigningKey every archive gets "<archive>.minisig" beside it, whose trusted
// comment names its record (path, CRC text, size), written anew when the archive
// was re-packed or its signature is missing, by another key or for another record;
// a chunk index likewise, its comment naming its announcement in the chunks
// section (path, CRC text, index size); and updates.lst gets updates.lst.minisig, with serial the
// largest of the key's serial file plus one, the tree's list signature's serial plus one (when
// this key made it for the list there) and Now, kept in the serial file before the list is
// signed, expiring ValidDays after Now.
// With ContentNames each archive (the launcher's included) and chunk index is also placed, with its
// signature, under its content name (ContentNameOf, PlaceContentCopy), before the list
// names it in its content section; such copies are never removed by a publish.
// Without a key, a re-packed archive's old signature and the list's are removed. Raises Error for a
// name the list cannot carry, a link leading out of ClientDir, overlapping folders, a file too
// large, an unusable key, a damaged serial file or one at 2^63 - 1, ValidDays outside 1 to
// kMaxValidDays, or a file system error.
PublishResult Publish(const PublishOptions& options);

// 'c' when one of patterns matches relative (fnmatch without flags, so "*" also
// crosses "/"), else 'n'.
char GroupOf(std::string_view relative, const std::vector<std::string>& patterns);

}  // namespace duskmere
