/*
 * Percent-encodes, byte by byte, whatever may not stand in a URL before it is sent.
 */
#include "update/net/FetchOptions.h"

namespace duskmere {

std::string RequestUrl(std::string_view url) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr std::string_view kUnsafe = "\"<>\\^`{|}";
  std::string out;
  out.reserve(url.size());
  for (char ch : url) {
    // Unsigned, so a byte above 0x7F still indexes kHex properly: 0xC3 becomes %C3.
    const auto b = static_cast<unsigned char>(ch);
    if (b > 0x20 && b < 0x7F && kUnsafe.find(ch) == std::string_view::npos) {
      out += ch;
      continue;
    }
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

}  // namespace duskmere
