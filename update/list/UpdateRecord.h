// One record of the update list: a client file's "<path>|<crc>|<size>|<group>"
// (F1, F2, ... of section files) or the launcher's own "<name>|<crc>|<size>" (IAM
// of section self). Fields are cut at "|", empty ones dropped, and counted from the
// last one, so anything before the path is ignored. This is the one place that
// knows where each field stands; the list reader, the pass, the self-update and
// the publisher all read and write records through it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace duskmere {

inline constexpr char kStartupGroup = 'c';    // checked by the start-up pass
inline constexpr char kFullCheckGroup = 'n';  // checked by Full Check only

enum class RecordForm {
  File,      // path, CRC text, size, group
  Launcher,  // name, CRC text, size
};

struct UpdateRecord {
  std::string Path;     // "\" between folders; in the launcher's record its file name
  std::string CrcText;  // CrcText of the file's content
  std::string Size;     // the archive's size in bytes, as written (see ParseRecordSize)
  char Group = '\0';    // the last character of the group field; '\0' in the launcher's form
};

// The non-empty fields of record, cut at any character of separators, last field
// first.
std::vector<std::string> SplitRecord(std::string_view record, std::string_view separators);

// The record of the given form in text; nothing when it has too few fields. The
// size is taken as text: a record whose path is refused is skipped before it is read.
std::optional<UpdateRecord> TryParseUpdateRecord(std::string_view text, RecordForm form);

// As TryParseUpdateRecord. Raises Error "The update list record has too few fields".
UpdateRecord ParseUpdateRecord(std::string_view text, RecordForm form);

// The text of a record in the given form (the launcher's leaves the group out).
std::string FormatUpdateRecord(const UpdateRecord& record, RecordForm form);

// The group a record's text is queued by, before it is parsed: its last character
// ('\0' for an empty text).
char RecordGroup(std::string_view text);

// The name a record is shown by while it cannot be parsed: its first field after
// the last "\" (usually the file's name), or the whole text when it has no field.
std::string RecordDisplayName(std::string_view text);

// A size field: a whole decimal number of 0 or more. Raises Error
// "Invalid file size \"<text>\"" for anything else.
std::int64_t ParseRecordSize(std::string_view text);

// True when the path is relative and stays inside the base folder: it does not
// begin with "\" or "/", holds no ":" and no segment is "..".
bool IsAcceptablePath(std::string_view path);

// True when the path names, at the top of the base folder, a file no update may
// replace: updater.ini, the state file, updates.lst or its signature, the kept list and
// its queue cache. Letter case,
// "." and empty segments and trailing dots and blanks (which Windows drops) do not
// hide them.
bool IsProtectedTarget(std::string_view path);
// Why a record that names such a file fails.
inline constexpr const char* kProtectedFileMessage = "protected file, never updated";

// True for a name that may go into the restart script: not empty, not dots alone,
// no folder or drive part, none of the characters the command interpreter treats
// as separators or specially (blank , ; = & | < > ^ % ") and no control character.
bool IsPlainFileName(std::string_view name);

// The part of a path text after its last "\" (the whole text when it has none).
std::string_view NameAfterLastBackslash(std::string_view path);

}  // namespace duskmere
