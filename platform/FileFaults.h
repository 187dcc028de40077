// The seam through which tests make file steps fail as the system would (a full
// disk, a short write, a rename refused), without mount namespaces or special
// files. Nothing is installed in a program; a step then costs one load and a branch.
#pragma once

#include <cstddef>
#include <string_view>

namespace duskmere::platform {

// The steps of File.h a fault can strike.
enum class FileStep {
  Open,    // opening a file for reading
  Create,  // creating a file for writing
  Read,
  Write,
  Sync,  // flushing a file or a folder to the disk
  Rename,
  Link,  // giving a file a second name (a hard link)
  Remove,
};

// Asked before each step. Installed with ScopedFileFaults; called on whichever
// thread takes the step, so an implementation that keeps counts guards them.
class FileFaults {
 public:
  virtual ~FileFaults() = default;
  // Before step on the file at path (the path text the file was opened or named
  // by; for Rename and Link the source). Returns 0 to let the step happen, else the error
  // number it fails with instead. For Read and Write, lowering length makes the
  // step do fewer bytes than asked (a short read or write).
  virtual int Before(FileStep step, std::string_view path, std::size_t& length) = 0;
};

// Installs faults for the whole process while it lives, then restores the faults
// that were installed before. Install before the steps to strike begin.
class ScopedFileFaults {
 public:
  explicit ScopedFileFaults(FileFaults& faults);
  ~ScopedFileFaults();
  ScopedFileFaults(const ScopedFileFaults&) = delete;
  ScopedFileFaults& operator=(const ScopedFileFaults&) = delete;

 private:
  FileFaults* previous_;
};

namespace detail {
// The faults installed now, or nullptr.
FileFaults* InstalledFileFaults();
// 0, or the error number the installed faults give the step.
inline int FaultBefore(FileStep step, std::string_view path, std::size_t& length) {
  FileFaults* faults = InstalledFileFaults();
  return faults == nullptr ? 0 : faults->Before(step, path, length);
}
}  // namespace detail

}  // namespace duskmere::platform
