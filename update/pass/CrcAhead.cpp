#include "update/pass/CrcAhead.h"

#include <algorithm>

#include "platform/Platform.h"
#include "platform/StorageKind.h"
#include "update/list/Crc.h"

namespace duskmere {

namespace {
// Readers mostly wait for the disk: a few more than the processors keep a
// solid-state disk busy on a small machine, and past 16 nothing is gained.
constexpr unsigned kMinReaders = 4;
constexpr unsigned kMaxReaders = 16;
}  // namespace

std::string CurrentCrcText(const std::string& localFile) {
  return platform::FileExists(localFile) ? CrcText(FileCrc(localFile)) : "0";
}

unsigned CrcReaderCount(const std::string& folder) {
  if (platform::OnRotatingDisk(folder).value_or(false)) return 1;
  return std::clamp(platform::ProcessorCount(), kMinReaders, kMaxReaders);
}

CrcAhead::CrcAhead(std::vector<std::string> files, unsigned threads, std::size_t window)
    : files_(std::move(files)), window_(std::max<std::size_t>(1, window)), slots_(files_.size()) {
  if (files_.empty()) return;
  threads = std::min<unsigned>(threads, static_cast<unsigned>(files_.size()));
  if (threads == 0) return;
  pool_.emplace("crc-reader", threads);
  readers_ = pool_->Start(threads, [this](std::size_t) { Read(); });
}

CrcAhead::~CrcAhead() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  // The readers (readers_, then pool_) are waited for as they go.
}

// A reader wakes only for a file it may claim, and the taker only for the file
// it waits on: hundreds of small files done in a moment wake nobody else.
void CrcAhead::Read() {
  std::unique_lock lock(mutex_);
  for (;;) {
    work_.wait(lock,
               [this] { return stopping_ || (next_ < files_.size() && next_ < taken_ + window_); });
    if (stopping_) return;
    const std::size_t index = next_++;
    lock.unlock();
    Slot slot;
    slot.Done = true;
    if (!files_[index].empty()) {
      try {
        slot.Text = CurrentCrcText(files_[index]);
      } catch (...) {
        slot.Failure = std::current_exception();
      }
    }
    lock.lock();
    slots_[index] = std::move(slot);
    if (index == awaited_) done_.notify_one();
  }
}

bool CrcAhead::HeldByWindow(std::size_t taken) const {
  return next_ < files_.size() && next_ >= taken + window_;
}

void CrcAhead::WakeIfFreed(std::size_t takenBefore) {
  if (HeldByWindow(takenBefore) && !HeldByWindow(taken_)) work_.notify_all();
}

std::string CrcAhead::Take(std::size_t index) {
  if (!pool_) return files_[index].empty() ? std::string() : CurrentCrcText(files_[index]);
  Slot slot;
  {
    std::unique_lock lock(mutex_);
    // The readers may go on up to a window past this file.
    const std::size_t before = taken_;
    taken_ = std::max(taken_, index);
    WakeIfFreed(before);
    awaited_ = index;
    done_.wait(lock, [&] { return slots_[index].Done; });
    awaited_ = kNone;
    slot = std::move(slots_[index]);
    if (taken_ != index + 1) {
      const std::size_t was = taken_;
      taken_ = index + 1;
      WakeIfFreed(was);
    }
  }
  if (slot.Failure) std::rethrow_exception(slot.Failure);
  return slot.Text;
}

}  // namespace duskmere
