// The channel between the worker thread (a check pass, or the start-up steps that
// wait on the network) and the window: reports posted by the worker and applied,
// oldest first, on the user-interface thread, and the flag by which the window
// asks the worker to stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace duskmere {

enum class ReportKind {
  StatusText,          // text: new status line
  FileGaugeMax,        // value: maximum of the file gauge
  FileGaugeProgress,   // value: bytes of the current fetch so far, 0 when it ends
  TotalGaugeMax,       // value: maximum of the total gauge
  TotalGaugeProgress,  // value: progress of the total gauge
  PassEnded,           // text: final status line; the pass is over
  StartupStepsEnded,   // no value: the start-up steps before the pass (list fetch,
                       // self-update check) are over; the window goes on from them
};

// Every value is an absolute setting, never a change relative to the last one.
struct PassReport {
  ReportKind Kind = ReportKind::StatusText;
  std::int64_t Value = 0;
  std::string Text;

  static PassReport Number(ReportKind kind, std::int64_t value) { return {kind, value, {}}; }
  static PassReport Message(ReportKind kind, std::string text) {
    return {kind, 0, std::move(text)};
  }
  bool operator==(const PassReport&) const = default;
};

// The kind's name as the tools print it ("StatusText", ...).
std::string_view KindName(ReportKind kind);

// The report as "Kind<TAB>value".
std::string FormatReport(const PassReport& report);

class ReportQueue {
 public:
  // Called (on the posting thread) when a report enters an empty queue, so the
  // user-interface thread can be woken once for a whole run of reports.
  void SetWakeUp(std::function<void()> wakeUp);

  // Worker thread: appends the report and returns at once.
  void Post(PassReport report);

  // With merge, a gauge's progress posted while one of that gauge still waits at
  // the end of the queue (behind only gauge progress) takes its place: each is an
  // absolute setting, so a window that falls behind a fast fetch holds one waiting
  // report a gauge instead of one per block. Every other report keeps its place.
  void MergeProgress(bool merge);

  // User-interface thread: takes the reports one at a time, oldest first, and hands
  // each to apply before taking the next; the lock is not held while apply runs.
  // Returns the number applied.
  std::size_t Deliver(const std::function<void(const PassReport&)>& apply);

  // Takes the oldest report; false when the queue is empty.
  bool Take(PassReport& out);

  // Drops every report not yet applied.
  void Discard();

  bool Empty() const;

 private:
  mutable std::mutex mutex_;
  std::deque<PassReport> reports_;
  std::function<void()> wakeUp_;
  bool merge_ = false;
};

// StopRequested: set and cleared by the user-interface thread, read by the worker.
class StopFlag {
 public:
  void Request() { flag_.store(true, std::memory_order_release); }
  void Clear() { flag_.store(false, std::memory_order_release); }
  bool IsSet() const { return flag_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> flag_{false};
};

// The status text of a failure on the file or list called name:
// "ERROR: <name>: <reason>" (for a raised failure, reason is its FailureMessage).
std::string FailureText(std::string_view name, std::string_view reason);

}  // namespace duskmere
