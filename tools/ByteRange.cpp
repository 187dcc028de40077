/*
 * Reads a Range value through views of the caller's string, turns it into an offset and a length,
 * and builds the Content-Range text and the validators that If-Range is held against. AnswerRange
 * trims and splits the value, Number refuses anything but plain digits, and IfRangeMatches has the
 * last word before a part is granted. A value that cannot be read falls back to the whole file
 * rather than to an error. Nothing is kept between calls, so AnswerRange and ContentRangeOf must
 * be given the same size.
 */
#include "tools/ByteRange.h"

#include <cstdio>
#include <ctime>

namespace duskmere::tools {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A run of decimal digits that fits in 64 bits; nothing for anything else.
std::optional<std::uint64_t> Number(std::string_view s) {
  // Nineteen digits reach at most 9999999999999999999, which is below 2^64, so the loop needs no
  // overflow check. Leading zeros count towards the limit.
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

bool IfRangeMatches(std::string_view ifRange, const FileValidators& v) {
  ifRange = Trim(ifRange);
  if (ifRange.starts_with("W/")) return false;
  if (ifRange.starts_with("\"")) return !v.ETag.empty() && ifRange == v.ETag;
  // The emptiness test keeps an empty If-Range from matching a file whose date is unknown.
  return !v.LastModified.empty() && ifRange == v.LastModified;
}

}  // namespace

RangeAnswer AnswerRange(const std::optional<std::string>& range,
                        const std::optional<std::string>& ifRange, const FileValidators& validators,
                        std::uint64_t size) {
  RangeAnswer whole;
  if (!range) return whole;
  std::string_view spec = Trim(std::string_view(*range));
  if (!spec.starts_with("bytes=")) return whole;
  spec = Trim(spec.substr(6));
  if (spec.find(',') != std::string_view::npos) return whole;
  const std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return whole;
  const std::string_view firstText = Trim(spec.substr(0, dash));
  const std::string_view lastText = Trim(spec.substr(dash + 1));
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  if (firstText.empty()) {
    // A suffix: the last N bytes.
    const auto suffix = Number(lastText);
    if (!suffix) return whole;
    if (*suffix == 0 || size == 0) return {RangeAnswer::Kind::Unsatisfiable, 0, 0};
    // Of 100 bytes, a suffix of 30 starts at 70; one of 300 would wrap below zero, so it starts at
    // 0.
    first = *suffix >= size ? 0 : size - *suffix;
    last = size - 1;
  } else {
    const auto f = Number(firstText);
    if (!f) return whole;
    first = *f;
    if (lastText.empty()) {
      last = size == 0 ? 0 : size - 1;
    } else {
      const auto l = Number(lastText);
      if (!l || *l < first) return whole;
      // With size 0 this wraps round, but the first >= size test below returns before last is
      // used.
      last = *l >= size ? size - 1 : *l;
    }
    if (first >= size) return {RangeAnswer::Kind::Unsatisfiable, 0, 0};
  }
  // A validator that does not match means the client holds another version.
  if (ifRange && !IfRangeMatches(*ifRange, validators)) return whole;
  // Both ends are inclusive: 40-49 gives 49 - 40 + 1 = 10 bytes.
  return {RangeAnswer::Kind::Part, first, last - first + 1};
}

std::string ContentRangeOf(const RangeAnswer& answer, std::uint64_t size) {
  if (answer.Answer != RangeAnswer::Kind::Part) return "bytes */" + std::to_string(size);
  return "bytes " + std::to_string(answer.First) + "-" +
         std::to_string(answer.First + answer.Length - 1) + "/" + std::to_string(size);
}

FileValidators ValidatorsOf(std::uint64_t size, std::int64_t mtimeNanoseconds) {
  const std::int64_t seconds = mtimeNanoseconds / 1000000000;
  const std::int64_t nanos = mtimeNanoseconds % 1000000000;
  char tag[80];
  // A time of 1700000000000000001 and 100 bytes give "6553f100.1-64". Three 64-bit hex numbers
  // take at most 48 characters, so the buffer holds any tag.
  std::snprintf(tag, sizeof tag, "\"%llx.%llx-%llx\"", static_cast<unsigned long long>(seconds),
                static_cast<unsigned long long>(nanos), static_cast<unsigned long long>(size));
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char date[64];
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return FileValidators{tag, date};
}

}  // namespace duskmere::tools
