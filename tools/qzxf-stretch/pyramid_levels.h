// tools/qzxf-stretch/pyramid_levels.h
//
// The sides of the levels of an image pyramid, one rule for every pyramid the tool writes: the
// level k halvings below the full image has sides ceil(side / 2^k), which is also the ceiling of
// half the level above's, so that every level is the stretch of the full image to those sides
// (never made from the level above).

#ifndef QZXF_STRETCH_PYRAMID_LEVELS_H_
#define QZXF_STRETCH_PYRAMID_LEVELS_H_

#include <cstdint>
#include <vector>

namespace qzxf_cli {

struct LevelSize {
  std::int64_t width = 0;
  std::int64_t height = 0;
};

// ceil(side / 2^halvings) for a side of at least 1 and halvings from 0 to 62.
std::int64_t HalvedSide(std::int64_t side, int halvings);

// The Deep Zoom levels of a full image of width x height (sides at least 1): levels 0 to
// ceil(log2(max(width, height))), level L halved top - L times, so that level 0 is 1x1 and the
// last is the full image. Index L holds level L.
std::vector<LevelSize> DeepZoomLevels(std::int64_t width, std::int64_t height);

// The levels of a tiled TIFF pyramid of a full image of width x height in tiles of tileWidth x
// tileHeight: the full image first, then each halved once more, down to the first that fits in
// one tile. Index k holds the level halved k times.
std::vector<LevelSize> TiffPyramidLevels(std::int64_t width, std::int64_t height,
                                         std::int64_t tileWidth, std::int64_t tileHeight);

}  // namespace qzxf_cli

#endif  // QZXF_STRETCH_PYRAMID_LEVELS_H_
