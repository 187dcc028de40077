// The start-up queue of the kept update list, kept beside it (kQueueCacheName in
// BaseDir), so that a launch whose list is the kept one, unchanged, need not pass
// over all its records again. It is keyed by the size and CRC of every byte of the
// list as this launch read it and by the queue's mode: a cache of another list or
// mode, or one damaged or cut short, is never used, and is made again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Launcher.h"

namespace duskmere {

// The size and CRC-32 of a list's bytes, all of them read and checked at this run.
struct ListKey {
  std::uint64_t Size = 0;
  std::uint32_t Crc = 0;
  bool operator==(const ListKey&) const = default;
};

// The cache's file: BaseDir + kQueueCacheName.
std::string QueueCachePath(const Launcher& launcher);

// What QueueRecords appends for one list and mode, and the list's section names
// (IniFile::SectionNames).
struct CachedQueue {
  std::vector<std::string> Pending;
  std::vector<PassedOverRecord> PassedOver;
  std::vector<std::string> Sections;
};

// The queue the cache holds for the list of key in mode; nothing when the file is
// missing, unreadable, damaged, cut short or of another key or mode. Never raises.
std::optional<CachedQueue> ReadQueueCache(const Launcher& launcher, const ListKey& key, int mode);

// The section names the cache holds for the list of key, whatever the mode it
// was queued in; nothing as ReadQueueCache gives nothing. Never raises.
std::optional<std::vector<std::string>> CachedListSections(const Launcher& launcher,
                                                           const ListKey& key);

// Replaces the cache with queue, for the list of key in mode; a cache that cannot
// be written is removed. Never raises.
void WriteQueueCache(const Launcher& launcher, const ListKey& key, int mode,
                     const CachedQueue& queue);

// QueueRecords(launcher, mode) for BaseDir + "updates.lst" whose bytes this run
// read and found to be those of key: from the cache when it holds that key and
// mode, otherwise queued from the list and the cache written for the next run.
// Either way ListSections is set to the list's section names.
void QueueKeptRecords(Launcher& launcher, const ListKey& key, int mode);

// False only when ListSections is known and holds no section named section (in
// any case): whether a read of that section of updates.lst can find anything.
bool ListMayHoldSection(const Launcher& launcher, std::string_view section);

// Removes the cache; never raises.
void DropQueueCache(const Launcher& launcher);

}  // namespace duskmere
