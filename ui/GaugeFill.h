// How much of a gauge's bar is filled, for every view's gauge.
#pragma once

#include <cstdint>

namespace duskmere {

// Pixels of a bar width wide that are filled for progress against maxValue: none
// for a maximum or progress of 0 or less, the whole bar at or beyond the maximum,
// never the whole bar below it.
int GaugeFillWidth(int width, std::int64_t progress, std::int64_t maxValue);

}  // namespace duskmere
