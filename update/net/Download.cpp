#include "update/net/Download.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "update/net/TransferEngine.h"

namespace duskmere {

std::uint64_t ArchiveByteLimit(std::int64_t recordSize) {
  const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(recordSize, 0));
  constexpr std::uint64_t kMax = UINT64_MAX / 2;
  if (size > kMax / 2) return kMax;
  return size + size / 100 + 600 + kArchiveHeadroom;
}

DownloadOptions ArchiveDownload(const DownloadOptions& base, std::int64_t recordSize) {
  DownloadOptions options = base;
  options.MaxBytes = ArchiveByteLimit(recordSize);
  std::chrono::milliseconds deadline = std::chrono::minutes(5);
  if (options.MinRate > 0) {
    const std::uint64_t atFloorSeconds = options.MaxBytes / options.MinRate;
    // Past a year the deadline stops meaning anything: the rate floor bounds it.
    deadline += std::chrono::seconds(std::min<std::uint64_t>(atFloorSeconds, 365ull * 24 * 3600));
  }
  options.Deadline = deadline;
  return options;
}

DownloadOptions LauncherDownload(std::string agent) {
  DownloadOptions options;
  options.Agent = std::move(agent);
  options.Retry = LauncherRetry();
  return options;
}

std::string AgentName(std::string_view argv0) {
  const std::size_t cut = argv0.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? argv0 : argv0.substr(cut + 1));
}

ConditionalFetch DownloadIfChanged(const std::string& url, const std::string& path,
                                   FetchObserver& observer, const DownloadOptions& options,
                                   const Validators& have, bool gzip, TransferEngine* engine) {
  TransferRequest request{url, path, false, options, &observer};
  request.IfNoneMatch = have.ETag;
  request.IfModifiedSince = have.LastModified;
  request.AcceptGzip = gzip;
  std::optional<TransferEngine> own;
  if (!engine) own.emplace(TransferEngineOptions{1, 0});
  const TransferResult r = RunAloneResult(engine ? *engine : *own, std::move(request));
  ConditionalFetch out;
  out.Complete = r.Outcome == TransferOutcome::Complete;
  out.NotModified = out.Complete && r.NotModified;
  out.Got = Validators{r.ETag, r.LastModified};
  out.Reason = r.Reason;
  return out;
}

bool DownloadFile(const std::string& url, const std::string& path, FetchObserver& observer,
                  const DownloadOptions& options, TransferEngine* engine, std::string* whyNot) {
  TransferRequest request{url, path, false, options, &observer};
  if (engine) return RunAlone(*engine, std::move(request), whyNot);
  TransferEngine own(TransferEngineOptions{1, 0});
  return RunAlone(own, std::move(request), whyNot);
}

}  // namespace duskmere
