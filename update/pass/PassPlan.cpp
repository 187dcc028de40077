#include "update/pass/PassPlan.h"

#include <algorithm>
#include <exception>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>

#include "platform/File.h"
#include "platform/Platform.h"
#include "update/chunks/ChunkedRecord.h"
#include "update/chunks/ChunkedUpdate.h"
#include "update/chunks/TransferChunkFetcher.h"
#include "update/list/UpdateList.h"
#include "update/pass/CrcAhead.h"
#include "update/trust/Signature.h"
#include "update/trust/SignedArchive.h"

namespace duskmere {

namespace {

using namespace pass;

using ContentSizes = std::unordered_map<std::string, std::uint64_t>;

// The plan's side of a chunked update: the stop, and no progress to show.
class PlanObserver : public ChunkFetchObserver {
 public:
  explicit PlanObserver(const StopFlag& stop) : stop_(stop) {}
  void Progress(std::int64_t) override {}
  bool StopNow() override { return stop_.IsSet(); }
  void Wanted(std::uint64_t) override {}

 private:
  const StopFlag& stop_;
};

// The pass's chunk fetcher, over the same mirrors, for the index and the block
// maps only: never an object. Keeps the address of the last file that came, so
// the index's signature is counted from the mirror and name the index came by.
class PlanChunkFetcher : public TransferChunkFetcher {
 public:
  using ChunkFetcher::Fetch;
  using TransferChunkFetcher::TransferChunkFetcher;
  bool Fetch(const std::vector<ChunkObject>&, const Deliver&, const std::vector<ChunkPiece>&,
             const Deliver&) override {
    return false;
  }
  bool FetchFile(const std::string& url, const std::string& path, FetchObserver& observer,
                 const DownloadOptions& options) override {
    const bool fetched = TransferChunkFetcher::FetchFile(url, path, observer, options);
    if (fetched) lastUrl_ = url;
    return fetched;
  }
  const std::string& LastUrl() const { return lastUrl_; }

 private:
  std::string lastUrl_;
};

// How far a plan goes.
struct Planning {
  // Also the signatures fetched beside archives and the block maps of the
  // chunked updates, into Scratch, so the bytes come out as the pass fetches
  // them. Else only the chunk indexes, through the client folder, for the room.
  bool Full = false;
  std::string Scratch;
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
  StopOnlyObserver observer(c.Stop);
  std::uint64_t bytes = 0;
  if (DownloadFile(url + ".minisig", path, observer, options, &engine)) {
    bytes = platform::FileSize(path).value_or(0);
  }
  platform::RemoveFileWithin(path, scratch);
  return bytes;
}

// The address the pass would fetch the record's archive from: by its content
// name, on the mirror it would choose first.
std::string PlannedArchiveUrl(const PassContext& c, const RecordWork& work,
                              const RecordPlan& plan) {
  RecordWork w = work;
  NoteContentNames(c, w, plan);
  if (const auto m = c.Mirrors ? c.Mirrors->Pick() : std::nullopt) {
    w.Choice.Mirror = m;
    w.Choice.Base = c.Mirrors->Base(*m);
  }
  return ArchiveUrlOf(c, w, plan);
}

// The chunked way of one record, as far as it can be told without its objects.
// Sets file from its outcome; false after a stop.
bool PlanByChunks(const PassContext& c, const RecordWork& work, const RecordPlan& plan,
                  const ChunkAnnouncement& announced, const Planning& planning,
                  TransferEngine& engine, std::uint64_t oldSize, PlannedFile& file) {
  const Launcher& l = c.Owner;
  // The index as the pass asks for it: by its content name first, over the
  // pass's mirrors, through the pass's fetcher.
  const ChunkAnnouncement asked = IndexAnnouncementOf(c, plan, announced);
  DownloadOptions options = ArchiveDownload(c.Download, static_cast<std::int64_t>(asked.IndexSize));
  options.Within = planning.Full ? planning.Scratch : l.BaseDir;
  PlanObserver observer(c.Stop);
  MirrorSet own;
  MirrorSet& mirrors = ChunkMirrorsOf(c, own);
  PlanChunkFetcher fetcher(
      engine, mirrors, planning.Full ? planning.Scratch + "/piece" : l.ClientFile(plan.Path),
      2 * static_cast<std::size_t>(std::max(1, l.Downloads)), observer, options);
  std::uint64_t indexBytes = 0;
  try {
    const std::optional<ChunkIndex> index = FetchChunkIndex(
        l, plan.Record, asked, fetcher, observer, options,
        planning.Full ? planning.Scratch + "/index.uidx" : ChunkIndexTempOf(l, plan.Path),
        &indexBytes, &mirrors);
    if (!index) return false;
    if (planning.Full) {
      indexBytes += SignatureBytes(c, fetcher.LastUrl(), planning.Scratch, engine);
    }
    const ChunkedUpdateResult r =
        PlanFromChunks(*index, plan.LocalFile, ChunkWorkNameOf(plan.LocalFile),
                       ArchiveByteLimit(plan.Size), planning.Full ? &fetcher : nullptr);
    if (r.Stopped) return false;
    file.ByChunks = true;
    file.Bytes = indexBytes + r.FetchedBytes;
    file.DiskBytes = index->FileSize + r.WorkBytes;
    file.Disk = DiskStep{true, 0, r.WorkBytes, index->FileSize, oldSize};
  } catch (const std::exception& e) {
    if (c.Stop.IsSet()) return false;
    // The pass then fetches the archive, after the index it already had.
    file.Note = ChunksNotUsedText(work, e.what());
    file.Bytes = indexBytes;
  }
  return true;
}

// The plan of the pass's records from first on with their CRC texts from crcs;
// with firstDiffers, record first's file is known to differ and its text is not
// asked for again.
PassPlan PlanRecords(const PassContext& c, CurrentCrcs& crcs, const ChunkAnnouncements& chunks,
                     const ContentSizes& sizes, const Planning& planning, std::size_t first = 0,
                     bool firstDiffers = false) {
  const Launcher& l = c.Owner;
  PassPlan out;
  for (const PassedOverRecord& record : l.PassedOver) {
    out.Failures.push_back(FailureText(record.Name, record.Reason));
  }
  const std::size_t n = l.PendingList.size();
  out.FilesChecked = static_cast<int>(n);
  // The content and size a file would have once an earlier record replaced it.
  std::map<std::string, std::pair<std::string, std::uint64_t>> replaced;
  std::vector<DiskStep> steps;
  // The signatures', indexes' and block maps' fetches keep its connections.
  TransferEngine engine(EngineOptions(l));
  for (std::size_t i = first; i < n; ++i) {
    if (c.Stop.IsSet()) {
      out.Stopped = true;
      break;
    }
    RecordWork work;
    try {
      const RecordPlan plan = ReadRecord(l, l.PendingList[i], work);
      RequireServable(plan);
      std::string crc = i == first && firstDiffers ? std::string() : crcs.Of(i, plan);
      const std::string key = CurrentCrcs::Key(plan);
      std::optional<std::uint64_t> oldSize;
      if (const auto it = replaced.find(key); it != replaced.end()) {
        crc = it->second.first;
        oldSize = it->second.second;
      }
      if (crc == plan.CrcText) continue;
      if (!oldSize) oldSize = platform::FileSize(plan.LocalFile).value_or(0);
      PlannedFile file;
      file.Name = work.Name;
      if (const ChunkAnnouncement* announced = ChunkRouteOf(chunks, plan)) {
        if (!PlanByChunks(c, work, plan, *announced, planning, engine, *oldSize, file)) {
          out.Stopped = true;
          break;
        }
      }
      if (file.ByChunks) {
        out.ChunkBytes += file.Bytes;
      } else {
        out.ChunkBytes += file.Bytes;  // an index that came before the archive
        const std::uint64_t archive = ArchiveBytesToWrite(l, plan);
        // Its signature counts with it.
        const std::uint64_t fetched =
            archive + (planning.Full ? SignatureBytes(c, PlannedArchiveUrl(c, work, plan),
                                                      planning.Scratch, engine)
                                     : 0);
        out.ArchiveBytes += fetched;
        file.Bytes += fetched;
        const auto given = sizes.find(l.PendingList[i]);
        const std::uint64_t newSize =
            given != sizes.end() ? given->second
                                 : static_cast<std::uint64_t>(std::max<std::int64_t>(plan.Size, 0));
        file.DiskBytes = archive + newSize;
        file.Disk = DiskStep{false, archive, 0, newSize, *oldSize};
      }
      replaced[key] = {plan.CrcText, file.Disk.NewSize};
      steps.push_back(file.Disk);
      out.Files.push_back(std::move(file));
    } catch (const std::exception& e) {
      out.Failures.push_back(ErrorText(work, e));
    }
  }
  out.PeakDiskBytes = PeakExtraDisk(steps, l.Downloads);
  return out;
}

// The most any pass over the pending records from first on could need: every
// record's file replaced, a file that goes the chunked way by its work file at
// the most its cost bound lets it keep (an eighth more than the file) or its
// archive. With existing false, as if no file were there yet.
std::uint64_t MostAnyPassNeeds(const Launcher& l, const ChunkAnnouncements& chunks,
                               const ContentSizes& sizes, bool existing, std::size_t first) {
  std::vector<DiskStep> steps;
  for (std::size_t i = first; i < l.PendingList.size(); ++i) {
    const std::string& text = l.PendingList[i];
    RecordWork work;
    RecordPlan plan;
    try {
      plan = ReadRecord(l, text, work);
    } catch (const std::exception&) {
      continue;  // the pass fails it before anything is fetched
    }
    if (!plan.Acceptable || IsProtectedTarget(plan.Path)) continue;
    DiskStep step;
    step.Archive = static_cast<std::uint64_t>(std::max<std::int64_t>(plan.Size, 0));
    const auto given = sizes.find(text);
    step.NewSize = given != sizes.end() ? given->second : step.Archive;
    if (const auto it = chunks.find(plan.Path);
        it != chunks.end() && it->second.CrcText == plan.CrcText) {
      step.Archive = std::max(step.Archive, step.NewSize + step.NewSize / 8);
    }
    if (existing) step.OldSize = platform::FileSize(plan.LocalFile).value_or(0);
    steps.push_back(step);
  }
  return PeakExtraDisk(steps, l.Downloads);
}

}  // namespace

PassPlan PlanPass(const PassContext& c, const std::string& listPath, const std::string& scratch) {
  const Launcher& l = c.Owner;
  // The mirrors and content names of the pass: indexes are asked for by their
  // content names first, over UpdatesUrl and the mirrors.
  PassContext plan = c;
  MirrorSet ownMirrors;
  if (!plan.Mirrors) plan.Mirrors = &ownMirrors;
  plan.Mirrors->Configure(ArchiveBases(l));
  ContentNamesOnDemand content(listPath, PendingPaths(l));
  if (!plan.Content) plan.Content = &content;
  CurrentCrcs crcs(plan, l.StartupPass == kStartupPassDue ? 1 : CrcReaderCount(l.BaseDir));
  return PlanRecords(plan, crcs, ReadChunkAnnouncements(listPath), ReadContentSizes(listPath),
                     Planning{true, scratch});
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

namespace pass {

RoomCheck::RoomCheck(const PassContext& c, CurrentCrcs& crcs, const ChunkAnnouncements& chunks)
    : c_(c), crcs_(crcs), chunks_(chunks) {}

bool RoomCheck::Refuses(std::size_t index) {
  if (checked_) return false;
  checked_ = true;
  const Launcher& l = c_.Owner;
  const std::optional<std::uint64_t> free = platform::FreeDiskSpace(l.Folder());
  if (!free) return false;
  const ContentSizes sizes = ReadContentSizes(l.ListPath());
  // Room even for the worst: nothing is read ahead of the pass. Most passes end
  // here, the first test without as much as a look at the files.
  if (MostAnyPassNeeds(l, chunks_, sizes, false, index) <= *free) return false;
  if (MostAnyPassNeeds(l, chunks_, sizes, true, index) <= *free) return false;
  crcs_.KeepAll();
  const PassPlan plan = PlanRecords(c_, crcs_, chunks_, sizes, Planning{}, index, true);
  if (plan.Stopped || plan.PeakDiskBytes <= *free) return false;
  refusal_ =
      RoomRefusal{NoRoomText(plan.PeakDiskBytes, *free), static_cast<int>(plan.Files.size())};
  return true;
}

}  // namespace pass

}  // namespace duskmere
