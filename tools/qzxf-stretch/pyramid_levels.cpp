// tools/qzxf-stretch/pyramid_levels.cpp
//
// The sides of a pyramid's levels.
#include "pyramid_levels.h"

#include <algorithm>

namespace qzxf_cli {

// Both level lists take every side from the full image through HalvedSide, one ordered smallest
// first and the other largest first.
std::int64_t HalvedSide(std::int64_t side, int halvings) {
  const std::int64_t unit = std::int64_t{1} << halvings;
  // Rounds up without adding unit to side, a sum that could overflow: 5 halved once is 4 / 2 + 1 =
  // 3.
  return (side - 1) / unit + 1;
}

std::vector<LevelSize> DeepZoomLevels(std::int64_t width, std::int64_t height) {
  // top = ceil(log2(larger side)): the least number of halvings that brings it to 1.
  const std::int64_t larger = std::max(width, height);
  int top = 0;
  // A larger side of 5 stops at top = 3, giving sides 1, 2, 3, 5.
  while ((std::int64_t{1} << top) < larger) {
    ++top;
  }
  std::vector<LevelSize> levels(static_cast<std::size_t>(top) + 1);
  for (int level = 0; level <= top; ++level) {
    levels[static_cast<std::size_t>(level)] = {HalvedSide(width, top - level),
                                               HalvedSide(height, top - level)};
  }
  return levels;
}

std::vector<LevelSize> TiffPyramidLevels(std::int64_t width, std::int64_t height,
                                         std::int64_t tileWidth, std::int64_t tileHeight) {
  std::vector<LevelSize> levels{{width, height}};
  // Tile sides must be at least 1, since halved sides stop at 1 and a 0 would loop forever.
  while (levels.back().width > tileWidth || levels.back().height > tileHeight) {
    const int halvings = static_cast<int>(levels.size());
    levels.push_back({HalvedSide(width, halvings), HalvedSide(height, halvings)});
  }
  return levels;
}

}  // namespace qzxf_cli
