#include "update/list/QueueCache.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <string_view>

#include "core/IniFile.h"
#include "platform/File.h"
#include "platform/Platform.h"
#include "platform/Text.h"
#include "update/list/Crc.h"
#include "update/list/UpdateList.h"

namespace duskmere {

namespace {

// The file: one head line, "duskmere-queue 1 <list size> <list crc> <mode>
// <pending> <passed over> <sections> <body size> <body crc>", then the body:
// each pending record, each passed-over record's name and reason, each section
// name, every one as "<length>:<bytes>\n".
constexpr std::string_view kMagic = "duskmere-queue 1";

std::uint32_t Crc(std::string_view bytes) {
  return CrcUpdate(0xFFFFFFFFu, bytes.data(), bytes.size()) ^ 0xFFFFFFFFu;
}

void PutText(std::string& out, std::string_view text) {
  out += std::to_string(text.size());
  out += ':';
  out += text;
  out += '\n';
}

// A decimal number up to the next separator, which is consumed.
std::optional<std::uint64_t> TakeNumber(std::string_view& in, char separator) {
  const std::size_t end = in.find(separator);
  if (end == 0 || end == std::string_view::npos || end > 20) return std::nullopt;
  std::uint64_t n = 0;
  const auto [ptr, ec] = std::from_chars(in.data(), in.data() + end, n);
  if (ec != std::errc() || ptr != in.data() + end) return std::nullopt;
  in.remove_prefix(end + 1);
  return n;
}

std::optional<std::string> TakeText(std::string_view& in) {
  const std::optional<std::uint64_t> size = TakeNumber(in, ':');
  if (!size || *size >= in.size() || in[*size] != '\n') return std::nullopt;
  std::string text(in.substr(0, *size));
  in.remove_prefix(*size + 1);
  return text;
}

}  // namespace

std::string QueueCachePath(const Launcher& launcher) {
  return launcher.BaseDir + kQueueCacheName;
}

void DropQueueCache(const Launcher& launcher) {
  platform::RemoveFileWithin(QueueCachePath(launcher), launcher.BaseDir);
}

namespace {

// ReadQueueCache, of any mode when mode is not given.
std::optional<CachedQueue> ReadCache(const Launcher& launcher, const ListKey& key,
                                     std::optional<int> mode) {
  std::optional<std::string> file;
  try {
    file = platform::TryReadFile(QueueCachePath(launcher));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!file || file->compare(0, kMagic.size(), kMagic) != 0 || file->size() <= kMagic.size() ||
      (*file)[kMagic.size()] != ' ') {
    return std::nullopt;
  }
  std::string_view in(*file);
  in.remove_prefix(kMagic.size() + 1);
  const auto size = TakeNumber(in, ' ');
  const auto crc = TakeNumber(in, ' ');
  const auto cachedMode = TakeNumber(in, ' ');
  const auto pending = TakeNumber(in, ' ');
  const auto passed = TakeNumber(in, ' ');
  const auto sections = TakeNumber(in, ' ');
  const auto bodySize = TakeNumber(in, ' ');
  const auto bodyCrc = TakeNumber(in, '\n');
  if (!size || !crc || !cachedMode || !pending || !passed || !sections || !bodySize || !bodyCrc ||
      *size != key.Size || *crc != key.Crc || (mode && *mode < 0) ||
      (mode && *cachedMode != static_cast<std::uint64_t>(*mode)) || *bodySize != in.size() ||
      *bodyCrc != Crc(in)) {
    return std::nullopt;
  }
  // Each entry takes at least three bytes: counts the body cannot hold are damage.
  if (*pending > in.size() || *passed > in.size() || *sections > in.size()) return std::nullopt;
  CachedQueue queue;
  queue.Pending.reserve(*pending);
  for (std::uint64_t i = 0; i < *pending; ++i) {
    std::optional<std::string> record = TakeText(in);
    if (!record) return std::nullopt;
    queue.Pending.push_back(std::move(*record));
  }
  for (std::uint64_t i = 0; i < *passed; ++i) {
    std::optional<std::string> name = TakeText(in);
    std::optional<std::string> reason = name ? TakeText(in) : std::nullopt;
    if (!reason) return std::nullopt;
    queue.PassedOver.push_back({std::move(*name), std::move(*reason)});
  }
  for (std::uint64_t i = 0; i < *sections; ++i) {
    std::optional<std::string> name = TakeText(in);
    if (!name) return std::nullopt;
    queue.Sections.push_back(std::move(*name));
  }
  if (!in.empty()) return std::nullopt;
  return queue;
}

}  // namespace

std::optional<CachedQueue> ReadQueueCache(const Launcher& launcher, const ListKey& key, int mode) {
  return ReadCache(launcher, key, mode);
}

std::optional<std::vector<std::string>> CachedListSections(const Launcher& launcher,
                                                           const ListKey& key) {
  std::optional<CachedQueue> cached = ReadCache(launcher, key, std::nullopt);
  if (!cached) return std::nullopt;
  return std::move(cached->Sections);
}

void WriteQueueCache(const Launcher& launcher, const ListKey& key, int mode,
                     const CachedQueue& queue) {
  std::string body;
  for (const std::string& record : queue.Pending) PutText(body, record);
  for (const PassedOverRecord& r : queue.PassedOver) {
    PutText(body, r.Name);
    PutText(body, r.Reason);
  }
  for (const std::string& name : queue.Sections) PutText(body, name);
  const std::string head =
      std::string(kMagic) + " " + std::to_string(key.Size) + " " + std::to_string(key.Crc) + " " +
      std::to_string(mode) + " " + std::to_string(queue.Pending.size()) + " " +
      std::to_string(queue.PassedOver.size()) + " " + std::to_string(queue.Sections.size()) + " " +
      std::to_string(body.size()) + " " + std::to_string(Crc(body)) + "\n";
  try {
    platform::AtomicFile out;
    // A cache: after a crash its check finds it whole or ignores it.
    out.Create(QueueCachePath(launcher), platform::Flush::None, launcher.BaseDir);
    out.Write(head.data(), head.size());
    out.Write(body.data(), body.size());
    out.Commit();
  } catch (const std::exception&) {
    DropQueueCache(launcher);
  }
}

bool ListMayHoldSection(const Launcher& launcher, std::string_view section) {
  if (!launcher.ListSections) return true;
  return std::any_of(launcher.ListSections->begin(), launcher.ListSections->end(),
                     [&](const std::string& name) { return platform::SameText(name, section); });
}

void QueueKeptRecords(Launcher& launcher, const ListKey& key, int mode) {
  if (std::optional<CachedQueue> cached = ReadQueueCache(launcher, key, mode)) {
    for (std::string& record : cached->Pending) launcher.PendingList.push_back(std::move(record));
    for (PassedOverRecord& r : cached->PassedOver) launcher.PassedOver.push_back(std::move(r));
    launcher.ListSections = std::move(cached->Sections);
    return;
  }
  const std::size_t pendingBefore = launcher.PendingList.size();
  const std::size_t passedBefore = launcher.PassedOver.size();
  QueueRecords(launcher, mode);
  CachedQueue queue;
  queue.Pending.assign(launcher.PendingList.begin() + static_cast<std::ptrdiff_t>(pendingBefore),
                       launcher.PendingList.end());
  queue.PassedOver.assign(launcher.PassedOver.begin() + static_cast<std::ptrdiff_t>(passedBefore),
                          launcher.PassedOver.end());
  queue.Sections = IniFile(launcher.ListPath()).SectionNames();
  launcher.ListSections = queue.Sections;
  WriteQueueCache(launcher, key, mode, queue);
}

}  // namespace duskmere
