// tools/qzxf-stretch/testing/pyramid_levels_test.cpp
//
// The level sides of a pyramid against their definition (the full sides over a power of two,
// rounded up, computed here by exact division).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "pyramid_levels.h"
#include "support/seed.h"

namespace qzxf_cli {
namespace {

// Checks the Deep Zoom and TIFF level lists against small tables, then the Deep Zoom list against
// exact division on seeded random sizes. Deep Zoom levels run upwards from 1x1 to the full image,
// TIFF levels downwards from the full image. Both round a halved side up, so 5 gives 3, 2, 1. The
// size assertion in each table test ends it before the loop can index past the expected levels.
TEST(PyramidLevels, DeepZoomLevelsRunFromOnePixelToTheFullImage) {
  struct Case {
    std::int64_t width, height;
    std::vector<LevelSize> levels;
  } cases[] = {
      {1, 1, {{1, 1}}},
      {2, 1, {{1, 1}, {2, 1}}},
      {3, 1, {{1, 1}, {2, 1}, {3, 1}}},
      {5, 3, {{1, 1}, {2, 1}, {3, 2}, {5, 3}}},
      {1, 9, {{1, 1}, {1, 2}, {1, 3}, {1, 5}, {1, 9}}},
      {8, 8, {{1, 1}, {2, 2}, {4, 4}, {8, 8}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    const std::vector<LevelSize> got = DeepZoomLevels(c.width, c.height);
    ASSERT_EQ(got.size(), c.levels.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].width, c.levels[i].width) << "level " << i;
      EXPECT_EQ(got[i].height, c.levels[i].height) << "level " << i;
    }
  }
}

// Both sides must fit the tile: 301x77 with 32x16 tiles goes past 38x10, where only the height
// fits, and stops at 19x5.
TEST(PyramidLevels, TiffLevelsHalveDownToTheFirstThatFitsOneTile) {
  struct Case {
    std::int64_t width, height, tileWidth, tileHeight;
    std::vector<LevelSize> levels;
  } cases[] = {
      {256, 256, 256, 256, {{256, 256}}},
      {257, 1, 256, 256, {{257, 1}, {129, 1}}},
      {1, 1, 16, 16, {{1, 1}}},
      {1000, 700, 256, 256, {{1000, 700}, {500, 350}, {250, 175}}},
      {301, 77, 32, 16, {{301, 77}, {151, 39}, {76, 20}, {38, 10}, {19, 5}}},
      {1, 300, 16, 64, {{1, 300}, {1, 150}, {1, 75}, {1, 38}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    const std::vector<LevelSize> got =
        TiffPyramidLevels(c.width, c.height, c.tileWidth, c.tileHeight);
    ASSERT_EQ(got.size(), c.levels.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].width, c.levels[i].width) << "level " << i;
      EXPECT_EQ(got[i].height, c.levels[i].height) << "level " << i;
    }
  }
}

TEST(PyramidLevels, EachLevelIsTheCeilingOfTheFullSidesOverAPowerOfTwo) {
  for (long n = 0; n < 2000; ++n) {
    if (!qzxf_test::RunsCase(n)) {
      continue;
    }
    std::mt19937_64 rng(qzxf_test::CaseSeed(n));
    SCOPED_TRACE(qzxf_test::Rerun(n));
    // Drawing the bit length first spreads the widths over all magnitudes; one bit gives only 1,
    // and 31 bits reach up to 2147483647.
    const std::int64_t bits = 1 + static_cast<std::int64_t>(rng() % 31);
    const std::int64_t w = 1 + static_cast<std::int64_t>(rng() % ((std::int64_t{1} << bits) - 1));
    const std::int64_t h = 1 + static_cast<std::int64_t>(rng() % 70000);
    const std::vector<LevelSize> levels = DeepZoomLevels(w, h);
    const std::size_t top = levels.size() - 1;
    const std::int64_t larger = std::max(w, h);
    // 2^(top - 1) < larger <= 2^top: the fewest halvings that reach one pixel.
    ASSERT_GE(std::int64_t{1} << top, larger);
    // With a single level, top - 1 would wrap around and make the shift undefined.
    if (top > 0) {
      ASSERT_LT(std::int64_t{1} << (top - 1), larger);
    }
    for (std::size_t level = 0; level <= top; ++level) {
      // Rounding up at each halving equals one rounded-up division: for w = 5 and top = 3, level 1
      // has unit 4 and width 1 + 1 = 2.
      const std::int64_t unit = std::int64_t{1} << (top - level);
      ASSERT_EQ(levels[level].width, w / unit + (w % unit != 0)) << w << "x" << h;
      ASSERT_EQ(levels[level].height, h / unit + (h % unit != 0)) << w << "x" << h;
    }
  }
  // The largest side the library takes.
  EXPECT_EQ(DeepZoomLevels(2147483647, 1).size(), 32u);
  // 2147483647 / 2^30 is just under 2 and rounds up to 2.
  EXPECT_EQ(HalvedSide(2147483647, 30), 2);
}

}  // namespace
}  // namespace qzxf_cli
