// The trusted comments of the update tree's signatures: one line of fields under
// the global signature, which minisign -Vm prints and the launcher reads back
// strictly. Two forms, each a tag and then its fields in this order, one blank
// between them:
//   duskmere-list serial=<serial> expires=<seconds since 1970 UTC>   (updates.lst)
//   duskmere-file path=<path> crc=<CRC text> size=<size>             (an archive)
// Numbers are decimal without leading zeros. Values are encoded so that a blank
// cannot end one early: "%" followed by two upper-case hexadecimal digits stands
// for every byte outside "!".."~" and for "%" and "="; nothing else is encoded,
// so each value has exactly one encoding. Any other text is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace duskmere {

// What a signed update list's comment says: its release serial, which grows with
// every publish, and the moment after which the list must no longer be taken.
struct ListComment {
  std::uint64_t Serial = 0;
  std::int64_t Expires = 0;  // seconds since 1970-01-01 UTC
};

// What a signed archive's comment says: the record it was published under.
struct FileComment {
  std::string Path;     // the record's path ("\" between folders), or the launcher's name
  std::string CrcText;  // the record's CRC text
  std::string Size;     // the record's size field
};

// The largest serial and expiry a comment may carry (they stay signed 64-bit).
inline constexpr std::uint64_t kMaxCommentNumber = 9'223'372'036'854'775'807u;

std::string FormatListComment(const ListComment& comment);
std::string FormatFileComment(const FileComment& comment);

// The comment's fields; nothing for any text that is not exactly of its form.
std::optional<ListComment> ParseListComment(std::string_view text);
std::optional<FileComment> ParseFileComment(std::string_view text);

// A value in its one encoding, and back; DecodeCommentValue gives nothing for a
// text that is not an encoding (a raw blank or "=", a bad or needless "%" escape).
std::string EncodeCommentValue(std::string_view value);
std::optional<std::string> DecodeCommentValue(std::string_view text);

// A number as the comments write it: decimal digits without leading zeros, at
// most kMaxCommentNumber; nothing for any other text.
std::optional<std::uint64_t> ParseCommentNumber(std::string_view text);

// A moment as "YYYY-MM-DD HH:MM:SS UTC", for the texts that name an expiry.
std::string UtcTimeText(std::int64_t seconds);

}  // namespace duskmere
