#include "update/zip/ZipReader.h"

#include <bzlib.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/Error.h"
#include "platform/Platform.h"
#include "update/list/Crc.h"

namespace duskmere {

// The target as the decompressor fills it, block by block: what it holds and the
// CRC-32 of that, computed on the way, so the content is never read back.
class EntryOutput {
 public:
  // The file's TryWrite and TryEmpty (a WritableFile or an AtomicFile).
  template <typename File>
  explicit EntryOutput(File& file)
      : write_(
            [&file](const char* data, std::size_t length) { return file.TryWrite(data, length); }),
        empty_([&file] { return file.TryEmpty(); }) {}
  // Raises "Stream write error", the system's reason as its cause, when the system
  // reports a failed write (a full disk).
  void Write(const char* data, std::size_t length) {
    if (const int e = write_(data, length); e != 0) {
      writeFailed_ = true;
      throw Error("Stream write error",
                  Error::Cause{"unpacking", "", e, platform::SystemErrorText(e)});
    }
    crc_ = CrcUpdate(crc_, data, length);
    size_ += length;
  }
  // Leaves the target empty again (a Deflate or bzip2 entry that failed or came
  // out short); what cannot be emptied (a device) is left as it is.
  void Empty() noexcept {
    empty_();
    crc_ = 0xFFFFFFFFu;
    size_ = 0;
  }
  ExtractedEntry Result() const { return ExtractedEntry{false, size_, crc_ ^ 0xFFFFFFFFu}; }
  bool WriteFailed() const { return writeFailed_; }

 private:
  std::function<int(const char*, std::size_t)> write_;
  std::function<int()> empty_;
  bool writeFailed_ = false;
  std::uint32_t crc_ = 0xFFFFFFFFu;
  std::uint64_t size_ = 0;
};

namespace {

constexpr std::uint32_t kLocalSignature = 0x04034B50;
constexpr std::uint32_t kEndSignature = 0x06054B50;
constexpr std::size_t kEndRecordSize = 22;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kLocalSize = 30;
constexpr std::size_t kStoredBlock = 61440;
// An entry is read and written in blocks of these sizes: no entry is ever held
// whole in memory, whatever its headers claim.
constexpr std::size_t kInputBlock = 256 * 1024;
constexpr std::size_t kOutputBlock = 256 * 1024;

std::uint16_t Get16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t Get32(const unsigned char* p) {
  return static_cast<std::uint32_t>(Get16(p)) | (static_cast<std::uint32_t>(Get16(p + 2)) << 16);
}

// The MS-DOS date and time as a calendar moment; false when no such moment exists.
bool DosDateTime(std::uint16_t date, std::uint16_t time, std::tm& out) {
  const int year = 1980 + (date >> 9);
  const int month = (date >> 5) & 0x0F;
  const int day = date & 0x1F;
  const int hour = time >> 11;
  const int minute = (time >> 5) & 0x3F;
  const int second = (time & 0x1F) * 2;
  if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59) return false;
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int lastDay = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day < 1 || day > lastDay) return false;
  out = std::tm{};
  out.tm_year = year - 1900;
  out.tm_mon = month - 1;
  out.tm_mday = day;
  out.tm_hour = hour;
  out.tm_min = minute;
  out.tm_sec = second;
  out.tm_isdst = -1;
  return true;
}

// The bytes an entry's decompressor receives, read from the archive a block at a
// time: the lead (the zlib header of a Deflate entry), then length bytes at start.
class EntryInput {
 public:
  using ReadFn = std::function<std::size_t(std::uint64_t, void*, std::size_t)>;
  EntryInput(ReadFn read, std::string lead, std::uint64_t start, std::uint64_t length)
      : read_(std::move(read)), lead_(std::move(lead)), at_(start), left_(length) {}

  // Every byte of the entry, lead included.
  std::uint64_t Size() const { return lead_.size() + left_ + done_; }
  bool Empty() const { return lead_.empty() && left_ == 0 && done_ == 0; }
  // True once every byte has been handed out.
  bool Done() const { return lead_.empty() && left_ == 0; }

  // The next bytes, at most kInputBlock of them; empty when all have been handed
  // out. Raises "Stream read error" when the archive cannot be read.
  std::string_view Next() {
    if (!lead_.empty()) {
      block_ = std::move(lead_);
      lead_.clear();
      return block_;
    }
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left_, kInputBlock));
    block_.resize(want);
    const std::size_t got = want == 0 ? 0 : read_(at_, block_.data(), want);
    // A file that shrank while open has nothing more to give.
    left_ = got < want ? 0 : left_ - got;
    at_ += got;
    done_ += got;
    block_.resize(got);
    return block_;
  }

 private:
  ReadFn read_;
  std::string lead_;
  std::uint64_t at_;
  std::uint64_t left_;
  std::uint64_t done_ = 0;
  std::string block_;
};

// Stored: copies exactly size bytes (all the data when size is 0) in blocks of
// kStoredBlock; when the data cannot fill the next block whole, the blocks copied
// so far stay and "Stream read error" is raised.
void CopyStored(EntryInput& in, std::uint64_t size, EntryOutput& out) {
  const std::uint64_t available = in.Size();
  if (size == 0) size = available;
  const std::uint64_t whole = size <= available ? size : available / kStoredBlock * kStoredBlock;
  std::uint64_t copied = 0;
  while (copied < whole) {
    std::string_view block = in.Next();
    if (block.empty()) break;  // the file shrank while open
    block = block.substr(
        0, static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), whole - copied)));
    out.Write(block.data(), block.size());
    copied += block.size();
  }
  if (copied < size) throw Error("Stream read error");
}

// Inflates a zlib stream into out until size bytes are out, a block at a time.
// True when all of them came out; false when the input or the stream ended first.
// Raises "Error" when zlib reports an error, with zlib's words for it as its reason.
bool Inflate(EntryInput& in, std::uint64_t size, EntryOutput& out) {
  z_stream s{};
  if (const int rc = inflateInit(&s); rc != Z_OK) {
    throw Error("Error", Error::Cause{"unpacking", "", 0,
                                      rc == Z_MEM_ERROR ? "out of memory" : "zlib cannot start"});
  }
  struct End {
    z_stream* S;
    ~End() { inflateEnd(S); }
  } end{&s};
  std::vector<char> buffer(kOutputBlock);
  std::string_view block;
  std::uint64_t produced = 0;
  for (;;) {
    if (s.avail_in == 0 && !in.Done()) {
      block = in.Next();
      s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(block.data()));
      s.avail_in = static_cast<uInt>(block.size());
    }
    const auto room = static_cast<uInt>(std::min<std::uint64_t>(kOutputBlock, size - produced));
    const uInt inBefore = s.avail_in;
    s.next_out = reinterpret_cast<Bytef*>(buffer.data());
    s.avail_out = room;
    const int rc = inflate(&s, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_BUF_ERROR && rc != Z_STREAM_END) {
      const std::string reason = rc == Z_MEM_ERROR  ? "out of memory"
                                 : s.msg != nullptr ? "corrupt data: " + std::string(s.msg)
                                                    : "corrupt data";
      throw Error("Error", Error::Cause{"unpacking", "", 0, reason});
    }
    const uInt got = room - s.avail_out;
    out.Write(buffer.data(), got);
    produced += got;
    if (produced == size) return true;
    if (rc == Z_STREAM_END) return false;
    // Nothing came of this call and nothing more can: the input ran out first.
    if (got == 0 && s.avail_in == inBefore && (in.Done() || inBefore > 0)) return false;
  }
}

// Decompresses a bzip2 stream into out until size bytes are out, a block at a
// time. True when all of them came out; false when the input ran out first.
// Raises "error N" with libbzip2's return code (-1 when the stream ends early but
// more bytes follow).
bool Bunzip(EntryInput& in, std::uint64_t size, EntryOutput& out) {
  bz_stream s{};
  if (const int rc = BZ2_bzDecompressInit(&s, 0, 0); rc != BZ_OK) {
    throw Error("error " + std::to_string(rc));
  }
  struct End {
    bz_stream* S;
    ~End() { BZ2_bzDecompressEnd(S); }
  } end{&s};
  std::vector<char> buffer(kOutputBlock);
  std::string_view block;
  std::uint64_t produced = 0;
  for (;;) {
    if (s.avail_in == 0 && !in.Done()) {
      block = in.Next();
      s.next_in = const_cast<char*>(block.data());
      s.avail_in = static_cast<unsigned>(block.size());
    }
    const auto room = static_cast<unsigned>(std::min<std::uint64_t>(kOutputBlock, size - produced));
    const unsigned inBefore = s.avail_in;
    s.next_out = buffer.data();
    s.avail_out = room;
    const int rc = BZ2_bzDecompress(&s);
    if (rc < 0) throw Error("error " + std::to_string(rc));
    const unsigned got = room - s.avail_out;
    out.Write(buffer.data(), got);
    produced += got;
    if (produced == size) return true;
    // After the end of the stream, bytes behind it make the next call fail.
    if (rc == BZ_STREAM_END && s.avail_in == 0 && in.Done()) return false;
    if (rc != BZ_STREAM_END && got == 0 && s.avail_in == inBefore && (in.Done() || inBefore > 0)) {
      return false;
    }
  }
}

}  // namespace

std::array<unsigned char, 2> ZlibHeader(std::uint16_t generalPurposeBitFlag) {
  // CMF: Deflate with a 32 KiB window. FLG: FLEVEL 2, 3, 1, 0, no dictionary, and
  // FCHECK making CMF * 256 + FLG a multiple of 31.
  static constexpr std::array<unsigned char, 4> kFlags = {0x9C, 0xDA, 0x5E, 0x01};
  return {0x78, kFlags[(generalPurposeBitFlag >> 1) & 3]};
}

TZipReader::~TZipReader() {
  CloseArchive();
}

void TZipReader::OpenArchive(const std::string& path) {
  CloseArchive();
  const std::optional<platform::FileStatus> status = platform::StatusOf(path);
  if (!status) throw Error("File \"" + platform::NativePath(path) + "\" not found!");
  const bool readOnly = status->ReadOnly();
  const platform::FileAccess access =
      readOnly ? platform::FileAccess::Read : platform::FileAccess::ReadWrite;
  if (const int error = file_.TryOpen(path, access); error != 0) {
    throw platform::SystemError("Cannot open file", platform::AbsolutePath(path), error);
  }
  readOnly_ = readOnly;
  fileSize_ = file_.Status().Size;
  bool readable = false;
  try {
    readable = FindEndRecord() ? ReadCentralDirectory() : ScanLocalHeaders();
  } catch (const Error&) {
    readable = false;
  } catch (const std::bad_alloc&) {
    readable = false;
  }
  if (readable) {
    isZipFile_ = true;
  } else {
    CloseArchive();
  }
  fileName_ = path;
}

void TZipReader::CloseArchive() {
  entries_.clear();
  endRecord_.clear();
  file_.TryClose();
  fileSize_ = 0;
  isZipFile_ = false;
  readOnly_ = false;
}

std::size_t TZipReader::ReadAt(std::uint64_t offset, void* buffer, std::size_t length) const {
  if (offset >= fileSize_) return 0;
  length = static_cast<std::size_t>(std::min<std::uint64_t>(length, fileSize_ - offset));
  // Fewer bytes come only when the file shrank while open.
  std::size_t done = 0;
  if (file_.TryReadAt(offset, buffer, length, done) != 0) throw Error("Stream read error");
  return done;
}

bool TZipReader::FindEndRecord() {
  const auto size = static_cast<std::int64_t>(fileSize_);
  if (size < static_cast<std::int64_t>(kEndRecordSize)) return false;
  struct Window {
    std::int64_t High, Low;
  };
  std::vector<Window> windows = {{size - 22, size - 22 - std::min<std::int64_t>(size, 256)}};
  if (size >= 1024) windows.push_back({size - 278, size - 1302});
  if (size >= 65536) windows.push_back({size - 1046, size - 66582});
  std::vector<unsigned char> bytes;
  for (Window w : windows) {
    w.Low = std::max<std::int64_t>(w.Low, 0);
    if (w.High < w.Low) continue;
    // One read covers the window; the candidates are compared in memory.
    bytes.assign(static_cast<std::size_t>(w.High - w.Low + 4), 0);
    ReadAt(static_cast<std::uint64_t>(w.Low), bytes.data(), bytes.size());
    for (std::int64_t at = w.High; at >= w.Low;) {
      const unsigned char* p = bytes.data() + (at - w.Low);
      if (Get32(p) == kEndSignature) {
        endRecord_.assign(kEndRecordSize, '\0');
        ReadAt(static_cast<std::uint64_t>(at), endRecord_.data(), kEndRecordSize);
        return true;
      }
      // A 0x50 that starts no signature cannot be its second, third or fourth byte.
      at -= p[0] == 0x50 ? 4 : 1;
    }
  }
  return false;
}

bool TZipReader::ReadCentralDirectory() {
  const auto* end = reinterpret_cast<const unsigned char*>(endRecord_.data());
  const std::uint16_t count = Get16(end + 8);
  std::uint64_t at = Get32(end + 16);
  // Reads length bytes at the position: what the file still holds of them.
  auto readText = [&](std::size_t length) {
    std::string text(length, '\0');
    text.resize(ReadAt(at, text.data(), length));
    at += length;
    return text;
  };
  for (std::uint16_t i = 0; i < count; ++i) {
    std::array<unsigned char, kCentralSize> b{};  // bytes past the end read as zero
    ReadAt(at, b.data(), b.size());
    at += b.size();
    auto entry = std::make_unique<TZipReaderEntry>();
    TCentralDirectoryFile& c = entry->Central;
    c.CentralFileHeaderSignature = Get32(&b[0]);
    c.VersionMadeBy = Get16(&b[4]);
    c.VersionNeededToExtract = Get16(&b[6]);
    c.GeneralPurposeBitFlag = Get16(&b[8]);
    c.CompressionMethod = Get16(&b[10]);
    c.LastModFileTime = Get16(&b[12]);
    c.LastModFileDate = Get16(&b[14]);
    c.Crc32 = Get32(&b[16]);
    c.CompressedSize = Get32(&b[20]);
    c.UncompressedSize = Get32(&b[24]);
    c.FileNameLength = Get16(&b[28]);
    c.ExtraFieldLength = Get16(&b[30]);
    c.FileCommentLength = Get16(&b[32]);
    c.DiskNumberStart = Get16(&b[34]);
    c.InternalFileAttributes = Get16(&b[36]);
    c.ExternalFileAttributes = Get32(&b[38]);
    c.RelativeOffsetOfLocalHeader = Get32(&b[42]);
    c.FileName = readText(c.FileNameLength);
    c.ExtraField = readText(c.ExtraFieldLength);
    c.FileComment = readText(c.FileCommentLength);
    if (!DosDateTime(c.LastModFileDate, c.LastModFileTime, entry->ModTime)) return false;
    entry->Encrypted = (c.GeneralPurposeBitFlag & 0x01) != 0;
    entry->Directory = (c.ExternalFileAttributes & 0x10) != 0;
    entries_.push_back(std::move(entry));
  }
  return true;
}

bool TZipReader::ScanLocalHeaders() {
  std::uint64_t at = 0;
  while (fileSize_ - std::min(at, fileSize_) >= 4) {
    std::array<unsigned char, kLocalSize> b{};  // bytes past the end read as zero
    ReadAt(at, b.data(), b.size());
    if (Get32(&b[0]) != kLocalSignature) break;
    auto entry = std::make_unique<TZipReaderEntry>();
    TCentralDirectoryFile& c = entry->Central;
    c.VersionNeededToExtract = Get16(&b[4]);
    c.GeneralPurposeBitFlag = Get16(&b[6]);
    c.CompressionMethod = Get16(&b[8]);
    c.LastModFileTime = Get16(&b[10]);
    c.LastModFileDate = Get16(&b[12]);
    c.Crc32 = Get32(&b[14]);
    c.CompressedSize = Get32(&b[18]);
    c.UncompressedSize = Get32(&b[22]);
    c.FileNameLength = Get16(&b[26]);
    c.ExtraFieldLength = Get16(&b[28]);
    c.RelativeOffsetOfLocalHeader = static_cast<std::uint32_t>(at);
    std::uint64_t next = at + kLocalSize;
    c.FileName.assign(c.FileNameLength, '\0');
    c.FileName.resize(ReadAt(next, c.FileName.data(), c.FileNameLength));
    next += c.FileNameLength;
    c.ExtraField.assign(c.ExtraFieldLength, '\0');
    c.ExtraField.resize(ReadAt(next, c.ExtraField.data(), c.ExtraFieldLength));
    next += c.ExtraFieldLength;
    c.ExternalFileAttributes = !c.FileName.empty() && c.FileName.back() == '/' ? 0x10 : 0x20;
    if (!DosDateTime(c.LastModFileDate, c.LastModFileTime, entry->ModTime)) break;
    entry->Encrypted = (c.GeneralPurposeBitFlag & 0x01) != 0;
    entry->Directory = (c.ExternalFileAttributes & 0x10) != 0;
    entries_.push_back(std::move(entry));
    // Offsets are 32-bit: a scan that would pass 4 GiB ends here.
    at = next + c.CompressedSize;
    if (at > 0xFFFFFFFFu) break;
  }
  return !entries_.empty();
}

std::optional<EntryData> TZipReader::LocateEntryData(const TZipReaderEntry& entry) const {
  const TCentralDirectoryFile& c = entry.Central;
  std::array<unsigned char, kLocalSize> local{};
  const std::uint64_t at = c.RelativeOffsetOfLocalHeader;
  if (ReadAt(at, local.data(), 4) < 4 || Get32(local.data()) != kLocalSignature)
    return std::nullopt;
  ReadAt(at, local.data(), local.size());
  const std::uint64_t start = at + kLocalSize + Get16(&local[26]) + Get16(&local[28]);
  // Only what the file really holds is read, whatever the size field says.
  const std::uint64_t length =
      std::min<std::uint64_t>(c.CompressedSize, fileSize_ - std::min(start, fileSize_));
  return EntryData{start, length};
}

const TZipReaderEntry& TZipReader::EntryAt(int index) const {
  if (index < 0 || static_cast<std::size_t>(index) >= entries_.size()) {
    throw Error("List index out of bounds (" + std::to_string(index) + ")");
  }
  return *entries_[static_cast<std::size_t>(index)];
}

std::optional<unsigned> UnixPermissions(const TCentralDirectoryFile& central) {
  constexpr unsigned kMadeByUnix = 3;
  if ((central.VersionMadeBy >> 8) != kMadeByUnix) return std::nullopt;
  const unsigned mode = central.ExternalFileAttributes >> 16;
  if (mode == 0) return std::nullopt;  // an archiver that stored no mode
  return mode & 07777;
}

ExtractedEntry TZipReader::ExtractEntry(int index, const std::string& target) {
  const TZipReaderEntry& entry = EntryAt(index);
  if (entry.Directory) {
    platform::CreateDirectories(target);
    return ExtractedEntry{true, 0, 0};
  }
  platform::WritableFile file;
  if (const int error = file.TryCreate(target); error != 0) {
    throw platform::SystemError("Cannot create file", platform::AbsolutePath(target), error);
  }
  EntryOutput out(file);
  Decompress(entry, out);
  if (file.TryClose() != 0) throw Error("Stream write error");
  return out.Result();
}

ExtractedEntry TZipReader::ExtractEntry(int index, platform::WritableFile& out) {
  EntryOutput output(out);
  return ExtractInto(index, output);
}

ExtractedEntry TZipReader::ExtractEntry(int index, platform::AtomicFile& out) {
  EntryOutput output(out);
  return ExtractInto(index, output);
}

ExtractedEntry TZipReader::ExtractInto(int index, EntryOutput& output) {
  const TZipReaderEntry& entry = EntryAt(index);
  if (entry.Directory) return ExtractedEntry{true, 0, 0};
  Decompress(entry, output);
  return output.Result();
}

void TZipReader::Decompress(const TZipReaderEntry& entry, EntryOutput& out) const {
  const TCentralDirectoryFile& c = entry.Central;
  const std::uint16_t method = c.CompressionMethod;
  if ((method != 0 && method != 8 && method != 12) || entry.Encrypted) {
    throw Error("Cannot process this file: " + c.FileName + " ");
  }
  // No local header there: the entry has no data and the target stays empty.
  const std::optional<EntryData> data = LocateEntryData(entry);
  if (!data) return;
  std::string lead;
  if (method == 8) {
    const auto header = ZlibHeader(c.GeneralPurposeBitFlag);
    lead.assign(header.begin(), header.end());
  }
  EntryInput in([this](std::uint64_t offset, void* buffer,
                       std::size_t length) { return ReadAt(offset, buffer, length); },
                std::move(lead), data->Start, data->Length);
  const std::uint64_t size = c.UncompressedSize;
  if (method == 0) {
    if (!in.Empty()) CopyStored(in, size, out);
    return;
  }
  // A Deflate or bzip2 entry whose data fails or gives fewer bytes than its size
  // leaves the target empty; a failed write leaves what was written.
  bool complete = false;
  try {
    complete = method == 8 ? Inflate(in, size, out) : Bunzip(in, size, out);
  } catch (...) {
    if (!out.WriteFailed()) out.Empty();
    throw;
  }
  if (!complete) out.Empty();
}

}  // namespace duskmere
