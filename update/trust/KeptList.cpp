#include "update/trust/KeptList.h"

#include <algorithm>
#include <array>
#include <vector>

#include "platform/Error.h"
#include "platform/File.h"
#include "platform/Platform.h"
#include "update/list/Crc.h"

namespace duskmere {

namespace {

// The file: this first line, then "key value" lines, an empty line, and the
// parts' bytes, the list's first.
constexpr std::string_view kMagic = "duskmere-kept 1";
// The head is small: an address and four validators, each one line.
constexpr std::size_t kMaxHead = 16 * 1024;
constexpr std::size_t kBlock = 64 * 1024;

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

std::optional<KeptList> ParseHead(std::string_view text, std::uint64_t fileSize) {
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
  kept.List.Offset = end + 2;
  if (haveSignature) {
    signature.Offset = kept.List.Offset + kept.List.Size;
    kept.Signature = signature;
  }
  const KeptEntry& last = kept.Signature ? *kept.Signature : kept.List;
  // Sizes from the file itself, but checked against what is there before use.
  if (last.Offset < kept.List.Offset || last.Offset + last.Size != fileSize) return std::nullopt;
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
    kept = ParseHead(head, file.Status().Size);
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
                     const std::string& target, ListKey* read) {
  const KeptEntry* entry = kept.Part(part);
  if (!entry) return false;
  platform::RandomAccessFile in;
  bool whole = in.TryOpen(KeptListPath(launcher)) == 0;
  platform::AtomicFile out;
  out.Create(target, platform::Flush::None, launcher.BaseDir);
  std::vector<char> buffer(kBlock);
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::uint64_t done = 0; whole && done < entry->Size;) {
    std::size_t n = 0;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, entry->Size - done));
    if (in.TryReadAt(entry->Offset + done, buffer.data(), want, n) != 0 || n == 0) {
      whole = false;
      break;
    }
    out.Write(buffer.data(), n);
    crc = CrcUpdate(crc, buffer.data(), n);
    done += n;
  }
  in.TryClose();
  if (!whole || (crc ^ 0xFFFFFFFFu) != entry->Crc) {
    out.Discard();
    platform::RemoveFileWithin(target, launcher.BaseDir);
    DropKeptList(launcher);
    return false;
  }
  out.Commit();
  if (read) *read = {entry->Size, crc ^ 0xFFFFFFFFu};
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
  // The head comes first but holds the parts' sizes and CRCs: they are measured
  // before, and the copy is checked against them after.
  const std::uint32_t listCrc = FileCrc(listPath);
  const std::optional<std::uint64_t> listSize = platform::FileSize(listPath);
  std::optional<std::uint32_t> signatureCrc;
  std::optional<std::uint64_t> signatureSize;
  if (!signaturePath.empty()) {
    signatureCrc = FileCrc(signaturePath);
    signatureSize = platform::FileSize(signaturePath);
  }
  if (!listSize || (!signaturePath.empty() && !signatureSize)) {
    DropKeptList(launcher);
    return;
  }
  std::string head = std::string(kMagic) + "\n" + "url " + url + "\n" + "list " +
                     std::to_string(*listSize) + " " + std::to_string(listCrc) + "\n" + listLines;
  if (signatureSize) {
    head += "signature " + std::to_string(*signatureSize) + " " + std::to_string(*signatureCrc) +
            "\n" + ValidatorLines("signature", signature);
  }
  head += "\n";
  platform::AtomicFile out;
  // Flushed content first: after a crash the name holds the old file or the new.
  out.Create(KeptListPath(launcher), platform::Flush::Content, launcher.BaseDir);
  out.Write(head.data(), head.size());
  const auto copiedList = CopyInto(out, listPath);
  bool same = copiedList == std::make_pair(*listSize, listCrc);
  if (signatureSize) {
    same = same && CopyInto(out, signaturePath) == std::make_pair(*signatureSize, *signatureCrc);
  }
  if (!same) {
    // Changed while it was copied: nothing trustworthy to keep.
    out.Discard();
    DropKeptList(launcher);
    return;
  }
  out.Commit();
}

KeptFetch FetchUnlessKept(const Launcher& launcher, const std::optional<KeptList>& kept,
                          KeptPart part, const std::string& url, const std::string& path,
                          FetchObserver& observer, const DownloadOptions& options,
                          TransferEngine* engine) {
  const KeptEntry* entry = kept ? kept->Part(part) : nullptr;
  const Validators none;
  KeptFetch out;
  ConditionalFetch got =
      DownloadIfChanged(url, path, observer, options, entry ? entry->From : none, true, engine);
  if (got.NotModified && !RestoreKeptPart(launcher, *kept, part, path, &out.Read)) {
    // The kept copy is damaged: the whole file from the server.
    got = DownloadIfChanged(url, path, observer, options, none, true, engine);
  } else if (got.NotModified) {
    out.FromKept = true;
  }
  out.Complete = got.Complete && !(got.NotModified && !out.FromKept);
  out.Got = got.Got;
  out.Reason = got.Reason;
  // A 304 may leave out the validators; those kept still stand.
  if (out.FromKept && out.Got.Empty()) out.Got = entry->From;
  return out;
}

}  // namespace duskmere
