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

ChunkedRecordResult UpdateFromChunkIndex(const Launcher& launcher, const UpdateRecord& record,
                                         const ChunkAnnouncement& announced, ChunkFetcher& fetcher,
                                         FetchObserver& observer, const DownloadOptions& options) {
  ChunkedRecordResult result;
  if (announced.CrcText != record.CrcText) throw Error(kIndexMismatchMessage);
  if (announced.IndexSize > kMaxChunkIndexBytes) throw Error(kIndexTooLargeMessage);
  const std::string url = launcher.UpdatesUrl() + ChunkIndexNameOf(record.Path);
  const std::string temp = ChunkIndexTempOf(launcher, record.Path);
  // The index and its signature are written inside the client folder only.
  DownloadOptions inside = options;
  inside.Within = launcher.BaseDir;
  CappedObserver capped(observer, 0, announced.IndexSize);
  const bool fetched = fetcher.FetchFile(url, temp, capped, inside);
  if (!fetched) {
    platform::RemoveFileWithin(temp, launcher.BaseDir);
    if (capped.TooLong()) throw Error(kDamagedIndexMessage);
    if (observer.StopNow()) {
      result.Update.Stopped = true;
      return result;
    }
    throw Error(std::string(kChunkMissingMessage) + " index");
  }
  // An index of another size than announced is damaged, however much of it came
  // before the cap was noticed; its signature, which names the size, is not asked.
  if (platform::FileSize(temp).value_or(0) != announced.IndexSize) {
    platform::RemoveFileWithin(temp, launcher.BaseDir);
    throw Error(kDamagedIndexMessage);
  }
  std::string bytes;
  try {
    // Its signature names the announcement, the record of the chunks section.
    const UpdateRecord signedAs{record.Path, announced.CrcText,
                                std::to_string(announced.IndexSize)};
    const SignatureCheck signature =
        CheckArchiveSignature(launcher, signedAs, url, temp, observer, inside);
    if (signature.Outcome == SignatureOutcome::Stopped) {
      platform::RemoveFileWithin(temp, launcher.BaseDir);
      result.Update.Stopped = true;
      return result;
    }
    if (signature.Outcome == SignatureOutcome::Rejected) throw Error(signature.Reason);
    bytes = platform::ReadFile(temp);
  } catch (...) {
    platform::RemoveFileWithin(temp, launcher.BaseDir);
    throw;
  }
  platform::RemoveFileWithin(temp, launcher.BaseDir);
  result.IndexBytes = bytes.size();
  const ChunkIndex index =
      ReadChunkIndexFor(bytes, announced.IndexSize, record.Path, record.CrcText);
  const std::string target = launcher.ClientFile(record.Path);
  result.Update =
      UpdateFromChunks(index, target, ChunkWorkNameOf(target), fetcher, launcher.BaseDir,
                       ArchiveByteLimit(ParseRecordSize(record.Size)));
  return result;
}

}  // namespace duskmere
