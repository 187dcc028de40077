/*
 * Converts a file's chunk index to bytes and back, derives paths and offsets from it, and reads
 * and writes the list entries that announce it. The writer checks nothing, while the parser
 * refuses an index at the first rule it breaks. Both go through the fields in the same order, so a
 * change to the layout must be made in both and in the size constants. Parsing moves from the
 * header to entries, objects and parts, because each stage relies on limits set by the one before.
 */
#include "update/chunks/ChunkIndex.h"

#include <cstring>

#include "core/IniFile.h"
#include "platform/Error.h"
#include "update/list/UpdateList.h"
#include "update/list/UpdateRecord.h"

namespace duskmere {

namespace {

constexpr char kMagic[4] = {'D', 'M', 'C', 'X'};
constexpr std::size_t kMaxPath = 2047;
// The fixed fields up to and including the path length, 46 bytes in all; the path itself is added
// separately.
constexpr std::size_t kHeaderSize = 4 + 4 + 3 * 4 + 8 + 4 + 3 * 4 + 2;
constexpr std::size_t kEntrySize = 32 + 4 + 4;
constexpr std::size_t kObjectSize = 32 + 4 + 4;
constexpr std::size_t kPartSize = 4 * 4;

void Put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

void Put64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

void PutId(std::string& out, const ChunkId& id) {
  out.append(reinterpret_cast<const char*>(id.data()), id.size());
}

[[noreturn]] void Damaged() {
  throw Error(kDamagedIndexMessage);
}

void Require(bool holds) {
  if (!holds) Damaged();
}

// Reads fixed-size fields from the front of the bytes; running past the end is
// damage, never a read outside them.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  // Reads an unsigned number of width bytes, at most 8, lowest byte first: the bytes 2C 01 give
  // 0x012C, or 300.
  std::uint64_t Number(int width) {
    // pos_ never passes the end, so the subtraction cannot wrap. Comparing pos_ + width with the
    // size instead could overflow for large lengths in Take.
    Require(bytes_.size() - pos_ >= static_cast<std::size_t>(width));
    std::uint64_t v = 0;
    for (int i = 0; i < width; ++i) {
      v |= std::uint64_t{static_cast<unsigned char>(bytes_[pos_ + i])} << (8 * i);
    }
    pos_ += static_cast<std::size_t>(width);
    return v;
  }
  std::uint32_t U32() { return static_cast<std::uint32_t>(Number(4)); }

  std::string_view Take(std::size_t n) {
    Require(bytes_.size() - pos_ >= n);
    // A view into the caller's bytes, not a copy; it is valid only as long as they are.
    const std::string_view piece = bytes_.substr(pos_, n);
    pos_ += n;
    return piece;
  }

  ChunkId Id() {
    ChunkId id{};
    std::memcpy(id.data(), Take(id.size()).data(), id.size());
    return id;
  }

  std::size_t Left() const { return bytes_.size() - pos_; }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

bool StoredSizeFits(std::uint32_t stored, std::uint32_t size) {
  return stored >= 1 && stored <= size;
}

}  // namespace

std::string SerializeChunkIndex(const ChunkIndex& index) {
  std::string out;
  out.reserve(kHeaderSize + index.Path.size() + index.Entries.size() * kEntrySize +
              index.Objects.size() * kObjectSize + index.Parts.size() * kPartSize);
  out.append(kMagic, sizeof kMagic);
  Put32(out, kChunkIndexVersion);
  Put32(out, index.Params.Min);
  Put32(out, index.Params.Average);
  Put32(out, index.Params.Max);
  Put64(out, index.FileSize);
  Put32(out, index.FileCrc);
  Put32(out, static_cast<std::uint32_t>(index.Entries.size()));
  Put32(out, static_cast<std::uint32_t>(index.Objects.size()));
  Put32(out, static_cast<std::uint32_t>(index.Parts.size()));
  // The length has just two bytes, lowest first, which is enough for the 2047 bytes the parser
  // allows.
  out += static_cast<char>(index.Path.size() & 0xFF);
  out += static_cast<char>(index.Path.size() >> 8);
  out += index.Path;
  for (const ChunkEntry& e : index.Entries) {
    PutId(out, e.Id);
    Put32(out, e.Size);
    Put32(out, e.StoredSize);
  }
  for (const ChunkObject& o : index.Objects) {
    PutId(out, o.Id);
    Put32(out, o.Size);
    Put32(out, o.StoredSize);
  }
  for (const ChunkPart& p : index.Parts) {
    Put32(out, p.Entry);
    Put32(out, p.Object);
    Put32(out, p.Offset);
    Put32(out, p.Length);
  }
  return out;
}

ChunkIndex ParseChunkIndex(std::string_view bytes) {
  Reader in(bytes);
  Require(in.Take(sizeof kMagic) == std::string_view(kMagic, sizeof kMagic));
  Require(in.U32() == kChunkIndexVersion);
  ChunkIndex index;
  index.Params.Min = in.U32();
  index.Params.Average = in.U32();
  index.Params.Max = in.U32();
  Require(ValidChunkParams(index.Params));
  index.FileSize = in.Number(8);
  Require(index.FileSize < kMaxIndexedFileSize);
  index.FileCrc = in.U32();
  const std::uint64_t entryCount = in.U32();
  const std::uint64_t objectCount = in.U32();
  const std::uint64_t partCount = in.U32();
  const std::size_t pathLength = static_cast<std::size_t>(in.Number(2));
  // Counts are bounded by the file size before anything is allocated for them.
  const std::uint64_t maxEntries = index.FileSize == 0 ? 0 : index.FileSize / index.Params.Min + 1;
  // An empty file has no entries, and any other file has at least one.
  Require(entryCount <= maxEntries && (index.FileSize == 0 || entryCount >= 1));
  // Each object must be used by some part, so there can be no more objects than parts.
  Require(partCount <= entryCount * kMaxPartsPerChunk && objectCount <= partCount);
  Require(pathLength >= 1 && pathLength <= kMaxPath);
  // Once this holds, the reads below cannot run out of bytes, and nothing can follow the last
  // part.
  Require(in.Left() ==
          pathLength + entryCount * kEntrySize + objectCount * kObjectSize + partCount * kPartSize);
  index.Path = std::string(in.Take(pathLength));
  // Taken as unsigned, bytes from 0x80 up pass, so names beyond ASCII are allowed.
  for (unsigned char c : index.Path) Require(c >= 0x20 && c != 0x7F);

  index.Entries.resize(entryCount);
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < entryCount; ++i) {
    ChunkEntry& e = index.Entries[i];
    e.Id = in.Id();
    e.Size = in.U32();
    e.StoredSize = in.U32();
    Require(e.Size >= 1 && e.Size <= index.Params.Max);
    // Only the last entry may be shorter than Min, since the file ends where it ends.
    Require(e.Size >= index.Params.Min || i + 1 == entryCount);
    Require(e.StoredSize == 0 || StoredSizeFits(e.StoredSize, e.Size));
    total += e.Size;
  }
  Require(total == index.FileSize);

  index.Objects.resize(objectCount);
  for (ChunkObject& o : index.Objects) {
    o.Id = in.Id();
    o.Size = in.U32();
    o.StoredSize = in.U32();
    Require(o.Size >= 1 && o.Size <= index.Params.Max && StoredSizeFits(o.StoredSize, o.Size));
  }

  index.Parts.resize(partCount);
  // Marks the objects that some part refers to, for the check after the loop.
  std::vector<bool> objectUsed(objectCount, false);
  std::size_t next = 0;  // the first entry not yet checked for its parts
  // Bytes and parts counted so far for the entry at next; both go back to zero when that entry is
  // closed.
  std::uint64_t filled = 0;
  std::uint32_t partsOfEntry = 0;
  // Walks the entries in step with the parts: every patched entry must be filled
  // exactly by its parts, which come in entry order.
  auto closeEntriesBefore = [&](std::size_t entry) {
    for (; next < entry; ++next) {
      const ChunkEntry& e = index.Entries[next];
      // An entry the parts skipped has no parts counted, so it passes only if it is stored whole.
      // If parts name entry 0 and then entry 3, closing up to 3 checks the fill of 0 and requires
      // 1 and 2 to be unpatched.
      Require(e.StoredSize != 0 || (partsOfEntry > 0 && filled == e.Size));
      filled = 0;
      partsOfEntry = 0;
    }
  };
  for (ChunkPart& p : index.Parts) {
    p.Entry = in.U32();
    p.Object = in.U32();
    p.Offset = in.U32();
    p.Length = in.U32();
    // An entry below next is already closed, so this keeps the parts in entry order. It also
    // bounds both numbers before they are used as positions.
    Require(p.Entry < entryCount && p.Entry >= next && p.Object < objectCount);
    // Afterwards next equals p.Entry, so the counts below belong to this entry alone.
    closeEntriesBefore(p.Entry);
    const ChunkEntry& e = index.Entries[p.Entry];
    const ChunkObject& o = index.Objects[p.Object];
    Require(e.StoredSize == 0 && p.Length >= 1);
    // Added in 64 bits, since two large 32-bit values could wrap to a small sum and seem to fit.
    Require(std::uint64_t{p.Offset} + p.Length <= o.Size);
    filled += p.Length;
    Require(filled <= e.Size && ++partsOfEntry <= kMaxPartsPerChunk);
    objectUsed[p.Object] = true;
  }
  // Closes the last entry that had parts and all entries after it; no later part would do so.
  closeEntriesBefore(entryCount);
  for (bool used : objectUsed) Require(used);
  return index;
}

std::vector<std::uint64_t> EntryOffsets(const ChunkIndex& index) {
  std::vector<std::uint64_t> offsets;
  offsets.reserve(index.Entries.size());
  std::uint64_t at = 0;
  for (const ChunkEntry& e : index.Entries) {
    // Stored before the size is added: sizes 5, 7 and 3 give the offsets 0, 5 and 12.
    offsets.push_back(at);
    at += e.Size;
  }
  return offsets;
}

std::string ChunkIndexNameOf(std::string_view recordPath) {
  return ReplaceAll(recordPath, "\\", "/") + kChunkIndexSuffix;
}

// BlockMapPath cuts kChunkFolder off the front of this result, so the path must go on beginning
// with it.
std::string ChunkObjectPath(const ChunkId& id) {
  const std::string name = ChunkIdText(id);
  std::string path = kChunkFolder;
  path += '/';
  path.append(name, 0, 2);
  path += '/';
  path += name;
  return path;
}

std::string ChunkAnnouncementValue(std::string_view listPath, const ChunkAnnouncement& a) {
  // The same record form that ReadChunkAnnouncements parses. ContentName is not part of the value.
  return FormatUpdateRecord({std::string(listPath), a.CrcText, std::to_string(a.IndexSize)},
                            RecordForm::Launcher);
}

std::map<std::string, ChunkAnnouncement> ReadChunkAnnouncements(const std::string& listPath) {
  std::map<std::string, ChunkAnnouncement> result;
  const IniSection section = IniFile(listPath).ReadSection(kChunkSection);
  // Only the keys C1 .. C(ccount-1) that the section holds are looked at.
  for (const NumberedValue& held : NumberedValues(section, 'C', section.ReadInteger("ccount", 0))) {
    const auto record = TryParseUpdateRecord(held.Value, RecordForm::Launcher);
    if (!record) continue;
    try {
      const auto size = static_cast<std::uint64_t>(ParseRecordSize(record->Size));
      // If two keys name the same path, emplace keeps the first. ContentName stays empty here.
      result.emplace(record->Path, ChunkAnnouncement{record->CrcText, size});
    } catch (const Error&) {
      // Not a size: the file is fetched by its archive.
    }
  }
  return result;
}

}  // namespace duskmere
