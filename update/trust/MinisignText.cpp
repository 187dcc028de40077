/*
 * Breaks minisign's texts into lines, trimmed text and fixed-size binary fields, so that the
 * parsers built on it can be strict about form.
 */
#include "update/trust/MinisignText.h"

#include <sodium.h>

#include "platform/Error.h"
#include "platform/Text.h"

namespace duskmere::minisign {

void EnsureSodium() {
  // The static runs sodium_init on the first call only and keeps the result, so after a failure
  // later calls throw too.
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw Error("The signature library could not be started");
}

bool DecodeExact(std::string_view text, unsigned char* out, std::size_t size) {
  if (text.empty()) return false;
  std::size_t length = 0;
  const char* end = nullptr;
  // Because end is passed, a foreign character stops the decoding without an error, so success may
  // cover only the front of the text.
  if (sodium_base642bin(out, size, text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return false;
  }
  // A shorter text decodes without error too, hence the length check; the end check refuses
  // trailing characters.
  return length == size && end == text.data() + text.size();
}

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (const platform::TextLine& l : platform::SplitLines(text)) {
    std::string_view line = l.Text;
    // Every carriage return before the line break goes, as minisign reads its lines;
    // one fewer would make a parsed signature write back to a different one.
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
  }
  return lines;
}

std::string_view Trim(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n";
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace duskmere::minisign
