// The window of a whole stretch (qzxf::StretchWindow) against the whole stretch itself: random
// sizes, pixel sizes, mirrors and thread counts; the whole destination cut into a random grid of
// windows, each written into a destination of its own (larger than the window, so that a pixel
// written outside the window shows), from the whole source or from just the part of it that the
// window reads. Then the argument errors, each named and writing nothing.
//
// Seeds: tests/support/seed.h (QZXF_SEED, and QZXF_CASE=n to rerun case n alone).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "qzxform/image.h"
#include "reference/coordinate_rule.h"
#include "support/seed.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Cuts [0, n) at up to `most` random places, the ends included.
std::vector<int> Cuts(int n, int most, std::mt19937& rng) {
  std::vector<int> cuts{0, n};
  const int extra = static_cast<int>(rng() % static_cast<unsigned>(most + 1));
  for (int i = 0; i < extra && n > 1; ++i)
    cuts.push_back(1 + static_cast<int>(rng() % static_cast<unsigned>(n - 1)));
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  return cuts;
}

// The first and last (inclusive) source cell that destination cells [d0, d1) of n take from s
// cells starting at `start`.
std::pair<int, int> Reads(int start, int s, int n, int d0, int d1, bool mirrored) {
  const std::int64_t a = qzxf_ref::SourceCell(d0, n, s, mirrored);
  const std::int64_t b = qzxf_ref::SourceCell(d1 - 1, n, s, mirrored);
  return {start + static_cast<int>(std::min(a, b)), start + static_cast<int>(std::max(a, b))};
}

TEST(StretchWindow, WindowsThatTileTheWholeGiveTheWholeStretch) {
  const int cases = 150;
  for (int n = 0; n < cases; ++n) {
    if (!qzxf_test::RunsCase(n))
      continue;
    std::mt19937 rng(static_cast<std::uint32_t>(qzxf_test::CaseSeed(n)));
    const int bpp = 1 + static_cast<int>(rng() % 8);
    const int sw = 1 + static_cast<int>(rng() % 60), sh = 1 + static_cast<int>(rng() % 40);
    const int ww = 1 + static_cast<int>(rng() % 80), wh = 1 + static_cast<int>(rng() % 50);
    const std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(sw) * bpp + rng() % 5;
    Bytes in(static_cast<std::size_t>(stride) * sh);
    for (unsigned char& b : in)
      b = static_cast<unsigned char>(rng());
    const qzxf::Image source = qzxf::Image(sw, sh, bpp).AddPlane(in.data(), stride);
    const int l = static_cast<int>(rng() % sw), t = static_cast<int>(rng() % sh);
    const tagRECT sr{l, t, l + 1 + static_cast<int>(rng() % (sw - l)),
                     t + 1 + static_cast<int>(rng() % (sh - t))};
    qzxf::StretchOptions options;
    options.mirrorX = rng() % 2 == 0;
    options.mirrorY = rng() % 2 == 0;
    const int threadChoices[] = {1, 1, 2, 3};
    options.threads = threadChoices[rng() % 4];
    SCOPED_TRACE("case " + std::to_string(n) + " (" + qzxf_test::Rerun(n) + ")");

    Bytes whole(static_cast<std::size_t>(ww) * wh * bpp);
    qzxf::Stretch(source, sr, qzxf::Image::Packed(whole.data(), ww, wh, bpp), tagRECT{0, 0, ww, wh},
                  options);

    const std::vector<int> xs = Cuts(ww, 3, rng), ys = Cuts(wh, 3, rng);
    for (std::size_t j = 0; j + 1 < ys.size(); ++j) {
      for (std::size_t i = 0; i + 1 < xs.size(); ++i) {
        const tagRECT window{xs[i], ys[j], xs[i + 1], ys[j + 1]};
        const int w = window.right - window.left, h = window.bottom - window.top;
        // A destination a little larger than the window: its other pixels stay as they were.
        const int dw = w + static_cast<int>(rng() % 3), dh = h + static_cast<int>(rng() % 3);
        Bytes out(static_cast<std::size_t>(dw) * dh * bpp, 0xA5);
        Bytes expected = out;
        for (int y = 0; y < h; ++y)
          std::memcpy(&expected[(static_cast<std::size_t>(y) * dw) * bpp],
                      &whole[(static_cast<std::size_t>(window.top + y) * ww + window.left) * bpp],
                      static_cast<std::size_t>(w) * bpp);
        const qzxf::Image destination = qzxf::Image::Packed(out.data(), dw, dh, bpp);

        if (rng() % 2 == 0) {
          qzxf::StretchWindow(source, sr, ww, wh, window, destination, options);
        } else {
          // Only the source pixels the window reads, as a chunk of the source would hold them,
          // and the source rectangle counted from the chunk's corner.
          const auto cols =
              Reads(sr.left, sr.right - sr.left, ww, window.left, window.right, options.mirrorX);
          const auto rows =
              Reads(sr.top, sr.bottom - sr.top, wh, window.top, window.bottom, options.mirrorY);
          Bytes part(static_cast<std::size_t>(cols.second - cols.first + 1) *
                     (rows.second - rows.first + 1) * bpp);
          const std::size_t rowBytes = static_cast<std::size_t>(cols.second - cols.first + 1) * bpp;
          for (int y = rows.first; y <= rows.second; ++y)
            std::memcpy(&part[(y - rows.first) * rowBytes],
                        &in[static_cast<std::size_t>(y) * stride + cols.first * bpp], rowBytes);
          const qzxf::Image chunk = qzxf::Image::Packed(part.data(), cols.second - cols.first + 1,
                                                        rows.second - rows.first + 1, bpp);
          const tagRECT shifted{sr.left - cols.first, sr.top - rows.first, sr.right - cols.first,
                                sr.bottom - rows.first};
          qzxf::StretchWindow(chunk, shifted, ww, wh, window, destination, options);
        }
        ASSERT_EQ(out, expected) << "window (" << window.left << ", " << window.top << ", "
                                 << window.right << ", " << window.bottom << ")";
      }
    }
  }
}

TEST(StretchWindow, EveryArgumentErrorIsNamedAndWritesNothing) {
  Bytes in(4 * 3, 1), out(5 * 4, 0);
  const qzxf::Image source = qzxf::Image::Packed(in.data(), 4, 3, 1);
  const qzxf::Image destination = qzxf::Image::Packed(out.data(), 5, 4, 1);
  struct Case {
    const char* message;
    tagRECT sourceRect;
    int wholeWidth, wholeHeight;
    tagRECT window;
  };
  const Case cases[] = {
      {"sourceRect (2, 0, 2, 3) is empty", {2, 0, 2, 3}, 8, 6, {0, 0, 5, 4}},
      {"wholeWidth x wholeHeight 0x6 is empty: width and height must be at least 1",
       {0, 0, 4, 3},
       0,
       6,
       {0, 0, 5, 4}},
      {"window (3, 1, 3, 2) is empty", {0, 0, 4, 3}, 8, 6, {3, 1, 3, 2}},
      {"window (4, 3, 9, 6) is not inside the 8x6 whole", {0, 0, 4, 3}, 8, 6, {4, 3, 9, 6}},
      {"window (0, 0, 6, 2) of 6x2 does not fit the 5x4 destination",
       {0, 0, 4, 3},
       8,
       6,
       {0, 0, 6, 2}},
      // Whole columns 0..4 of 8 read source columns 0..2 of the rectangle from -1: -1 .. 1.
      {"sourceRect (-1, 0, 3, 3): window (0, 0, 5, 4) reads source columns [-1, 2) and "
       "rows [0, 2), not all inside the 4x3 source",
       {-1, 0, 3, 3},
       8,
       6,
       {0, 0, 5, 4}},
      {"sourceRect (0, 1, 4, 5): window (0, 2, 5, 6) reads source columns [0, 3) and "
       "rows [2, 5), not all inside the 4x3 source",
       {0, 1, 4, 5},
       8,
       6,
       {0, 2, 5, 6}},
      // Whole columns 4..7 of 8 read columns 2..3 of the rectangle from 1: 3 .. 4, one past.
      {"sourceRect (1, 0, 5, 3): window (4, 0, 8, 4) reads source columns [3, 5) and "
       "rows [0, 2), not all inside the 4x3 source",
       {1, 0, 5, 3},
       8,
       6,
       {4, 0, 8, 4}},
      // Whole rows 3..5 of 6 read rows 1..2 of the rectangle from 1: 2 .. 3, one past.
      {"sourceRect (0, 1, 4, 4): window (0, 3, 5, 6) reads source columns [0, 3) and "
       "rows [2, 4), not all inside the 4x3 source",
       {0, 1, 4, 4},
       8,
       6,
       {0, 3, 5, 6}},
      {"sourceRect (-2147483647, 0, 2147483647, 3) is wider or taller than 2^31 - 1",
       {-2147483647, 0, 2147483647, 3},
       8,
       6,
       {0, 0, 5, 4}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.message);
    try {
      qzxf::StretchWindow(source, k.sourceRect, k.wholeWidth, k.wholeHeight, k.window, destination);
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), k.message);
    }
    EXPECT_EQ(out, Bytes(5 * 4, 0));
  }
  // A source rectangle reaching outside the source is fine where the window reads inside it:
  // whole columns 3..4 of 8 read columns 1..2 of the rectangle from -1, that is 0..1.
  EXPECT_NO_THROW(
      qzxf::StretchWindow(source, tagRECT{-1, 0, 3, 3}, 8, 6, tagRECT{3, 0, 5, 4}, destination));
}

}  // namespace
