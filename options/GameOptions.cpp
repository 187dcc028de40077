#include "options/GameOptions.h"

#include "core/IniFile.h"
#include "platform/Error.h"
#include "platform/Platform.h"
#include "platform/Text.h"

namespace duskmere {
namespace {

constexpr const char* kVideo = "Video";
constexpr const char* kGame = "Game";

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Reads text as a decimal number: sign, digits, optional "." and fraction digits,
// optional exponent. Returns nothing when the text is not such a number, else
// whether the number is zero (the exponent cannot make a mantissa zero or nonzero).
std::optional<bool> NumberIsZero(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  bool zero = true;
  const std::size_t digitsBegin = i;
  for (; i < text.size() && IsDigit(text[i]); ++i) zero = zero && text[i] == '0';
  if (i == digitsBegin) return std::nullopt;
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && IsDigit(text[i]); ++i) zero = zero && text[i] == '0';
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const std::size_t exponentBegin = i;
    while (i < text.size() && IsDigit(text[i])) ++i;
    if (i == exponentBegin) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  return zero;
}

// The index of value in a list of values, or nothing.
template <typename List>
std::optional<int> IndexOf(const List& list, int value) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i] == value) return static_cast<int>(i);
  }
  return std::nullopt;
}

}  // namespace

std::string GameOptionsPath(std::string_view folder) {
  return platform::NativePath(std::string(folder) + "\\system\\option.ini");
}

bool ParseBooleanText(std::string_view text) {
  if (auto zero = NumberIsZero(text)) return !*zero;
  if (platform::SameText(text, "true")) return true;
  if (platform::SameText(text, "false")) return false;
  throw Error("'" + std::string(text) + "' is not a valid boolean value");
}

void LoadGameOptions(std::string_view folder, GameOptions& options) {
  const IniFile ini(GameOptionsPath(folder));
  // Only the sum of width and height picks the item (600 x 800 reads as 800x600);
  // summed in 64 bits so that two large stored values cannot overflow.
  const std::int64_t sum = std::int64_t{ini.ReadInteger(kVideo, "GamePlayViewportX", 0)} +
                           ini.ReadInteger(kVideo, "GamePlayViewportY", 0);
  for (std::size_t i = 0; i < kResolutions.size(); ++i) {
    if (sum == kResolutions[i].Width + kResolutions[i].Height)
      options.Resolution = static_cast<int>(i);
  }
  if (auto colour = IndexOf(kColourBits, ini.ReadInteger(kVideo, "ColorBits", 0))) {
    options.Colour = colour;
  }
  if (auto refresh = IndexOf(kRefreshRates, ini.ReadInteger(kVideo, "RefreshRate", 0))) {
    options.Refresh = refresh;
  }
  options.LowDetail = ParseBooleanText(ini.ReadString(kVideo, "IsKeepMinFrameRate", "true"));
  options.FullScreen = ParseBooleanText(ini.ReadString(kVideo, "StartupFullScreen", "false"));
  const std::int32_t loot = ini.ReadInteger(kGame, "PartyLooting", 0);
  options.Loot = loot >= 0 && loot < static_cast<std::int32_t>(kLootTexts.size())
                     ? std::optional<int>(loot)
                     : std::nullopt;
}

void SaveGameOptions(std::string_view folder, const GameOptions& options) {
  IniFile ini(GameOptionsPath(folder));
  if (options.Resolution) {
    const Resolution& r = kResolutions.at(static_cast<std::size_t>(*options.Resolution));
    ini.WriteString(kVideo, "GamePlayViewportX", std::to_string(r.Width));
    ini.WriteString(kVideo, "GamePlayViewportY", std::to_string(r.Height));
  }
  if (options.Colour) {
    ini.WriteString(kVideo, "ColorBits",
                    std::to_string(kColourBits.at(static_cast<std::size_t>(*options.Colour))));
  }
  if (options.Refresh) {
    ini.WriteString(kVideo, "RefreshRate",
                    std::to_string(kRefreshRates.at(static_cast<std::size_t>(*options.Refresh))));
  }
  ini.WriteString(kVideo, "IsKeepMinFrameRate", options.LowDetail ? "true" : "false");
  ini.WriteString(kVideo, "StartupFullScreen", options.FullScreen ? "true" : "false");
  if (options.Loot) {
    ini.WriteString(kGame, "PartyLooting", std::to_string(*options.Loot));
  }
}

}  // namespace duskmere
