/*
 * Carries reports between threads through one deque under one mutex, and turns reports into text.
 * Post wakes the reader only when the queue goes from empty to one report; Deliver then empties it
 * through repeated calls of Take. Neither the wake-up nor apply runs under the lock, so both may
 * call the queue again.
 */
#include "core/PassReport.h"

namespace duskmere {

std::string_view KindName(ReportKind kind) {
  switch (kind) {
    case ReportKind::StatusText:
      return "StatusText";
    case ReportKind::FileGaugeMax:
      return "FileGaugeMax";
    case ReportKind::FileGaugeProgress:
      return "FileGaugeProgress";
    case ReportKind::TotalGaugeMax:
      return "TotalGaugeMax";
    case ReportKind::TotalGaugeProgress:
      return "TotalGaugeProgress";
    case ReportKind::PassEnded:
      return "PassEnded";
    case ReportKind::StartupStepsEnded:
      return "StartupStepsEnded";
  }
  return "?";
}

std::string FormatReport(const PassReport& report) {
  std::string out(KindName(report.Kind));
  out += '\t';
  if (report.Kind == ReportKind::StatusText || report.Kind == ReportKind::PassEnded ||
      report.Kind == ReportKind::StartupStepsEnded) {
    out += report.Text;
  } else {
    out += std::to_string(report.Value);
  }
  return out;
}

void ReportQueue::SetWakeUp(std::function<void()> wakeUp) {
  std::lock_guard lock(mutex_);
  wakeUp_ = std::move(wakeUp);
}

namespace {

bool GaugeProgress(ReportKind kind) {
  return kind == ReportKind::FileGaugeProgress || kind == ReportKind::TotalGaugeProgress;
}

}  // namespace

void ReportQueue::MergeProgress(bool merge) {
  std::lock_guard lock(mutex_);
  merge_ = merge;
}

void ReportQueue::Post(PassReport report) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    if (merge_ && GaugeProgress(report.Kind)) {
      // The search runs back from the newest report and stops at the first that is no gauge
      // progress. With progress 10 and then FileGaugeMax waiting, a new progress 5 is appended, so
      // it cannot be applied before that maximum.
      for (auto it = reports_.rbegin(); it != reports_.rend() && GaugeProgress(it->Kind); ++it) {
        if (it->Kind == report.Kind) {
          it->Value = report.Value;
          return;  // the queue waits already: no wake-up
        }
      }
    }
    reports_.push_back(std::move(report));
    // The function is copied under the lock, because SetWakeUp may replace it meanwhile, and
    // called after the lock is released.
    if (reports_.size() == 1) wake = wakeUp_;
  }
  if (wake) wake();
}

bool ReportQueue::Take(PassReport& out) {
  std::lock_guard lock(mutex_);
  if (reports_.empty()) return false;
  out = std::move(reports_.front());
  reports_.pop_front();
  return true;
}

std::size_t ReportQueue::Deliver(const std::function<void(const PassReport&)>& apply) {
  std::size_t applied = 0;
  PassReport report;
  // Reports posted while apply runs are taken, and counted, in the same call.
  while (Take(report)) {
    apply(report);
    ++applied;
  }
  return applied;
}

void ReportQueue::Discard() {
  std::lock_guard lock(mutex_);
  reports_.clear();
}

bool ReportQueue::Empty() const {
  std::lock_guard lock(mutex_);
  return reports_.empty();
}

std::string FailureText(std::string_view name, std::string_view reason) {
  std::string text = "ERROR: ";
  text += name;
  text += ": ";
  text += reason;
  return text;
}

}  // namespace duskmere
