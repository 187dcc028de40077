// The update list (updates.lst): the records of one group queued for a pass. A
// record itself is read and written through update/list/UpdateRecord.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/IniFile.h"
#include "core/Launcher.h"
#include "update/list/UpdateRecord.h"

namespace duskmere {

inline constexpr int kStartupMode = 1;    // records of group kStartupGroup
inline constexpr int kFullCheckMode = 2;  // records of group kFullCheckGroup

// The section and key in which a signed list announces mirrors of its own: base
// addresses separated by blanks, as Mirrors of updater.ini.
inline constexpr const char* kListMirrorsSection = "mirrors";
inline constexpr const char* kListMirrorsKey = "Urls";

// The reason given for a record that is longer than a read of the list returns.
inline constexpr const char* kRecordCutMessage =
    "The update list record is longer than 2047 characters";

// The most bytes of an update list taken under MaxListMiB maxListMiB.
std::uint64_t ListByteLimit(std::int32_t maxListMiB);
// How long a list of up to limit bytes may take to arrive: 5 minutes, and the
// time the limit takes at 256 KiB a second.
std::chrono::milliseconds ListDeadline(std::uint64_t limit);

// Appends to PendingList the records F1 .. F(fcount-1) of BaseDir + "updates.lst"
// whose RecordGroup is "c" (mode 1) or "n" (mode 2). Nothing for a missing list.
// A record longer than a read returns has lost its end, group letter included: it
// goes to PassedOver in either mode, named by RecordDisplayName, never to PendingList.
void QueueRecords(Launcher& launcher, int mode);

// One value of a counted section (files' F<k>, chunks' C<k>).
struct NumberedValue {
  std::int64_t Number;     // k
  std::string_view Value;  // as a read of the key gives it, inside the section
  bool Cut;                // longer than a read returns
};

// The non-empty values of the keys <letter>1 .. <letter>(count-1) that section
// holds, in number order: the result of reading every number, at the cost of the
// keys that are there (a count of two thousand million costs nothing). A key a
// read by number never names (F0, F01, F+1) is never taken.
std::vector<NumberedValue> NumberedValues(const IniSection& section, char letter,
                                          std::int32_t count);

// The section in which a list gives the size of a record's file, its content
// unpacked, where its archive's size would understate it: S<k> for the record
// F<k>, counted by fcount as the records are. Launchers that know no sizes pass
// over it.
inline constexpr const char* kSizesSection = "sizes";

// The sizes section of the list at listPath, by the text of the record F<k> it
// gives the size of (as QueueRecords puts it in PendingList). A size that is no
// whole number, or a record that is not there, is passed over. Never raises.
std::unordered_map<std::string, std::uint64_t> ReadContentSizes(const std::string& listPath);

// True when BaseDir + "updates.lst" is an update list: it has a section files
// whose fcount is a number of 0 or more. An error page, or a file without that
// section or count, is none.
bool IsUpdateList(const Launcher& launcher);

// source with every occurrence of find replaced, left to right, without overlap.
// An empty find occurs nowhere.
std::string ReplaceAll(std::string_view source, std::string_view find,
                       std::string_view replacement);

}  // namespace duskmere
