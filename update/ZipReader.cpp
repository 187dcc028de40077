#include "update/ZipReader.h"

#include <bzlib.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <new>
#include <optional>

#include "platform/Error.h"
#include "platform/Platform.h"

namespace duskmere {

namespace {

constexpr std::uint32_t kLocalSignature = 0x04034B50;
constexpr std::uint32_t kEndSignature = 0x06054B50;
constexpr std::size_t kEndRecordSize = 22;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kLocalSize = 30;
constexpr std::size_t kStoredBlock = 61440;
// The largest entry, compressed or not, that the reader holds in memory.
constexpr std::uint64_t kMaxEntrySize = 0x7FFFFFFF;
// No Deflate stream gives more than about 1032 bytes for each byte of input: the
// first output buffer is sized by that instead of by the archive's claim.
constexpr std::uint64_t kDeflateMaxRatio = 1032;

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

Error TooLarge(const TZipReaderEntry& entry) {
  return Error("Cannot process this file: " + entry.Central.FileName + " (too large)");
}

// Writes every byte; a failed write (a full disk) raises "Stream write error".
void WriteAll(platform::WritableFile& out, const char* data, std::size_t length) {
  if (out.TryWrite(data, length) != 0) throw Error("Stream write error");
}

// The decompressed content, grown as the decompressor fills it, never past Limit.
// Memory follows what the data really gives, not what the archive claims.
class OutputBuffer {
 public:
  OutputBuffer(std::uint64_t limit, std::uint64_t firstSize) : limit_(limit) {
    Grow(std::max<std::uint64_t>(1, std::min(limit, firstSize)));
  }
  ~OutputBuffer() { std::free(data_); }
  OutputBuffer(const OutputBuffer&) = delete;
  OutputBuffer& operator=(const OutputBuffer&) = delete;

  // Doubles the room up to Limit; raises std::bad_alloc when memory runs out.
  void Grow(std::uint64_t atLeast = 0) {
    const std::uint64_t size = std::min(limit_, std::max({atLeast, capacity_ * 2, std::uint64_t{65536}}));
    void* p = std::realloc(data_, static_cast<std::size_t>(std::max<std::uint64_t>(size, 1)));
    if (p == nullptr) throw std::bad_alloc();
    data_ = static_cast<char*>(p);
    capacity_ = size;
  }
  char* Data() const { return data_; }
  std::uint64_t Capacity() const { return capacity_; }
  std::uint64_t Limit() const { return limit_; }

 private:
  std::uint64_t limit_;
  std::uint64_t capacity_ = 0;
  char* data_ = nullptr;
};

// Stored: copies exactly size bytes (the whole buffer when size is 0) in blocks;
// a block the buffer cannot fill whole raises "Stream read error".
void CopyStored(platform::WritableFile& out, const std::string& buffer, std::uint64_t size) {
  if (size == 0) size = buffer.size();
  for (std::uint64_t at = 0; at < size; at += kStoredBlock) {
    const std::uint64_t block = std::min<std::uint64_t>(kStoredBlock, size - at);
    if (buffer.size() < at + block) throw Error("Stream read error");
    WriteAll(out, buffer.data() + at, static_cast<std::size_t>(block));
  }
}

// Inflates a zlib stream until out's Limit bytes are out. True when all of them
// came out; false when the input or the stream ended first. Raises "Error" when
// zlib reports an error.
bool Inflate(const std::string& buffer, OutputBuffer& out) {
  z_stream s{};
  if (inflateInit(&s) != Z_OK) throw Error("Error");
  struct End {
    z_stream* S;
    ~End() { inflateEnd(S); }
  } end{&s};
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(buffer.data()));
  s.avail_in = static_cast<uInt>(buffer.size());
  for (;;) {
    s.next_out = reinterpret_cast<Bytef*>(out.Data() + s.total_out);
    s.avail_out = static_cast<uInt>(out.Capacity() - s.total_out);
    const int rc = inflate(&s, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_BUF_ERROR && rc != Z_STREAM_END) throw Error("Error");
    if (s.total_out == out.Limit()) return true;
    if (rc == Z_STREAM_END) return false;
    // A full buffer may leave output inside zlib even with the input used up.
    if (s.total_out < out.Capacity()) return false;  // the input ran out first
    out.Grow();
  }
}

// Decompresses a bzip2 stream until out's Limit bytes are out. True when all of
// them came out; false when the input ran out first. Raises "error N" with
// libbzip2's return code (-1 when the stream ends early but more bytes follow).
bool Bunzip(const std::string& buffer, OutputBuffer& out) {
  bz_stream s{};
  if (const int rc = BZ2_bzDecompressInit(&s, 0, 0); rc != BZ_OK) {
    throw Error("error " + std::to_string(rc));
  }
  struct End {
    bz_stream* S;
    ~End() { BZ2_bzDecompressEnd(S); }
  } end{&s};
  s.next_in = const_cast<char*>(buffer.data());
  s.avail_in = static_cast<unsigned>(buffer.size());
  std::uint64_t produced = 0;
  for (;;) {
    s.next_out = out.Data() + produced;
    s.avail_out = static_cast<unsigned>(out.Capacity() - produced);
    const int rc = BZ2_bzDecompress(&s);
    produced = out.Capacity() - s.avail_out;
    if (rc < 0) throw Error("error " + std::to_string(rc));
    if (produced == out.Limit()) return true;
    if (rc == BZ_STREAM_END) {
      if (s.avail_in == 0) return false;
      continue;  // the next call reports the bytes behind the stream
    }
    if (produced == out.Capacity()) {
      out.Grow();
      continue;
    }
    if (s.avail_in == 0) return false;
  }
}

}  // namespace

std::array<unsigned char, 2> ZlibHeader(std::uint16_t generalPurposeBitFlag) {
  // CMF: Deflate with a 32 KiB window. FLG: FLEVEL 2, 3, 1, 0, no dictionary, and
  // FCHECK making CMF * 256 + FLG a multiple of 31.
  static constexpr std::array<unsigned char, 4> kFlags = {0x9C, 0xDA, 0x5E, 0x01};
  return {0x78, kFlags[(generalPurposeBitFlag >> 1) & 3]};
}

TZipReader::~TZipReader() { CloseArchive(); }

void TZipReader::OpenArchive(const std::string& path) {
  CloseArchive();
  const std::optional<platform::FileStatus> status = platform::StatusOf(path);
  if (!status) throw Error("File \"" + platform::NativePath(path) + "\" not found!");
  const bool readOnly = status->ReadOnly();
  const platform::FileAccess access =
      readOnly ? platform::FileAccess::Read : platform::FileAccess::ReadWrite;
  if (const int error = file_.TryOpen(path, access); error != 0) {
    throw Error("Cannot open file \"" + platform::AbsolutePath(path) + "\". " +
                platform::SystemErrorText(error));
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

std::string TZipReader::ReadEntryData(const TZipReaderEntry& entry) {
  const TCentralDirectoryFile& c = entry.Central;
  std::string buffer;
  if (c.CompressionMethod == 8) {
    const auto header = ZlibHeader(c.GeneralPurposeBitFlag);
    buffer.assign(header.begin(), header.end());
  }
  std::array<unsigned char, kLocalSize> local{};
  const std::uint64_t at = c.RelativeOffsetOfLocalHeader;
  if (ReadAt(at, local.data(), 4) < 4 || Get32(local.data()) != kLocalSignature) return {};
  ReadAt(at, local.data(), local.size());
  const std::uint64_t start = at + kLocalSize + Get16(&local[26]) + Get16(&local[28]);
  // Only what the file really holds is read, whatever the size field says.
  const std::uint64_t length = std::min<std::uint64_t>(c.CompressedSize, fileSize_ - std::min(start, fileSize_));
  if (length > kMaxEntrySize) throw TooLarge(entry);
  const std::size_t head = buffer.size();
  try {
    buffer.resize(head + static_cast<std::size_t>(length));
  } catch (const std::bad_alloc&) {
    throw TooLarge(entry);
  }
  buffer.resize(head + ReadAt(start, buffer.data() + head, static_cast<std::size_t>(length)));
  return buffer;
}

void TZipReader::ExtractEntry(int index, const std::string& target) {
  if (index < 0 || static_cast<std::size_t>(index) >= entries_.size()) {
    throw Error("List index out of bounds (" + std::to_string(index) + ")");
  }
  const TZipReaderEntry& entry = *entries_[static_cast<std::size_t>(index)];
  const TCentralDirectoryFile& c = entry.Central;
  if (entry.Directory) {
    platform::CreateDirectories(target);
    return;
  }
  platform::WritableFile out;
  if (const int error = out.TryCreate(target); error != 0) {
    throw Error("Cannot create file \"" + platform::AbsolutePath(target) + "\". " +
                platform::SystemErrorText(error));
  }
  const std::uint16_t method = c.CompressionMethod;
  if ((method != 0 && method != 8 && method != 12) || entry.Encrypted) {
    throw Error("Cannot process this file: " + c.FileName + " ");
  }
  const std::uint64_t size = c.UncompressedSize;
  if (size > kMaxEntrySize) throw TooLarge(entry);
  const std::string data = ReadEntryData(entry);
  if (!data.empty()) {
    if (method == 0) {
      CopyStored(out, data, size);
    } else {
      bool complete = false;
      try {
        // Deflate cannot outgrow its input by more than its best ratio; bzip2 can,
        // and its buffer grows as the data really decompresses.
        OutputBuffer content(size, data.size() * kDeflateMaxRatio + 65536);
        complete = method == 8 ? Inflate(data, content) : Bunzip(data, content);
        if (complete) WriteAll(out, content.Data(), static_cast<std::size_t>(size));
      } catch (const std::bad_alloc&) {
        throw TooLarge(entry);
      }
    }
  }
  if (out.TryClose() != 0) throw Error("Stream write error");
}

}  // namespace duskmere
