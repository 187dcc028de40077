// Files read and written at any offset, and many small files written at once and
// flushed together: what assembling a file from its chunks, and storing chunks,
// need of the file system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace duskmere::platform {

// A file open for reading at any offset, while the object lives.
class RandomReader {
 public:
  // Raises Error "Cannot open file \"<path>\". <reason>".
  explicit RandomReader(std::string_view path);
  ~RandomReader();
  RandomReader(const RandomReader&) = delete;
  RandomReader& operator=(const RandomReader&) = delete;

  std::uint64_t Size() const { return size_; }
  // Reads exactly size bytes at offset. Raises Error "Cannot read file ..." when the
  // file has fewer or the read fails.
  void ReadAt(std::uint64_t offset, void* out, std::size_t size) const;

 private:
  std::string path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// A file open for reading and writing at any offset, created when missing.
class RandomWriter {
 public:
  // Opens path, creating it (empty) when missing; an existing file keeps its bytes.
  // Raises Error "Cannot create file \"<path>\". <reason>".
  explicit RandomWriter(std::string_view path);
  ~RandomWriter();
  RandomWriter(const RandomWriter&) = delete;
  RandomWriter& operator=(const RandomWriter&) = delete;

  std::uint64_t Size() const;
  // Cuts or extends the file to size bytes (new bytes read as zeros).
  void Resize(std::uint64_t size);
  void WriteAt(std::uint64_t offset, const void* data, std::size_t size);
  void ReadAt(std::uint64_t offset, void* out, std::size_t size) const;
  // Closes the file; raises when the last writes cannot be completed. Every other
  // member raises Error "Cannot write file \"<path>\". <reason>" on failure.
  void Close();

 private:
  std::string path_;
  int fd_ = -1;
};

// Writes content to path through a temporary name beside it and a rename, so the
// name never holds a partial file, but without flushing it to disk: for many
// small files at once, flushed together by FlushFileSystem before anything names
// them. Raises Error "Cannot write file \"<path>\". <reason>".
void WriteFileUnflushed(std::string_view path, std::string_view content);

// Flushes every file written so far on the file system that holds path.
// Raises Error "Cannot write file \"<path>\". <reason>".
void FlushFileSystem(std::string_view path);

}  // namespace duskmere::platform
