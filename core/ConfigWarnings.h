// What is wrong with updater.ini that the launcher works around: a value that is
// not a number or out of its range (the launcher then takes the default or the
// nearest bound), and an UpdatesUrl that is missing from [main] while a key or a
// section of the file looks like the one meant. Plain texts, for standard error
// and for the reason of a list that cannot be fetched.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace duskmere {

class IniFile;

// A number key of section main read by the profile-file rules, with the warning
// when its text was there but not a number ("... is not a number; <def> is
// used") or outside [low, high] ("... is below/above ...": the bound is used).
struct NumberSetting {
  std::int32_t Value = 0;
  std::optional<std::string> Warning;
};
NumberSetting ReadNumberSetting(const IniFile& ini, std::string_view key, std::int32_t def,
                                std::int32_t low, std::int32_t high);

// With no UpdatesUrl in [main]: "updater.ini has no UpdatesUrl in [main]", and the
// look-alike the file has instead (a key spelled nearly so in any section, or
// UpdatesUrl itself in another section). Nothing when [main] holds UpdatesUrl.
std::optional<std::string> MissingUpdatesUrlWarning(const IniFile& ini);

// How many single-letter edits (insert, delete, change), letter case aside, make
// a into b.
std::size_t EditDistance(std::string_view a, std::string_view b);

}  // namespace duskmere
