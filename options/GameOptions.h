// The game client's own option file ("system\option.ini" under the client's folder)
// and the seven settings the options dialog edits. Plain C++: the dialog maps these
// selections to its controls, the tests use them directly.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace duskmere {

// One entry of the resolution list.
struct Resolution {
  const char* Text;
  int Width;
  int Height;
};

// The items of the four lists, in list order.
inline constexpr std::array<Resolution, 5> kResolutions{{{"640x480", 640, 480},
                                                         {"800x600", 800, 600},
                                                         {"1024x768", 1024, 768},
                                                         {"1280x960", 1280, 960},
                                                         {"1280x1024", 1280, 1024}}};
inline constexpr std::array<const char*, 2> kColourTexts{"32 Bit", "16 Bit"};
inline constexpr std::array<int, 2> kColourBits{32, 16};
inline constexpr std::array<const char*, 4> kRefreshTexts{"60 hz", "75 hz", "85 hz", "100 hz"};
inline constexpr std::array<int, 4> kRefreshRates{60, 75, 85, 100};
inline constexpr std::array<const char*, 5> kLootTexts{
    "Finders Keepers", "Random", "Random including spoil", "By turn", "By turn including spoil"};

// The dialog's selections: a list index, or nothing when the list has no selection.
// The initial state is the dialog's before loading: nothing selected, both unchecked.
struct GameOptions {
  std::optional<int> Resolution;
  std::optional<int> Colour;
  std::optional<int> Refresh;
  bool LowDetail = false;
  bool FullScreen = false;
  std::optional<int> Loot;

  bool operator==(const GameOptions&) const = default;
};

// The option file's path text for a client folder (a native folder path).
std::string GameOptionsPath(std::string_view folder);

// Reads a Boolean text: a number (sign, digits, "." fraction, exponent) is true when
// not zero; otherwise "true"/"false" in any letter case. Raises Error
// "'<text>' is not a valid boolean value" for anything else.
bool ParseBooleanText(std::string_view text);

// Fills options from the option file under folder, setting each one in turn. A missing
// file or key gives its default; a value outside the lists leaves that list as it was
// (the loot list without selection). Raises Error at a bad Boolean text: the settings
// before it are set already, the later ones keep what options held.
void LoadGameOptions(std::string_view folder, GameOptions& options);

// Writes the selections to the option file under folder, one key at a time; a list
// without selection leaves its keys untouched. Raises Error "Unable to write to
// <path>" at the first key that cannot be written; the keys before it stay written.
void SaveGameOptions(std::string_view folder, const GameOptions& options);

}  // namespace duskmere
