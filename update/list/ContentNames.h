// The list's content section: for a record, the names under which the tree also
// holds its archive (and its chunk index), named by their content. Such a name never
// holds other bytes, so a cache in front of the server may keep it forever, while
// "<path>.zip" keeps its place for launchers that know no such section. A name
// vouches for nothing: what it fetches is checked as the archive or index always is.
//
//   [content]
//   ncount=3
//   N1=maps\World01.map|1170430103|content/3f/3f...e1.zip
//   N2=system\Engine.dll|2514986317|content/ab/ab...cd.zip|content/12/12...ef.cidx
//
// Each value: the record's path, the CRC text of the content the names hold, the
// archive's name, and the chunk index's when the file has one.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace duskmere {

inline constexpr const char* kContentSection = "content";
inline constexpr const char* kContentCountKey = "ncount";
inline constexpr char kContentKeyLetter = 'N';
// The folder of the tree that holds them: "content/ab/abcdef..." (the first two
// digits make the folder) followed by ".zip" or ".cidx".
inline constexpr const char* kContentFolder = "content";
// The longest name a list may give.
inline constexpr std::size_t kMaxContentNameLength = 255;

struct ContentNames {
  std::string CrcText;  // of the content both names hold
  std::string Archive;  // the archive's name under the base address
  std::string Index;    // the chunk index's; empty when none
};

// True for a name that may follow a base address as it is: 1 to
// kMaxContentNameLength characters of letters, digits, ".", "_" and "-" in
// segments separated by single "/", none of them "." or "..", none empty (so no
// "/" at either end). Nothing that a URL or a path reads as anything but a
// relative file name: no "?", "#", "%", ":", "\", blank or control character.
bool IsPlainRelativeName(std::string_view name);

// "path|CRC|archive" or "path|CRC|archive|index".
std::string ContentNamesValue(std::string_view listPath, const ContentNames& names);

// The section of the list at listPath, by the record path it names: keys
// N1 .. N(ncount-1); with only, just the entries of those paths. A value that is
// not path, CRC and one or two plain names (IsPlainRelativeName) is passed over.
// Never raises.
std::map<std::string, ContentNames> ReadContentNames(const std::string& listPath,
                                                     const std::set<std::string>* only = nullptr);

// The names of the record's content: its path's entry when that is for crcText,
// else nullptr (the names are of another content, and "<path>.zip" serves).
const ContentNames* ContentNamesOf(const std::map<std::string, ContentNames>& section,
                                   const std::string& path, std::string_view crcText);

// The section of one list for a set of paths, read at the first question: a pass
// that fetches nothing never reads it. Used by one thread.
class ContentNamesOnDemand {
 public:
  ContentNamesOnDemand(std::string listPath, std::set<std::string> paths)
      : listPath_(std::move(listPath)), paths_(std::move(paths)) {}
  // ContentNamesOf the section's entries for the paths.
  const ContentNames* Of(const std::string& path, std::string_view crcText);

 private:
  std::string listPath_;
  std::set<std::string> paths_;
  std::optional<std::map<std::string, ContentNames>> read_;
};

}  // namespace duskmere
