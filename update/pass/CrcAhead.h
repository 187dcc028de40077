// The CRC texts of a pass's client files, computed ahead of the pass on several
// threads and handed over in list order, so a Full Check reads the disk with as
// many readers as it serves best while its reports keep their order.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/WorkPool.h"

namespace duskmere {

class CrcAhead {
 public:
  // Starts `threads` readers over files (path texts; an empty one is skipped),
  // each at most `window` files ahead of the last one taken. 0 threads: nothing
  // is read ahead, Take computes each text itself.
  CrcAhead(std::vector<std::string> files, unsigned threads, std::size_t window);
  // Waits for the files being read to be done; reads no more.
  ~CrcAhead();
  CrcAhead(const CrcAhead&) = delete;
  CrcAhead& operator=(const CrcAhead&) = delete;

  // The CRC text of files[index] when it exists as a file, else "0" ("" for an
  // empty path); raises what FileCrc raised. Indexes are taken in rising order.
  std::string Take(std::size_t index);

 private:
  struct Slot {
    bool Done = false;
    std::string Text;
    std::exception_ptr Failure;
  };
  void Read();
  // With taken files handed over, the window keeps the readers from the next file
  // (under mutex_).
  bool HeldByWindow(std::size_t taken) const;
  // Wakes the readers when the window held them at takenBefore and no longer does.
  void WakeIfFreed(std::size_t takenBefore);

  std::vector<std::string> files_;
  std::size_t window_;
  std::vector<Slot> slots_;
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::mutex mutex_;
  std::condition_variable work_;  // a file may be claimed, or the readers stop
  std::condition_variable done_;  // the file Take waits on is done
  std::size_t next_ = 0;          // the next file a reader claims
  std::size_t taken_ = 0;         // files handed over so far
  std::size_t awaited_ = kNone;   // the file Take waits on
  bool stopping_ = false;
  // Last: the readers end before what they use goes.
  std::optional<platform::WorkPool> pool_;  // none: Take reads each file itself
  platform::WorkPool::Batch readers_;
};

// The CRC text of a client file: that of FileCrc when it exists as a file, else "0".
std::string CurrentCrcText(const std::string& localFile);

// How many readers suit the disk that holds folder: one on a rotating disk,
// else as many as there are processors, at least 4 and at most 16.
unsigned CrcReaderCount(const std::string& folder);

}  // namespace duskmere
