#include "update/pass/PassChunks.h"

#include <algorithm>
#include <exception>

#include "platform/Platform.h"
#include "update/chunks/ChunkedRecord.h"
#include "update/chunks/TransferChunkFetcher.h"

namespace duskmere::pass {

namespace {

// The file gauge of a chunked update: the index's bytes, then the index's and
// the objects' together, posted as absolute values.
class ChunkGauge : public ChunkFetchObserver {
 public:
  ChunkGauge(const PassContext& c, std::uint64_t indexBytes) : c_(c), indexBytes_(indexBytes) {
    Post(c_, ReportKind::FileGaugeMax, static_cast<std::int64_t>(indexBytes_));
  }
  void Progress(std::int64_t bytesSoFar) override {
    // The index's fetch ends with 0, and its signature's comes after it: the
    // gauge only goes forward.
    if (bytesSoFar <= 0) return;
    const std::int64_t shown =
        objects_ ? static_cast<std::int64_t>(indexBytes_) + bytesSoFar : bytesSoFar;
    if (shown <= shown_) return;
    shown_ = shown;
    Post(c_, ReportKind::FileGaugeProgress, shown);
  }
  bool StopNow() override { return c_.Stop.IsSet(); }
  void Wanted(std::uint64_t storedBytes) override {
    objects_ = true;
    Post(c_, ReportKind::FileGaugeMax, static_cast<std::int64_t>(indexBytes_ + storedBytes));
  }

 private:
  const PassContext& c_;
  std::uint64_t indexBytes_;
  bool objects_ = false;
  std::int64_t shown_ = -1;
};

}  // namespace

const ChunkAnnouncement* ChunkRouteOf(const ChunkAnnouncements& chunks, const RecordPlan& plan) {
  const auto it = chunks.find(plan.Path);
  if (it == chunks.end() || it->second.CrcText != plan.CrcText) return nullptr;
  return platform::FileExists(plan.LocalFile) ? &it->second : nullptr;
}

ChunkAnnouncement IndexAnnouncementOf(const PassContext& c, const RecordPlan& plan,
                                      const ChunkAnnouncement& listed) {
  ChunkAnnouncement announced = listed;
  if (const ContentNames* n = c.Content ? c.Content->Of(plan.Path, plan.CrcText) : nullptr) {
    announced.ContentName = n->Index;
  }
  return announced;
}

MirrorSet& ChunkMirrorsOf(const PassContext& c, MirrorSet& own) {
  if (c.Mirrors && c.Mirrors->Size() > 0) return *c.Mirrors;
  own.Configure({c.Owner.UpdatesUrl()});
  return own;
}

std::string ChunksNotUsedText(const RecordWork& work, const std::string& reason) {
  return work.Name + ": chunks not used (" + reason + "), downloading the archive";
}

ChunkOutcome UpdateByChunks(const PassContext& c, const RecordWork& work, const RecordPlan& plan,
                            const ChunkAnnouncement& listed, TransferEngine& engine,
                            std::uint64_t* savedBytes) {
  const Launcher& l = c.Owner;
  // The index by its content name first, when the list gives one.
  const ChunkAnnouncement announced = IndexAnnouncementOf(c, plan, listed);
  std::string reason;
  {
    ChunkGauge gauge(c, announced.IndexSize);
    // The index is bounded as an archive of its size would be, and each object by
    // its stored size; every file they become lies inside the client folder.
    DownloadOptions options =
        ArchiveDownload(c.Download, static_cast<std::int64_t>(announced.IndexSize));
    options.Within = l.BaseDir;
    try {
      // The index and the objects come from the pass's mirrors, as archives do.
      MirrorSet own;
      MirrorSet& mirrors = ChunkMirrorsOf(c, own);
      TransferChunkFetcher fetcher(engine, mirrors, l.ClientFile(plan.Path),
                                   2 * static_cast<std::size_t>(std::max(1, l.Downloads)), gauge,
                                   options);
      const ChunkedRecordResult r =
          UpdateFromChunkIndex(l, plan.Record, announced, fetcher, gauge, options, &mirrors);
      Post(c, ReportKind::FileGaugeProgress, 0);
      if (r.Update.Stopped) return ChunkOutcome::Stopped;
      const std::uint64_t archive =
          static_cast<std::uint64_t>(std::max<std::int64_t>(plan.Size, 0));
      const std::uint64_t spent = r.IndexBytes + r.Update.FetchedBytes;
      if (savedBytes && archive > spent) *savedBytes += archive - spent;
      return ChunkOutcome::Updated;
    } catch (const std::exception& e) {
      reason = e.what();
    }
  }
  // What failed under a stop is the stop's doing: the work file waits for next time.
  if (c.Stop.IsSet()) return ChunkOutcome::Stopped;
  Post(c, ReportKind::FileGaugeProgress, 0);
  PostText(c, ReportKind::StatusText, ChunksNotUsedText(work, reason));
  Post(c, ReportKind::FileGaugeMax, plan.Size);
  return ChunkOutcome::NotUsed;
}

}  // namespace duskmere::pass
