// The chunk index of one published file: the file's chunks in order, each named by
// its hash, and where the store holds their bytes. A chunk is either an object of
// the store under its own name (possibly zstd-compressed), or patched: made of
// parts, each a slice of some object (typically the bytes an edit left in place,
// taken from a chunk of the previous release, and a small object holding only the
// new bytes). Every chunk is verified by its own hash however it was assembled.
//
// The format is binary, little-endian, version 1:
//   "DMCX", u32 version, u32 Min, u32 Average, u32 Max, u64 file size, u32 file CRC,
//   u32 entry count, u32 object count, u32 part count, u16 path length, path,
//   entries  (id[32], u32 size, u32 stored size; stored size 0: patched),
//   objects  (id[32], u32 size, u32 stored size),
//   parts    (u32 entry, u32 object, u32 offset, u32 length), by entry, in order.
// It comes from the server, which is not trusted: ParseChunkIndex takes only an
// index whose every count and size is bounded and consistent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "update/chunks/Chunker.h"

namespace duskmere {

inline constexpr std::uint32_t kChunkIndexVersion = 1;
// The index of a client file lies beside its archive: the record's path (with "/")
// followed by this.
inline constexpr const char* kChunkIndexSuffix = ".cidx";
// Chunk objects lie under this folder of the tree, as "chunks/ab/abcd...".
inline constexpr const char* kChunkFolder = "chunks";
// The section of updates.lst that names the files with an index. Launchers that
// know no chunks never read it.
inline constexpr const char* kChunkSection = "chunks";
// Files at or above this size are never indexed (nor published).
inline constexpr std::uint64_t kMaxIndexedFileSize = std::uint64_t{1} << 31;
// A patched chunk is made of at most this many parts.
inline constexpr std::uint32_t kMaxPartsPerChunk = 8;
// The reason a damaged or malformed index gives.
inline constexpr const char* kDamagedIndexMessage = "chunk index damaged";

// An object of the store: Size bytes of content, StoredSize bytes on the server
// (equal: stored as it is; smaller: one zstd frame).
struct ChunkObject {
  ChunkId Id{};
  std::uint32_t Size = 0;
  std::uint32_t StoredSize = 0;
};

// One chunk of the file. StoredSize > 0: the object of name Id holds it.
// StoredSize 0: it is patched, assembled from its parts.
struct ChunkEntry {
  ChunkId Id{};
  std::uint32_t Size = 0;
  std::uint32_t StoredSize = 0;
};

// Length bytes from Offset of object Objects[Object], for entry Entries[Entry].
struct ChunkPart {
  std::uint32_t Entry = 0;
  std::uint32_t Object = 0;
  std::uint32_t Offset = 0;
  std::uint32_t Length = 0;
};

struct ChunkIndex {
  ChunkParams Params;
  std::uint64_t FileSize = 0;
  std::uint32_t FileCrc = 0;
  std::string Path;  // the record's path, "\" between folders
  std::vector<ChunkEntry> Entries;
  std::vector<ChunkObject> Objects;  // the objects the parts take bytes from
  std::vector<ChunkPart> Parts;
};

// The index's bytes. Precondition: the index is one ParseChunkIndex would take.
std::string SerializeChunkIndex(const ChunkIndex& index);

// The index in bytes, checked whole: magic and version, usable chunk parameters,
// a file size below kMaxIndexedFileSize, a path of 1 to 2047 bytes without
// control characters, at most FileSize / Min + 1 entries whose sizes respect the
// parameters and add up to FileSize, stored sizes between 1 and the size, parts
// that lie inside their objects and add up to their patched entry, no part for an
// unpatched entry, no unused object, and exactly as many bytes as all that takes.
// Raises Error kDamagedIndexMessage for anything else.
ChunkIndex ParseChunkIndex(std::string_view bytes);

// Where each entry begins in the file: the sums of the sizes before it.
std::vector<std::uint64_t> EntryOffsets(const ChunkIndex& index);

// The index's name under the tree's root for a record's path: the path with "/"
// between folders, then kChunkIndexSuffix.
std::string ChunkIndexNameOf(std::string_view recordPath);

// The path of an object under the tree's root: "chunks/ab/abcdef..." (64 digits).
std::string ChunkObjectPath(const ChunkId& id);

// What the chunks section says of one file: the CRC text of the content its index
// describes, and the index's size in bytes.
struct ChunkAnnouncement {
  std::string CrcText;
  std::uint64_t IndexSize = 0;
  // The index's content name from the list's content section (as the pass reads it),
  // asked for before its usual name; empty when none.
  std::string ContentName{};
};

// The value of one key of the chunks section: "path|CRC|index size", a record of
// the launcher's form.
std::string ChunkAnnouncementValue(std::string_view listPath, const ChunkAnnouncement& a);

// The chunks section of the list at listPath, by the record path it names: keys
// C1 .. C(ccount-1), as the files section counts its records. Values that do not
// split into path, CRC and a whole size are passed over. Never raises.
std::map<std::string, ChunkAnnouncement> ReadChunkAnnouncements(const std::string& listPath);

}  // namespace duskmere
