// The client files a server publishes: every regular file under the client folder,
// with the names the update list and the archive tree give it, and the rules for
// which names a record can carry.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace duskmere {

struct ClientFile {
  std::string Relative;  // "/" between folders: what --startup patterns see, and the
                         // archive's place under the output folder
  std::string ListPath;  // "\" between folders, as the record carries it
  std::string Source;    // native path of the content (a link's target, resolved)
  std::uint64_t Size = 0;
};

// Longest relative path whose record still fits an update-list value (2047
// characters) with the widest CRC, size and group fields.
inline constexpr std::size_t kMaxPublishedPath = 2047 - 24;

// Raises Error "Cannot publish "<relative>": <reason>" when the relative path ("/"
// between folders) cannot travel in a record and reach its archive: a "|", "\",
// ":", "#", "?", "%" or control character in it, a leading blank, "/" or ".."
// segment, more than kMaxPublishedPath characters, or the launcher's own list name.
void CheckPublishableName(std::string_view relative);

// Every regular file under clientDir (a native folder), sorted by ListPath in byte
// order. Links are followed when they stay inside clientDir. Raises Error for a
// name CheckPublishableName refuses, a link that points outside clientDir or
// nowhere, a link loop, anything that is neither file nor folder, or a folder
// that cannot be read.
std::vector<ClientFile> ListClientFiles(const std::string& clientDir);

// True when path (canonical) is folder (canonical) or lies inside it.
bool IsInsideFolder(std::string_view path, std::string_view folder);

}  // namespace duskmere
