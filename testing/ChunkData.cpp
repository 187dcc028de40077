/*
 * Builds repeatable test contents from a seed, and edited copies of them whose new bytes come from
 * the same two generators.
 */
#include "testing/ChunkData.h"

#include <random>

namespace duskmere::testing {

std::string RandomBytes(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string out(size, '\0');
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    const std::uint64_t v = rng();
    // Shifting fixes the byte order, lowest first, whatever the machine's own. For size 11, one
    // draw fills bytes 0 to 7 and the last three take a draw each.
    for (int k = 0; k < 8; ++k) out[i + k] = static_cast<char>(v >> (8 * k));
  }
  for (; i < size; ++i) out[i] = static_cast<char>(rng());
  return out;
}

std::string TextBytes(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  static constexpr const char* kWords[] = {
      "sword",   "shield", "potion", "north", "south", "keep", "tower", "ember",
      "frost",   "guild",  "quest",  "spawn", "npc",   "loot", "rare",  "gold",
      "dungeon", "gate",   "bridge", "level", "skill", "mana", "armor", "forge"};
  std::string out;
  // A record is at most 22 characters, so the overrun that resize cuts off fits in the spare 64.
  out.reserve(size + 64);
  while (out.size() < size) {
    out += kWords[rng() % std::size(kWords)];
    out += ' ';
    out += kWords[rng() % std::size(kWords)];
    out += '=';
    out += std::to_string(rng() % 100000);
    out += (rng() % 4 == 0) ? '\n' : ';';
  }
  out.resize(size);
  return out;
}

std::string PatchEdit(const std::string& content, int regions, std::size_t regionSize,
                      std::size_t insertSize, bool text, std::uint64_t seed,
                      std::string* newBytes) {
  std::string out = content;
  auto fresh = [&](std::size_t n, std::uint64_t s) {
    std::string bytes = text ? TextBytes(n, s) : RandomBytes(n, s);
    if (newBytes != nullptr) *newBytes += bytes;
    return bytes;
  };
  const std::size_t step = content.size() / static_cast<std::size_t>(regions + 1);
  for (int k = 0; k < regions; ++k) {
    // Spread evenly, moved off any round boundary by an odd amount.
    const std::size_t at =
        step * static_cast<std::size_t>(k + 1) + 4099 * static_cast<std::size_t>(k);
    // Offsets only grow, so no later region would fit either. With 10000 bytes, 3 regions and
    // regionSize 1000, the first starts at 2500 and the second, at 9099, ends the loop.
    if (at + regionSize > out.size()) break;
    out.replace(at, regionSize, fresh(regionSize, seed + 1 + static_cast<std::uint64_t>(k)));
  }
  // Inserting comes last because replacing keeps the length, so the region offsets still count
  // from the original content.
  out.insert(content.size() / 5, fresh(insertSize, seed + 1000));
  return out;
}

}  // namespace duskmere::testing
