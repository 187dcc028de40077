#include "update/pass/DiskNeed.h"

#include <algorithm>
#include <functional>

namespace duskmere::pass {

namespace {

// The sum of the count largest values.
std::uint64_t Largest(std::vector<std::uint64_t> values, std::size_t count) {
  count = std::min(count, values.size());
  std::partial_sort(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(count),
                    values.end(), std::greater<>());
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < count; ++i) sum += values[i];
  return sum;
}

std::uint64_t Positive(std::int64_t v) {
  return v > 0 ? static_cast<std::uint64_t>(v) : 0;
}

}  // namespace

std::uint64_t PeakExtraDisk(const std::vector<DiskStep>& steps, int downloads) {
  if (downloads <= 1) {
    std::int64_t grown = 0;  // what the files done so far added, less what they freed
    std::uint64_t peak = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const DiskStep& s = steps[i];
      std::uint64_t during = s.NewSize;
      if (s.ByChunks) {
        during += s.Work;
      } else {
        during += s.Archive;
        if (i + 1 < steps.size() && !steps[i + 1].ByChunks) during += steps[i + 1].Archive;
      }
      peak = std::max(peak, Positive(grown + static_cast<std::int64_t>(during)));
      grown += static_cast<std::int64_t>(s.NewSize) - static_cast<std::int64_t>(s.OldSize);
      peak = std::max(peak, Positive(grown));
    }
    return peak;
  }
  std::uint64_t grown = 0;
  std::uint64_t chunked = 0;
  std::vector<std::uint64_t> archives;
  std::vector<std::uint64_t> unpacked;
  for (const DiskStep& s : steps) {
    if (s.NewSize > s.OldSize) grown += s.NewSize - s.OldSize;
    // While a file's new copy is written beside the old one, what it grows by is
    // part of the copy: the copy adds no more than the old file's size to that.
    const std::uint64_t copy = std::min(s.NewSize, s.OldSize);
    if (s.ByChunks) {
      chunked = std::max(chunked, s.Work + copy);
    } else {
      archives.push_back(s.Archive);
      unpacked.push_back(copy);
    }
  }
  const auto n = static_cast<std::size_t>(downloads);
  const std::uint64_t archived =
      Largest(archives, 2 * n) + Largest(unpacked, std::min<std::size_t>(n, 4));
  return grown + std::max(archived, chunked);
}

}  // namespace duskmere::pass
