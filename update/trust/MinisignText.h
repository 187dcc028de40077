// The pieces of minisign's key and signature texts that reading them (the client's
// verification) and writing them (the publisher's signing) share: the line
// prefixes, the algorithm tags, and strict base64 and line splitting.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace duskmere::minisign {

inline constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
inline constexpr std::string_view kTrustedPrefix = "trusted comment: ";
inline constexpr std::string_view kKeyAlgorithm = "Ed";        // keys, and legacy signatures
inline constexpr std::string_view kPrehashedAlgorithm = "ED";  // signatures over BLAKE2b-512

// Starts libsodium once. Raises Error when it cannot be started.
void EnsureSodium();

// Decodes a padded base64 text into out; true only when it gives exactly size
// bytes and holds nothing else.
bool DecodeExact(std::string_view text, unsigned char* out, std::size_t size);

// The lines of a text, each without its line break and every "\r" that ends it; a
// final line break ends the last line rather than starting an empty one.
std::vector<std::string_view> Lines(std::string_view text);

// The text without blanks, tabs and line breaks around it.
std::string_view Trim(std::string_view text);

bool StartsWith(std::string_view text, std::string_view prefix);

}  // namespace duskmere::minisign
