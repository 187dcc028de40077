// Which part of a file answers a GET that may carry Range and If-Range: one byte
// range of a file whose validators are known, as a resuming client asks for it.
// Several ranges, a range of another unit and a malformed header are answered
// with the whole file, as RFC 9110 allows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace duskmere::tools {

struct FileValidators {
  std::string ETag;          // a strong entity tag, quotes included
  std::string LastModified;  // the HTTP date of the file's last change
};

struct RangeAnswer {
  enum class Kind { Whole, Part, Unsatisfiable };
  Kind Answer = Kind::Whole;
  std::uint64_t First = 0;   // Part: offset of the first byte sent
  std::uint64_t Length = 0;  // Part: bytes sent
};

// The answer for a file of size bytes: Part (206) for one satisfiable range whose
// If-Range, when given, matches an ETag exactly (a weak tag never does) or the
// Last-Modified date exactly; Unsatisfiable (416) for one range past the end;
// else Whole (200). range and ifRange are the header values, nothing when absent.
RangeAnswer AnswerRange(const std::optional<std::string>& range,
                        const std::optional<std::string>& ifRange, const FileValidators& validators,
                        std::uint64_t size);

// The Content-Range value: "bytes FIRST-LAST/SIZE" for a part, "bytes */SIZE"
// for an unsatisfiable range.
std::string ContentRangeOf(const RangeAnswer& answer, std::uint64_t size);

// The validators of a file of this size last changed at this time (nanoseconds
// since 1970): the ETag "<seconds hex>.<nanoseconds hex>-<size hex>", so a file
// rewritten within the same second gets another tag, and the HTTP date.
FileValidators ValidatorsOf(std::uint64_t size, std::int64_t mtimeNanoseconds);

}  // namespace duskmere::tools
