#include "update/trust/KeptList.h"

#include <algorithm>
#include <array>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/Error.h"
#include "platform/File.h"
#include "platform/Platform.h"
#include "platform/Thread.h"
#include "platform/WorkPool.h"
#include "update/list/Crc.h"

namespace duskmere {

namespace {

// The head file (kKeptListName): this first line, then "key value" lines, an
// empty line, and the signature's bytes when there is one. The list's bytes stand
// alone in kKeptListDataName, so that a run takes them with a link, not a copy.
constexpr std::string_view kMagic = "duskmere-kept 2";
// The head is small: an address and four validators, each one line.
constexpr std::size_t kMaxHead = 16 * 1024;
constexpr std::size_t kBlock = 64 * 1024;
// From this size on a kept list is checked on threads of its own while the
// server is asked, in this many pieces at once; a smaller one costs less to
// check than threads to start.
constexpr std::uint64_t kCheckAlongsideBytes = 1024 * 1024;
constexpr std::size_t kCheckPieces = 4;

std::string KeptListDataPath(const Launcher& launcher) {
  return launcher.BaseDir + kKeptListDataName;
}

bool OneLine(std::string_view v) {
  return v.find_first_of("\r\n") == std::string_view::npos;
}

std::optional<std::uint64_t> Number(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// "size crc" of a part.
bool ParseSizeCrc(std::string_view v, KeptEntry& entry) {
  const std::size_t blank = v.find(' ');
  if (blank == std::string_view::npos) return false;
  const auto size = Number(v.substr(0, blank));
  const auto crc = Number(v.substr(blank + 1));
  if (!size || !crc || *crc > UINT32_MAX) return false;
  entry.Size = *size;
  entry.Crc = static_cast<std::uint32_t>(*crc);
  return true;
}

// The head of a kept list whose head file has headSize bytes and whose list file
// listSize (nothing when there is none).
std::optional<KeptList> ParseHead(std::string_view text, std::uint64_t headSize,
                                  std::optional<std::uint64_t> listSize) {
  const std::size_t end = text.find("\n\n");
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view head = text.substr(0, end + 1);
  KeptList kept;
  bool haveList = false, haveSignature = false;
  KeptEntry signature;
  bool first = true;
  while (!head.empty()) {
    const std::size_t nl = head.find('\n');
    const std::string_view line = head.substr(0, nl);
    head.remove_prefix(nl + 1);
    if (first) {
      if (line != kMagic) return std::nullopt;
      first = false;
      continue;
    }
    const std::size_t blank = line.find(' ');
    const std::string_view key = line.substr(0, blank);
    const std::string_view value =
        blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
    if (key == "url") {
      kept.Url = value;
    } else if (key == "list") {
      haveList = ParseSizeCrc(value, kept.List);
      if (!haveList) return std::nullopt;
    } else if (key == "list-etag") {
      kept.List.From.ETag = value;
    } else if (key == "list-date") {
      kept.List.From.LastModified = value;
    } else if (key == "signature") {
      haveSignature = ParseSizeCrc(value, signature);
      if (!haveSignature) return std::nullopt;
    } else if (key == "signature-etag") {
      signature.From.ETag = value;
    } else if (key == "signature-date") {
      signature.From.LastModified = value;
    }
  }
  if (!haveList) return std::nullopt;
  signature.Offset = end + 2;
  signature.InHead = true;
  if (haveSignature) kept.Signature = signature;
  // Sizes from the files themselves, but checked against what is there before use.
  if (headSize != signature.Offset + (haveSignature ? signature.Size : 0)) return std::nullopt;
  if (listSize != kept.List.Size) return std::nullopt;
  return kept;
}

// Appends the file at path to out in blocks; its size and CRC.
std::pair<std::uint64_t, std::uint32_t> CopyInto(platform::AtomicFile& out,
                                                 const std::string& path) {
  platform::SequentialFile in;
  in.Open(path);
  std::vector<char> buffer(kBlock);
  std::uint64_t size = 0;
  std::uint32_t crc = 0xFFFFFFFFu;
  for (;;) {
    const std::size_t n = in.Read(buffer.data(), buffer.size());
    if (n == 0) break;
    out.Write(buffer.data(), n);
    crc = CrcUpdate(crc, buffer.data(), n);
    size += n;
  }
  return {size, crc ^ 0xFFFFFFFFu};
}

// The CRC of the size bytes of path from offset (written to out and hasher too,
// when given), or nothing when the file cannot be read or does not hold them
// all, or, with fileSize, does not have that size.
std::optional<std::uint32_t> ReadPartCrc(const std::string& path, std::uint64_t offset,
                                         std::uint64_t size, std::optional<std::uint64_t> fileSize,
                                         platform::AtomicFile* out,
                                         ContentHasher* hasher = nullptr) {
  platform::RandomAccessFile in;
  if (in.TryOpen(path) != 0) return std::nullopt;
  if (fileSize && in.Status().Size != *fileSize) {
    in.TryClose();
    return std::nullopt;
  }
  std::vector<char> buffer(kBlock);
  std::uint32_t crc = 0xFFFFFFFFu;
  bool whole = true;
  for (std::uint64_t done = 0; done < size;) {
    std::size_t n = 0;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, size - done));
    if (in.TryReadAt(offset + done, buffer.data(), want, n) != 0 || n == 0) {
      whole = false;
      break;
    }
    if (out) out->Write(buffer.data(), n);
    if (hasher) hasher->Update(buffer.data(), n);
    crc = CrcUpdate(crc, buffer.data(), n);
    done += n;
  }
  in.TryClose();
  if (!whole) return std::nullopt;
  return crc ^ 0xFFFFFFFFu;
}

// The CRC of a kept list's file (and, when asked, its FileHash), read on threads
// of its own while the caller waits for the server: in kCheckPieces ranges at
// once, their CRCs joined; with the hash in one run, which takes the bytes in
// order. The caller starts one thread, which starts the others: a thread's start
// costs the caller's request its time.
class AlongsideCheck {
 public:
  AlongsideCheck(std::string path, std::uint64_t size, bool hash)
      : path_(std::move(path)), size_(size) {
    if (hash) hasher_.emplace();
    pieces_.resize(hash ? 1 : kCheckPieces);
    try {
      thread_ = platform::StartThread("kept-check", [this] { ReadAll(); });
      started_ = true;
    } catch (const std::system_error&) {
      // No thread to be had: the check runs after the answer instead.
    }
  }
  ~AlongsideCheck() { Join(); }
  AlongsideCheck(const AlongsideCheck&) = delete;
  AlongsideCheck& operator=(const AlongsideCheck&) = delete;

  // Waits for the reads: the CRC of the whole file, or nothing when a piece
  // could not be read or the file's size is not the one expected.
  std::optional<std::uint32_t> Crc() {
    if (!Join()) return std::nullopt;
    std::optional<std::uint32_t> crc;
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
      if (!pieces_[i]) return std::nullopt;
      const auto [from, to] = Range(i);
      crc = crc ? CrcCombine(*crc, *pieces_[i], to - from) : pieces_[i];
    }
    return crc;
  }

  // After Crc, with the hash asked for and every byte read.
  std::optional<FileHashBytes> Hash() {
    if (!hasher_ || !Crc()) return std::nullopt;
    return hasher_->Final();
  }

 private:
  void ReadAll() {
    const auto piece = [this](std::size_t i) {
      const auto [from, to] = Range(i);
      pieces_[i] =
          ReadPartCrc(path_, from, to - from, size_, nullptr, hasher_ ? &*hasher_ : nullptr);
    };
    try {
      platform::WorkPool pool("kept-check", static_cast<unsigned>(pieces_.size() - 1));
      pool.Run(pieces_.size(), piece);
    } catch (const std::system_error&) {
      for (std::size_t i = 0; i < pieces_.size(); ++i) {
        if (!pieces_[i]) piece(i);
      }
    }
  }

  // Whether the reads ran; waits for them.
  bool Join() {
    if (thread_.joinable()) thread_.join();
    return started_;
  }

  std::pair<std::uint64_t, std::uint64_t> Range(std::size_t i) const {
    const std::uint64_t share = size_ / pieces_.size();
    return {i * share, i + 1 == pieces_.size() ? size_ : (i + 1) * share};
  }

  const std::string path_;
  const std::uint64_t size_;
  std::optional<ContentHasher> hasher_;
  std::vector<std::optional<std::uint32_t>> pieces_;
  std::thread thread_;
  bool started_ = false;
};

std::string ValidatorLines(const std::string& prefix, const Validators& v) {
  std::string out;
  if (!v.ETag.empty() && OneLine(v.ETag)) out += prefix + "-etag " + v.ETag + "\n";
  if (!v.LastModified.empty() && OneLine(v.LastModified))
    out += prefix + "-date " + v.LastModified + "\n";
  return out;
}

}  // namespace

std::string KeptListPath(const Launcher& launcher) {
  return launcher.BaseDir + kKeptListName;
}

void DropKeptList(const Launcher& launcher) {
  platform::RemoveFileWithin(KeptListPath(launcher), launcher.BaseDir);
  platform::RemoveFileWithin(KeptListDataPath(launcher), launcher.BaseDir);
  DropQueueCache(launcher);
}

std::optional<KeptList> PeekKeptList(const Launcher& launcher, const std::string& url,
                                     bool withSignature) {
  const std::string path = KeptListPath(launcher);
  platform::RandomAccessFile file;
  if (file.TryOpen(path) != 0) return std::nullopt;
  std::string head(kMaxHead, '\0');
  std::size_t n = 0;
  std::optional<KeptList> kept;
  if (file.TryReadAt(0, head.data(), head.size(), n) == 0) {
    head.resize(n);
    kept = ParseHead(head, file.Status().Size, platform::FileSize(KeptListDataPath(launcher)));
  }
  file.TryClose();
  if (!kept || kept->Url != url || kept->Signature.has_value() != withSignature ||
      kept->List.From.Empty()) {
    // Of another form, address or kind: of no use, and in the way of the next.
    if (kept || n > 0) DropKeptList(launcher);
    return std::nullopt;
  }
  return kept;
}

bool RestoreKeptPart(const Launcher& launcher, const KeptList& kept, KeptPart part,
                     const std::string& target, ListKey* read,
                     std::optional<std::uint32_t> listFileCrc, bool* linkedOut) {
  const KeptEntry* entry = kept.Part(part);
  if (!entry) return false;
  const std::string source = entry->InHead ? KeptListPath(launcher) : KeptListDataPath(launcher);
  // The list's file is linked, which costs nothing of its size, and its bytes are
  // checked as the target gives them (or were, in the file, just before); where
  // the file system has no links it is copied like the signature, checked on the way.
  const bool linked =
      !entry->InHead && platform::TryLinkFileOver(source, target, launcher.BaseDir) == 0;
  platform::AtomicFile out;
  if (!linked) out.Create(target, platform::Flush::None, launcher.BaseDir);
  const std::optional<std::uint32_t> crc =
      !linked       ? ReadPartCrc(source, entry->Offset, entry->Size, std::nullopt, &out)
      : listFileCrc ? listFileCrc
                    : ReadPartCrc(target, 0, entry->Size, entry->Size, nullptr);
  if (crc != entry->Crc) {
    out.Discard();
    platform::RemoveFileWithin(target, launcher.BaseDir);
    DropKeptList(launcher);
    return false;
  }
  if (!linked) out.Commit();
  if (read) *read = {entry->Size, *crc};
  if (linkedOut) *linkedOut = linked;
  return true;
}

void KeepList(const Launcher& launcher, const std::string& url, const std::string& listPath,
              const Validators& list, const std::string& signaturePath,
              const Validators& signature) {
  const std::string listLines = ValidatorLines("list", list);
  if (listLines.empty() || !OneLine(url)) {
    DropKeptList(launcher);
    return;
  }
  // The list's file is written first, its size and CRC taken in the copy; the head
  // names them, and the signature (a few hundred bytes) follows it.
  platform::AtomicFile data, out;
  data.Create(KeptListDataPath(launcher), platform::Flush::Content, launcher.BaseDir);
  const auto [listSize, listCrc] = CopyInto(data, listPath);
  std::string head = std::string(kMagic) + "\n" + "url " + url + "\n" + "list " +
                     std::to_string(listSize) + " " + std::to_string(listCrc) + "\n" + listLines;
  std::string signatureBytes;
  if (!signaturePath.empty()) {
    signatureBytes = platform::ReadFile(signaturePath);
    head += "signature " + std::to_string(signatureBytes.size()) + " " +
            std::to_string(CrcUpdate(0xFFFFFFFFu, signatureBytes.data(), signatureBytes.size()) ^
                           0xFFFFFFFFu) +
            "\n" + ValidatorLines("signature", signature);
  }
  head += "\n" + signatureBytes;
  // Flushed content first: after a crash each name holds its old file or its new
  // one, and a head that does not match its list's file is found out by the sizes
  // and CRC before use.
  out.Create(KeptListPath(launcher), platform::Flush::Content, launcher.BaseDir);
  out.Write(head.data(), head.size());
  const std::vector<int> committed = platform::AtomicFile::TryCommitTogether({&data, &out});
  if (committed[0] != 0 || committed[1] != 0) DropKeptList(launcher);
}

KeptFetch FetchUnlessKept(const Launcher& launcher, const std::optional<KeptList>& kept,
                          KeptPart part, const std::string& url, const std::string& path,
                          FetchObserver& observer, const DownloadOptions& options,
                          TransferEngine* engine, bool hashList) {
  const KeptEntry* entry = kept ? kept->Part(part) : nullptr;
  const Validators none;
  KeptFetch out;
  // A large kept list is read and checked while the server is asked whether it
  // changed: the answer's round trip hides the read, which a 304 then spares.
  std::optional<AlongsideCheck> check;
  if (entry && !entry->InHead && entry->Size >= kCheckAlongsideBytes) {
    check.emplace(KeptListDataPath(launcher), entry->Size, hashList);
  }
  ConditionalFetch got =
      DownloadIfChanged(url, path, observer, options, entry ? entry->From : none, true, engine);
  const std::optional<std::uint32_t> listFileCrc = check ? check->Crc() : std::nullopt;
  bool linked = false;
  if (got.NotModified &&
      !RestoreKeptPart(launcher, *kept, part, path, &out.Read, listFileCrc, &linked)) {
    // The kept copy is damaged: the whole file from the server.
    got = DownloadIfChanged(url, path, observer, options, none, true, engine);
  } else if (got.NotModified) {
    out.FromKept = true;
    // The hash is of the bytes checked, which are the target's only when it is a
    // second name of the file they were read from.
    if (linked && listFileCrc) out.Hash = check->Hash();
  }
  out.Complete = got.Complete && !(got.NotModified && !out.FromKept);
  out.Got = got.Got;
  out.Reason = got.Reason;
  // A 304 may leave out the validators; those kept still stand.
  if (out.FromKept && out.Got.Empty()) out.Got = entry->From;
  return out;
}

}  // namespace duskmere
