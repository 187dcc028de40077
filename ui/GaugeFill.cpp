#include "ui/GaugeFill.h"

#include <algorithm>
#include <limits>

namespace duskmere {

int GaugeFillWidth(int width, std::int64_t progress, std::int64_t maxValue) {
  if (width <= 0 || maxValue <= 0 || progress <= 0) return 0;
  if (progress >= maxValue) return width;
  // Byte counts of large files times the width can overflow 64 bits: scale both
  // values down together until the product fits (the loss is far below one pixel).
  while (maxValue > std::numeric_limits<std::int64_t>::max() / width) {
    maxValue >>= 1;
    progress >>= 1;
  }
  // Below the maximum the bar is never full, however close the scaled values come.
  return std::min(static_cast<int>(width * progress / maxValue), width - 1);
}

}  // namespace duskmere
