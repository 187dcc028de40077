#include "update/chunks/ChunkedRecord.h"

#include "platform/Error.h"
#include "platform/File.h"
#include "platform/Platform.h"
#include "update/list/UpdateList.h"
#include "update/trust/SignedArchive.h"

namespace duskmere {

std::string ChunkIndexTempOf(const Launcher& launcher, std::string_view path) {
  return launcher.ClientFile(path) + ".uidx";
}

std::string ChunkObjectTempOf(const Launcher& launcher, std::string_view path) {
  return launcher.ClientFile(path) + ".uobj";
}

namespace {

// FetchChunkIndex from the one address url.
std::optional<ChunkIndex> FetchChunkIndexFrom(const std::string& url, const Launcher& launcher,
                                              const UpdateRecord& record,
                                              const ChunkAnnouncement& announced,
                                              ChunkFetcher& fetcher, FetchObserver& observer,
                                              const DownloadOptions& options,
                                              const std::string& temp, std::uint64_t* indexBytes) {
  const std::string_view within = options.Within;
  CappedObserver capped(observer, 0, announced.IndexSize);
  const bool fetched = fetcher.FetchFile(url, temp, capped, options);
  if (!fetched) {
    platform::RemoveFileWithin(temp, within);
    if (capped.TooLong()) throw Error(kDamagedIndexMessage);
    if (observer.StopNow()) return std::nullopt;
    throw Error(std::string(kChunkMissingMessage) + " index");
  }
  // An index of another size than announced is damaged, however much of it came
  // before the cap was noticed; its signature, which names the size, is not asked.
  if (platform::FileSize(temp).value_or(0) != announced.IndexSize) {
    platform::RemoveFileWithin(temp, within);
    throw Error(kDamagedIndexMessage);
  }
  std::string bytes;
  try {
    // Its signature names the announcement, the record of the chunks section.
    const UpdateRecord signedAs{record.Path, announced.CrcText,
                                std::to_string(announced.IndexSize)};
    const SignatureCheck signature =
        CheckArchiveSignature(launcher, signedAs, url, temp, observer, options);
    if (signature.Outcome == SignatureOutcome::Stopped) {
      platform::RemoveFileWithin(temp, within);
      return std::nullopt;
    }
    if (signature.Outcome == SignatureOutcome::Rejected) throw Error(signature.Reason);
    bytes = platform::ReadFile(temp);
  } catch (...) {
    platform::RemoveFileWithin(temp, within);
    throw;
  }
  platform::RemoveFileWithin(temp, within);
  ChunkIndex index = ReadChunkIndexFor(bytes, announced.IndexSize, record.Path, record.CrcText);
  if (indexBytes) *indexBytes = bytes.size();
  return index;
}

}  // namespace

std::optional<ChunkIndex> FetchChunkIndex(const Launcher& launcher, const UpdateRecord& record,
                                          const ChunkAnnouncement& announced, ChunkFetcher& fetcher,
                                          FetchObserver& observer, const DownloadOptions& options,
                                          const std::string& temp, std::uint64_t* indexBytes,
                                          MirrorSet* mirrors) {
  if (announced.CrcText != record.CrcText) throw Error(kIndexMismatchMessage);
  if (announced.IndexSize > kMaxChunkIndexBytes) throw Error(kIndexTooLargeMessage);
  MirrorSet own;
  if (!mirrors || mirrors->Size() == 0) {
    own.Configure({launcher.UpdatesUrl()});
    mirrors = &own;
  }
  std::optional<ChunkIndex> index;
  OverMirrors(*mirrors, [&](const MirrorRoute& route) {
    const DownloadOptions routed = RouteOptions(*mirrors, route, options);
    // By its content name first (ChunkAnnouncement), checked as under its usual
    // name; whatever fails there, the usual name on the same mirror next.
    if (!announced.ContentName.empty()) {
      try {
        index = FetchChunkIndexFrom(route.Base + announced.ContentName, launcher, record, announced,
                                    fetcher, observer, routed, temp, indexBytes);
        return;
      } catch (const Error&) {
        if (observer.StopNow()) return;
      }
    }
    index = FetchChunkIndexFrom(route.Base + ChunkIndexNameOf(record.Path), launcher, record,
                                announced, fetcher, observer, routed, temp, indexBytes);
  });
  return index;
}

ChunkedRecordResult UpdateFromChunkIndex(const Launcher& launcher, const UpdateRecord& record,
                                         const ChunkAnnouncement& announced, ChunkFetcher& fetcher,
                                         FetchObserver& observer, const DownloadOptions& options,
                                         MirrorSet* mirrors) {
  ChunkedRecordResult result;
  const std::string target = launcher.ClientFile(record.Path);
  // The old file is cut while its index comes, by the rule indexes are published
  // with unless the publisher chose another.
  LocalCut cut(target, kDefaultChunkParams);
  // The index and its signature are written inside the client folder only.
  DownloadOptions inside = options;
  inside.Within = launcher.BaseDir;
  const std::optional<ChunkIndex> index =
      FetchChunkIndex(launcher, record, announced, fetcher, observer, inside,
                      ChunkIndexTempOf(launcher, record.Path), &result.IndexBytes, mirrors);
  if (!index) {
    result.Update.Stopped = true;
    return result;
  }
  result.Update =
      UpdateFromChunks(*index, target, ChunkWorkNameOf(target), fetcher, launcher.BaseDir,
                       ArchiveByteLimit(ParseRecordSize(record.Size)), &cut);
  return result;
}

}  // namespace duskmere
