#include "update/pass/PassPlan.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <map>
#include <optional>

#include "platform/File.h"
#include "platform/Platform.h"
#include "update/chunks/ChunkedRecord.h"
#include "update/chunks/ChunkedUpdate.h"
#include "update/pass/CrcAhead.h"
#include "update/pass/PassChunks.h"
#include "update/pass/PassSteps.h"
#include "update/trust/Signature.h"
#include "update/trust/SignedArchive.h"

namespace duskmere {

namespace {

using namespace pass;

// Fetches nothing but whole files: the chunk index, into the scratch folder.
class IndexOnlyFetcher : public ChunkFetcher {
 public:
  bool Fetch(const std::vector<ChunkObject>&, const Deliver&, const std::vector<ChunkPiece>&,
             const Deliver&) override {
    return false;
  }
};

// The bytes of the signature the pass fetches beside url when archives need
// one: the small file itself, fetched into the scratch folder and removed.
std::uint64_t SignatureBytes(const PassContext& c, const std::string& url,
                             const std::string& scratch, TransferEngine& engine) {
  if (!ArchivesNeedSignatures(c.Owner)) return 0;
  DownloadOptions options = c.Download;
  options.MaxBytes = kMaxSignatureFileSize;
  options.Within = scratch;
  const std::string path = scratch + "/signature";
  WorkerFetchObserver observer(c.Reports, c.Stop);
  std::uint64_t bytes = 0;
  if (DownloadFile(url + ".minisig", path, observer, options, &engine)) {
    bytes = platform::FileSize(path).value_or(0);
  }
  platform::RemoveFileWithin(path, scratch);
  return bytes;
}

// The chunked way of one record, as far as it can be told without its objects.
// Sets file from its outcome; false after a stop.
bool PlanByChunks(const PassContext& c, const RecordWork& work, const RecordPlan& plan,
                  const ChunkAnnouncement& announced, const std::string& scratch,
                  TransferEngine& engine, PlannedFile& file) {
  const Launcher& l = c.Owner;
  DownloadOptions options =
      ArchiveDownload(c.Download, static_cast<std::int64_t>(announced.IndexSize));
  options.Within = scratch;
  WorkerFetchObserver observer(c.Reports, c.Stop);
  IndexOnlyFetcher fetcher;
  std::uint64_t indexBytes = 0;
  try {
    const std::optional<ChunkIndex> index =
        FetchChunkIndex(l, plan.Record, announced, fetcher, observer, options,
                        scratch + "/index.uidx", &indexBytes);
    if (!index) return false;
    indexBytes +=
        SignatureBytes(c, l.UpdatesUrl() + ChunkIndexNameOf(plan.Record.Path), scratch, engine);
    const ChunkedUpdateResult r = PlanFromChunks(
        *index, plan.LocalFile, ChunkWorkNameOf(plan.LocalFile), ArchiveByteLimit(plan.Size));
    file.ByChunks = true;
    file.Bytes = indexBytes + r.FetchedBytes;
    file.DiskBytes = index->FileSize + r.WorkBytes;
  } catch (const std::exception& e) {
    if (c.Stop.IsSet()) return false;
    // The pass then fetches the archive, after the index it already had.
    file.Note = ChunksNotUsedText(work, e.what());
    file.Bytes = indexBytes;
  }
  return true;
}

}  // namespace

PassPlan PlanPass(const PassContext& c, const std::string& listPath, const std::string& scratch) {
  const Launcher& l = c.Owner;
  PassPlan out;
  for (const PassedOverRecord& record : l.PassedOver) {
    out.Failures.push_back(FailureText(record.Name, record.Reason));
  }
  const std::size_t n = l.PendingList.size();
  out.FilesChecked = static_cast<int>(n);
  CurrentCrcs crcs(c, l.StartupPass == kStartupPassDue ? 1 : CrcReaderCount(l.BaseDir));
  const ChunkAnnouncements chunks = ReadChunkAnnouncements(listPath);
  // The content a file would have once an earlier record replaced it.
  std::map<std::string, std::string> replaced;
  std::vector<std::uint64_t> archives;
  std::uint64_t chunkedPeak = 0;
  // The signatures' fetches keep one connection.
  TransferEngine engine(TransferEngineOptions{});
  for (std::size_t i = 0; i < n; ++i) {
    if (c.Stop.IsSet()) {
      out.Stopped = true;
      break;
    }
    RecordWork work;
    try {
      const RecordPlan plan = ReadRecord(l, l.PendingList[i], work);
      RequireServable(plan);
      std::string crc = crcs.Of(i, plan);
      const std::string key = CurrentCrcs::Key(plan);
      if (const auto it = replaced.find(key); it != replaced.end()) crc = it->second;
      if (crc == plan.CrcText) continue;
      replaced[key] = plan.CrcText;
      PlannedFile file;
      file.Name = work.Name;
      if (const ChunkAnnouncement* announced = ChunkRouteOf(chunks, plan)) {
        if (!PlanByChunks(c, work, plan, *announced, scratch, engine, file)) {
          out.Stopped = true;
          break;
        }
      }
      if (file.ByChunks) {
        out.ChunkBytes += file.Bytes;
        chunkedPeak = std::max(chunkedPeak, file.DiskBytes);
      } else {
        out.ChunkBytes += file.Bytes;  // an index that came before the archive
        const std::uint64_t archive = ArchiveBytesToWrite(l, plan);
        // Its signature counts with it.
        const std::uint64_t fetched =
            archive + SignatureBytes(c, l.ArchiveUrl(plan.Path), scratch, engine);
        out.ArchiveBytes += fetched;
        file.Bytes += fetched;
        file.DiskBytes = archive;
        archives.push_back(archive);
      }
      out.Files.push_back(std::move(file));
    } catch (const std::exception& e) {
      out.Failures.push_back(ErrorText(work, e));
    }
  }
  // The serial pass fetches the next archive while it unpacks one; the
  // pipeline fetches Downloads at once.
  const std::size_t atOnce =
      std::min(archives.size(), static_cast<std::size_t>(std::max(2, l.Downloads)));
  std::partial_sort(archives.begin(), archives.begin() + static_cast<std::ptrdiff_t>(atOnce),
                    archives.end(), std::greater<>());
  std::uint64_t archivePeak = 0;
  for (std::size_t i = 0; i < atOnce; ++i) archivePeak += archives[i];
  out.PeakDiskBytes = std::max(archivePeak, chunkedPeak);
  return out;
}

std::vector<std::string> PlanLines(const PassPlan& plan) {
  std::vector<std::string> lines;
  for (const PlannedFile& f : plan.Files) {
    if (!f.Note.empty()) lines.push_back(f.Note);
    lines.push_back("would update " + f.Name + ": " + std::to_string(f.Bytes) + " bytes by " +
                    (f.ByChunks ? "chunks" : "archive"));
  }
  for (const std::string& failure : plan.Failures) lines.push_back(failure);
  const std::uint64_t total = plan.ArchiveBytes + plan.ChunkBytes;
  lines.push_back(std::to_string(plan.FilesChecked) + " files checked, " +
                  std::to_string(plan.Files.size()) + " would be updated, " +
                  std::to_string(total) + " bytes to fetch (" + std::to_string(plan.ArchiveBytes) +
                  " by archive, " + std::to_string(plan.ChunkBytes) + " by chunks), " +
                  std::to_string(plan.PeakDiskBytes) + " bytes peak extra disk");
  return lines;
}

}  // namespace duskmere
