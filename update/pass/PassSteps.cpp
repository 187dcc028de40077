#include "update/pass/PassSteps.h"

#include <algorithm>
#include <vector>

#include "core/PassReport.h"
#include "platform/Error.h"
#include "platform/File.h"
#include "platform/Platform.h"
#include "update/chunks/ChunkedUpdate.h"
#include "update/list/Crc.h"
#include "update/list/UpdateRecord.h"
#include "update/trust/SignedArchive.h"

namespace duskmere::pass {

namespace {

// The archive's first entry becomes the client file only when its CRC text is the
// record's: a cut archive, an error page or a wrong archive leaves the file alone.
// The entry streams into a new temporary file beside the client file, inside the
// client folder through real folders only, which replaces it once verified
// (unpacked, which commits it).
void UnpackFromArchive(const PassContext& c, RecordWork& work, const RecordPlan& plan,
                       platform::AtomicFile& unpacked) {
  const Launcher& l = c.Owner;
  c.Zip.OpenArchive(work.TempArchive);
  // The new content goes beside the old file until it replaces it: it needs room
  // for the size the archive gives it (a smaller one still meets the full disk).
  if (!c.Zip.Entries().empty()) RequireRoom(l, c.Zip.Entries()[0]->Central.UncompressedSize);
  if (const int e =
          unpacked.TryCreate(plan.LocalFile, platform::Flush::ContentAndFolder, l.BaseDir);
      e != 0) {
    throw platform::SystemError("Cannot create file", platform::AbsolutePath(plan.LocalFile), e);
  }
  // The CRC comes from the unpacking itself: the new content is not read again.
  const ExtractedEntry entry = c.Zip.ExtractEntry(0, unpacked);
  // A program stays a program: the entry's executable bits go with its content.
  if (const std::optional<unsigned> mode = UnixPermissions(c.Zip.Entries()[0]->Central)) {
    unpacked.SetExecutableBits(*mode);
  }
  c.Zip.CloseArchive();
  platform::RemoveFileWithin(work.TempArchive, l.BaseDir);
  if (entry.Directory || CrcText(entry.Crc) != plan.CrcText) throw Error(kCrcMismatchMessage);
}

[[noreturn]] void RaiseNotReplaced(const RecordPlan& plan, int error) {
  throw platform::SystemError("Cannot replace file", platform::NativePath(plan.LocalFile), error);
}

// The options of a fetch on the record's mirror: retried there only when no
// other mirror is left to move on to.
DownloadOptions RetryOptionsOf(const PassContext& c, const RecordWork& work,
                               DownloadOptions options) {
  if (!c.Mirrors || !work.Choice.Mirror) return options;
  return RouteOptions(*c.Mirrors, work.Choice, std::move(options));
}

}  // namespace

std::string ArchiveUrlOf(const PassContext& c, const RecordWork& work, const RecordPlan& plan) {
  const std::string base = work.Choice.Mirror ? work.Choice.Base : c.Owner.UpdatesUrl();
  if (work.Content && !work.Choice.PlainName) return base + work.Content->Archive;
  return Launcher::ArchiveUrlAt(base, plan.Path);
}

void Post(const PassContext& c, ReportKind kind, std::int64_t value) {
  c.Reports.Post(PassReport::Number(kind, value));
}

void PostText(const PassContext& c, ReportKind kind, std::string text) {
  c.Reports.Post(PassReport::Message(kind, std::move(text)));
}

// Splits the record and names it in work; raises for too few fields and, for an
// acceptable path, a bad size.
RecordPlan ReadRecord(const Launcher& l, const std::string& text, RecordWork& work) {
  // A record that lost fields is named by its first one, which usually is its path.
  work.Name = RecordDisplayName(text);
  const UpdateRecord record = ParseUpdateRecord(text, RecordForm::File);
  RecordPlan plan;
  plan.Path = record.Path;
  work.Name = NameAfterLastBackslash(plan.Path);
  if (!IsAcceptablePath(plan.Path)) return plan;
  plan.Acceptable = true;
  plan.Size = ParseRecordSize(record.Size);
  plan.LocalFile = l.ClientFile(plan.Path);
  plan.CrcText = record.CrcText;
  plan.Record = record;
  return plan;
}

void RequireServable(const RecordPlan& plan) {
  // Nothing is read, fetched or written for it, and it counts as not updated.
  if (!plan.Acceptable) throw Error(kUnusablePathMessage);
  if (IsProtectedTarget(plan.Path)) throw Error(kProtectedFileMessage);
}

// The steps after a record's fetch: the archive verified and unpacked over the file.
SignatureFetch::SignatureFetch(const PassContext& c, const RecordWork& work, const RecordPlan& plan,
                               TransferEngine& engine)
    : observer_(c.Stop), archive_(work.TempArchive), options_(ArchiveOptions(c, plan)) {
  id_ = engine.Add(SignatureRequest(ArchiveUrlOf(c, work, plan), archive_, observer_,
                                    RetryOptionsOf(c, work, options_)));
}

FetchedSignature SignatureFetch::Take(const TransferResult& ended) const {
  FetchedSignature fetched =
      TakeFetchedSignature(archive_, ended.Outcome == TransferOutcome::Complete, options_);
  if (ended.Failure) std::rethrow_exception(ended.Failure);
  return fetched;
}

std::optional<FetchedSignature> SettleFetches(const TransferResult& archive,
                                              const SignatureFetch* signature,
                                              const TransferResult* signatureEnded) {
  std::optional<FetchedSignature> fetched;
  std::exception_ptr signatureFailure;
  if (signature) {
    try {
      fetched = signature->Take(*signatureEnded);
    } catch (...) {
      signatureFailure = std::current_exception();
    }
  }
  if (archive.Failure) std::rethrow_exception(archive.Failure);
  if (signatureFailure) std::rethrow_exception(signatureFailure);
  return fetched;
}

RecordOutcome InstallArchive(const PassContext& c, RecordWork& work, const RecordPlan& plan,
                             FetchObserver& observer, const FetchedSignature* signature) {
  platform::AtomicFile unpacked;
  const RecordOutcome outcome = UnpackArchive(c, work, plan, observer, signature, unpacked);
  if (outcome != RecordOutcome::Done) return outcome;
  if (const int e = unpacked.TryCommit(); e != 0) RaiseNotReplaced(plan, e);
  DropChunkWork(c, plan);
  return RecordOutcome::Done;
}

RecordOutcome UnpackArchive(const PassContext& c, RecordWork& work, const RecordPlan& plan,
                            FetchObserver& observer, const FetchedSignature* signature,
                            platform::AtomicFile& unpacked) {
  const Launcher& l = c.Owner;
  // An archive left by an earlier fetch that was cut short is unpacked when this
  // fetch got nothing; its content is verified like any other.
  if (!platform::FileExists(work.TempArchive)) {
    throw Error(kDownloadFailedMessage, Error::Cause{"", "", 0, work.FetchReason});
  }
  // With a PublicKey the archive is opened only once its signature is verified.
  const SignatureCheck check =
      CheckArchiveSignature(l, plan.Record, ArchiveUrlOf(c, work, plan), work.TempArchive, observer,
                            ArchiveOptions(c, plan), nullptr, signature);
  if (check.Outcome == SignatureOutcome::Stopped) return RecordOutcome::Stopped;
  if (check.Outcome == SignatureOutcome::Rejected) throw Error(check.Reason);
  try {
    UnpackFromArchive(c, work, plan, unpacked);
  } catch (const Error& e) {
    // A part of another version of the file, spliced under a validator that did
    // not change, shows only here: the cause says the download was resumed.
    if (work.ResumedFrom == 0 || e.TextTellsCause()) throw;
    const std::string resumed = "the download went on from " + std::to_string(work.ResumedFrom) +
                                " bytes an earlier one had kept";
    throw Error(e.what(), Error::Cause{e.Step(), e.Path(), e.Number(),
                                       e.Reason().empty() ? resumed : e.Reason() + "; " + resumed});
  }
  return RecordOutcome::Done;
}

std::vector<std::exception_ptr> CommitUnpacked(const PassContext& c,
                                               const std::vector<UnpackedRecord>& records) {
  std::vector<platform::AtomicFile*> files;
  for (const UnpackedRecord& r : records) files.push_back(r.File);
  const std::vector<int> errors = platform::AtomicFile::TryCommitTogether(files);
  std::vector<std::exception_ptr> failures(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (errors[i] == 0) {
      DropChunkWork(c, *records[i].Plan);
      continue;
    }
    try {
      RaiseNotReplaced(*records[i].Plan, errors[i]);
    } catch (...) {
      failures[i] = std::current_exception();
    }
  }
  return failures;
}

void NoteFetch(RecordWork& work, const TransferResult& archive) {
  work.FetchReason = archive.Reason;
  work.ResumedFrom = archive.ResumedFrom;
}

void DropChunkWork(const PassContext& c, const RecordPlan& plan) {
  platform::RemoveFileWithin(ChunkWorkNameOf(plan.LocalFile), c.Owner.BaseDir);
}

// Before its fetch: the file's folder (whether that succeeded is not looked at),
// the status line, the temporary archive's name.
void MakeFolderOf(const Launcher& l, const RecordPlan& plan) {
  // Its folders are made inside the client folder, never through a link there.
  if (plan.Path.find('\\') != std::string::npos) {
    platform::CreateFoldersWithin(l.ClientFile(plan.Path.substr(0, plan.Path.rfind('\\'))),
                                  l.BaseDir);
  }
}

DownloadOptions ArchiveOptions(const PassContext& c, const RecordPlan& plan) {
  DownloadOptions options = ArchiveDownload(c.Download, plan.Size);
  options.Within = c.Owner.BaseDir;
  return options;
}

std::string NoRoomText(std::uint64_t need, std::uint64_t free) {
  return "Not enough disk space: " + std::to_string(need) + " bytes needed, " +
         std::to_string(free) + " bytes free";
}

void RequireRoom(const Launcher& l, std::uint64_t need) {
  const std::optional<std::uint64_t> free = platform::FreeDiskSpace(l.Folder());
  if (free && *free < need) throw Error(NoRoomText(need, *free));
}

std::uint64_t ArchiveBytesToWrite(const Launcher& l, const RecordPlan& plan) {
  const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(plan.Size, 0));
  const std::uint64_t kept =
      platform::FileSize(PartialNameOf(l.TempArchive(plan.Path))).value_or(0);
  return size > kept ? size - kept : 0;
}

void BeginFetch(const PassContext& c, RecordWork& work, const RecordPlan& plan) {
  MakeFolderOf(c.Owner, plan);
  PostText(c, ReportKind::StatusText, DownloadingText(work));
  work.TempArchive = c.Owner.TempArchive(plan.Path);
  NoteContentNames(c, work, plan);
  if (!work.Choice.Mirror) ChooseMirror(c, work);
}

void NoteContentNames(const PassContext& c, RecordWork& work, const RecordPlan& plan) {
  work.Content = c.Content ? c.Content->Of(plan.Path, plan.CrcText) : nullptr;
}

bool ChooseMirror(const PassContext& c, RecordWork& work) {
  MirrorChoice& choice = work.Choice;
  if (!c.Mirrors) return false;  // UpdatesUrl alone, as ArchiveUrl gives it
  if (!choice.Choose(*c.Mirrors)) return false;
  // A part another mirror left is continued here when this one has the same
  // validator: note it, so that a mismatch of the whole is not blamed on this
  // mirror alone.
  choice.PartBefore = choice.PartFrom && *choice.PartFrom != *choice.Mirror &&
                      platform::FileExists(PartialNameOf(work.TempArchive)) &&
                      platform::FileExists(ValidatorNameOf(work.TempArchive));
  return true;
}

void FetchEnded(const PassContext& c, RecordWork& work) {
  if (c.Mirrors) work.Choice.Ended(*c.Mirrors);
}

bool MoveOn(const PassContext& c, RecordWork& work, bool mirrorFault) {
  MirrorChoice& choice = work.Choice;
  FetchEnded(c, work);
  if (!mirrorFault || !c.Mirrors || !choice.Mirror || c.Stop.IsSet()) return false;
  if (work.Content && !choice.PlainName) {
    // The content name is missing or bad here (an object not copied, a broken
    // cache): the archive's usual name on the same mirror before it is blamed.
    choice.PlainName = true;
    choice.Again(*c.Mirrors);
    return true;
  }
  const bool partNow = platform::FileExists(PartialNameOf(work.TempArchive));
  if (choice.PartBefore && !partNow && !choice.FreshAgain) {
    // The whole failed after the fetch went on from a kept part: the part may be
    // what was wrong. Once more from the same mirror, from byte 0.
    choice.FreshAgain = true;
    choice.PartBefore = false;
    platform::RemoveFileWithin(ValidatorNameOf(work.TempArchive), c.Owner.BaseDir);
    choice.Again(*c.Mirrors);
    return true;
  }
  choice.PartFrom = partNow ? choice.Mirror : std::nullopt;
  c.Mirrors->SetAside(*choice.Mirror);
  choice.PlainName = false;  // the next mirror is asked for the content name first
  return ChooseMirror(c, work);
}

TransferRequest ArchiveRequest(const PassContext& c, const RecordWork& work, const RecordPlan& plan,
                               FetchObserver& observer) {
  return TransferRequest{ArchiveUrlOf(c, work, plan), work.TempArchive, true,
                         RetryOptionsOf(c, work, ArchiveOptions(c, plan)), &observer};
}

void ClearAway(const PassContext& c, const RecordWork& work) {
  c.Zip.CloseArchive();
  if (!work.TempArchive.empty()) platform::RemoveFileWithin(work.TempArchive, c.Owner.BaseDir);
}

std::string DownloadingText(const RecordWork& work) {
  return "Downloading " + work.Name + " ...";
}

std::string DownloadingCountText(std::size_t count) {
  return "Downloading " + std::to_string(count) + " files ...";
}

bool IsFetchFailure(const std::exception& e, const TransferResult& fetched) {
  return fetched.Transient && std::string_view(e.what()) == kDownloadFailedMessage;
}

std::string ErrorText(const RecordWork& work, const std::exception& e) {
  return FailureText(work.Name, FailureMessage(e));
}

namespace {

std::vector<std::string> LocalFiles(const PassContext& c) {
  std::vector<std::string> files;
  for (const std::string& record : c.Owner.PendingList) {
    RecordWork work;
    try {
      files.push_back(ReadRecord(c.Owner, record, work).LocalFile);
    } catch (const std::exception&) {
      files.emplace_back();  // raised again at its turn
    }
  }
  return files;
}

}  // namespace

CurrentCrcs::CurrentCrcs(const PassContext& c, unsigned readers)
    // Far ahead: a reader held up by a large file must not hold the others up.
    : ahead_(LocalFiles(c), readers, std::max<std::size_t>(8, 256 * std::size_t{readers})) {}

std::string CurrentCrcs::Of(std::size_t index, const RecordPlan& plan) {
  std::string text;
  if (index < kept_.size()) {
    if (const auto it = failed_.find(index); it != failed_.end())
      std::rethrow_exception(it->second);
    // One the first round passed over is read now.
    text = kept_[index] ? *kept_[index] : CurrentCrcText(plan.LocalFile);
  } else if (!keeping_) {
    text = ahead_.Take(index);
  } else {
    kept_.resize(index + 1);
    try {
      kept_[index] = ahead_.Take(index);
    } catch (const std::exception&) {
      failed_.emplace(index, std::current_exception());
      throw;
    }
    text = *kept_[index];
  }
  return replaced_.count(Key(plan)) ? CurrentCrcText(plan.LocalFile) : text;
}

std::string CurrentCrcs::Key(const RecordPlan& plan) {
  return platform::NativePath(plan.LocalFile);
}
}  // namespace duskmere::pass
