// TZipReader: reads single-disk ZIP archives (32-bit sizes and offsets) and writes
// the content of one entry, Stored, Deflate or BZip2, to a path the caller names.
// Nothing read from an archive is trusted: offsets and sizes are checked against
// the file before use.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/File.h"

namespace duskmere {

enum class TOverwriteAction { oaSkip, oaSkipAll, oaOverwrite, oaOverwriteAll };

// The central directory file header: the 46 fixed bytes, then the three variable fields.
struct TCentralDirectoryFile {
  std::uint32_t CentralFileHeaderSignature = 0;
  std::uint16_t VersionMadeBy = 0;
  std::uint16_t VersionNeededToExtract = 0;
  std::uint16_t GeneralPurposeBitFlag = 0;
  std::uint16_t CompressionMethod = 0;
  std::uint16_t LastModFileTime = 0;
  std::uint16_t LastModFileDate = 0;
  std::uint32_t Crc32 = 0;
  std::uint32_t CompressedSize = 0;
  std::uint32_t UncompressedSize = 0;
  std::uint16_t FileNameLength = 0;
  std::uint16_t ExtraFieldLength = 0;
  std::uint16_t FileCommentLength = 0;
  std::uint16_t DiskNumberStart = 0;
  std::uint16_t InternalFileAttributes = 0;
  std::uint32_t ExternalFileAttributes = 0;
  std::uint32_t RelativeOffsetOfLocalHeader = 0;
  std::string FileName;
  std::string ExtraField;
  std::string FileComment;
};

struct TZipReaderEntry {
  TCentralDirectoryFile Central;
  bool Encrypted = false;  // bit 0 of the general purpose flag
  bool Directory = false;  // bit 4 of the external attributes
  std::tm ModTime{};       // last mod file date and time
};

using TZipReaderEntries = std::vector<std::unique_ptr<TZipReaderEntry>>;

// What ExtractEntry left at its target.
struct ExtractedEntry {
  bool Directory = false;  // a folder was made and no file written
  std::uint64_t Size = 0;  // the bytes the target holds
  std::uint32_t Crc = 0;   // their CRC-32, computed while they were written
};

// Where an entry's compressed data lies in the archive file.
struct EntryData {
  std::uint64_t Start = 0;
  std::uint64_t Length = 0;  // what the file holds of the compressed size
};

// The permission bits (07777) an entry made on a Unix system carries in the high
// half of its external attributes; nothing for an entry of another system.
std::optional<unsigned> UnixPermissions(const TCentralDirectoryFile& central);

// The two-byte zlib stream header put in front of an entry's Deflate data: 0x78,
// then the FLG byte of the Deflate option in bits 1-2 of the general purpose flag
// (normal 0x9C, maximum 0xDA, fast 0x5E, super fast 0x01).
std::array<unsigned char, 2> ZlibHeader(std::uint16_t generalPurposeBitFlag);

class EntryOutput;

class TZipReader {
 public:
  TZipReader() = default;
  ~TZipReader();
  TZipReader(const TZipReader&) = delete;
  TZipReader& operator=(const TZipReader&) = delete;

  // Closes, then opens the archive and reads its entry list. A file that is no
  // archive opens without complaint and has no entries. Raises Error
  // "File \"<path>\" not found!" or "Cannot open file \"<full path>\". <reason>".
  void OpenArchive(const std::string& path);

  // Writes entry index to target (a directory entry makes a folder), streamed in
  // blocks: no entry is held whole in memory, and the CRC-32 of what the target
  // holds comes back with it. Raises Error with the reader's messages: "List index
  // out of bounds (N)", "Cannot create file ...", "Cannot process this file: <name>
  // ", "Stream read error", "Stream write error", "Error", "error N". A Deflate or
  // bzip2 entry whose data fails or comes out short leaves the target empty; a
  // failed write leaves what was written. The archive stays open after a failure.
  ExtractedEntry ExtractEntry(int index, const std::string& target);

  // The same into a file the caller has created and closes, commits or discards
  // (the temporary file of a client file's replacement): its "Cannot create file"
  // is the caller's. A directory entry writes nothing and says so.
  ExtractedEntry ExtractEntry(int index, platform::WritableFile& out);
  ExtractedEntry ExtractEntry(int index, platform::AtomicFile& out);

  // Empties the entry list and releases the file. FileName stays.
  void CloseArchive();

  bool IsZipFile() const { return isZipFile_; }
  bool ReadOnly() const { return readOnly_; }
  const std::string& FileName() const { return fileName_; }
  const TZipReaderEntries& Entries() const { return entries_; }

  TOverwriteAction OverwriteAction = TOverwriteAction::oaOverwriteAll;
  bool ApplyAttributes = false;

 private:
  // Looks for the end record in the three windows before the end of the file;
  // true and endRecord_ filled when found.
  bool FindEndRecord();
  // Reads the central directory that the end record names; false when it is
  // unreadable (an impossible date, a read failure).
  bool ReadCentralDirectory();
  // Lists the entries by walking the local headers from offset 0; false when
  // none is found.
  bool ScanLocalHeaders();
  // The entry at index; raises "List index out of bounds (N)" when there is none.
  const TZipReaderEntry& EntryAt(int index) const;
  // Writes the entry's content to out, block by block (the methods, the
  // refusals and the empty target of a failure, as ExtractEntry says).
  void Decompress(const TZipReaderEntry& entry, EntryOutput& out) const;
  // ExtractEntry into an open output: a folder entry writes nothing.
  ExtractedEntry ExtractInto(int index, EntryOutput& output);
  // Where the entry's compressed data lies: after its local header, as much of
  // the compressed size as the file holds. Nothing when the local header is missing.
  std::optional<EntryData> LocateEntryData(const TZipReaderEntry& entry) const;
  // Reads up to length bytes at offset, never past the end of the file; returns
  // how many were read. Raises Error on a read failure.
  std::size_t ReadAt(std::uint64_t offset, void* buffer, std::size_t length) const;

  platform::RandomAccessFile file_;
  std::uint64_t fileSize_ = 0;
  bool isZipFile_ = false;
  bool readOnly_ = false;
  std::string fileName_;
  std::string endRecord_;  // the 22 bytes of the end of central directory record
  TZipReaderEntries entries_;
};

}  // namespace duskmere
