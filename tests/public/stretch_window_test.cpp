// The window of a whole stretch (qzxf::StretchWindow) against the whole stretch itself: random
// sizes, pixel sizes, mirrors and thread counts; the whole destination cut into a random grid of
// windows, each written into a destination of its own (larger than the window, so that a pixel
// written outside the window shows), from the whole source or from just the part of it that the
// window reads. Then the argument errors, each named and writing nothing. Last, the source
// rectangle a window reads (qzxf::WindowSource) against a 128-bit reference of the rule over
// the whole 32-bit range, and a stretch from a source cut to exactly that rectangle.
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
#include "reference/wide_int.h"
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

// StretchWindow's argument errors with a 4x3 source and a 5x4 destination of 1-byte pixels.
struct WindowError {
  const char* message;
  tagRECT sourceRect;
  int wholeWidth, wholeHeight;
  tagRECT window;
  // The check looks at an image; the others are WindowSource's too.
  bool imageCheck;
};
const WindowError kWindowErrors[] = {
    {"sourceRect (2, 0, 2, 3) is empty", {2, 0, 2, 3}, 8, 6, {0, 0, 5, 4}, false},
    {"wholeWidth x wholeHeight 0x6 is empty: width and height must be at least 1",
     {0, 0, 4, 3},
     0,
     6,
     {0, 0, 5, 4},
     false},
    {"window (3, 1, 3, 2) is empty", {0, 0, 4, 3}, 8, 6, {3, 1, 3, 2}, false},
    {"window (4, 3, 9, 6) is not inside the 8x6 whole", {0, 0, 4, 3}, 8, 6, {4, 3, 9, 6}, false},
    {"window (0, 0, 6, 2) of 6x2 does not fit the 5x4 destination",
     {0, 0, 4, 3},
     8,
     6,
     {0, 0, 6, 2},
     true},
    // Whole columns 0..4 of 8 read source columns 0..2 of the rectangle from -1: -1 .. 1.
    {"sourceRect (-1, 0, 3, 3): window (0, 0, 5, 4) reads source columns [-1, 2) and "
     "rows [0, 2), not all inside the 4x3 source",
     {-1, 0, 3, 3},
     8,
     6,
     {0, 0, 5, 4},
     true},
    {"sourceRect (0, 1, 4, 5): window (0, 2, 5, 6) reads source columns [0, 3) and "
     "rows [2, 5), not all inside the 4x3 source",
     {0, 1, 4, 5},
     8,
     6,
     {0, 2, 5, 6},
     true},
    // Whole columns 4..7 of 8 read columns 2..3 of the rectangle from 1: 3 .. 4, one past.
    {"sourceRect (1, 0, 5, 3): window (4, 0, 8, 4) reads source columns [3, 5) and "
     "rows [0, 2), not all inside the 4x3 source",
     {1, 0, 5, 3},
     8,
     6,
     {4, 0, 8, 4},
     true},
    // Whole rows 3..5 of 6 read rows 1..2 of the rectangle from 1: 2 .. 3, one past.
    {"sourceRect (0, 1, 4, 4): window (0, 3, 5, 6) reads source columns [0, 3) and "
     "rows [2, 4), not all inside the 4x3 source",
     {0, 1, 4, 4},
     8,
     6,
     {0, 3, 5, 6},
     true},
    {"sourceRect (-2147483647, 0, 2147483647, 3) is wider or taller than 2^31 - 1",
     {-2147483647, 0, 2147483647, 3},
     8,
     6,
     {0, 0, 5, 4},
     false},
};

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
  for (const WindowError& k : kWindowErrors) {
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

// Source cell of destination cell v of a whole of n over [s0, s1) (edges swapped when mirrored):
// floor(e0 + (2v + 1)(e1 - e0) / 2n), in 128 bits, so that no size or place can overflow it.
std::int64_t WideSourceCell(std::int64_t v, std::int64_t n, std::int64_t s0, std::int64_t s1,
                            bool mirrored) {
  using qzxf_ref::WideInt;
  const WideInt e0 = mirrored ? s1 : s0, e1 = mirrored ? s0 : s1;
  return (e0 + WideInt::FloorDiv((WideInt(2) * v + 1) * (e1 - e0), WideInt(2) * n)).ToInt64();
}

// [first, last + 1) of the source cells that destination cells [d0, d1) take: every cell of a
// short window, the two ends of a long one (the rule is monotonic).
std::pair<std::int64_t, std::int64_t> WideSpan(std::int64_t d0, std::int64_t d1, std::int64_t n,
                                               std::int64_t s0, std::int64_t s1, bool mirrored) {
  std::int64_t lo = INT64_MAX, hi = INT64_MIN;
  for (std::int64_t v = d0; v < d1; v = (d1 - d0 <= 64 || v == d1 - 1) ? v + 1 : d1 - 1) {
    const std::int64_t c = WideSourceCell(v, n, s0, s1, mirrored);
    lo = std::min(lo, c);
    hi = std::max(hi, c);
  }
  return {lo, hi + 1};
}

// A value in [lo, hi], drawn small, near the 32-bit edges or anywhere, so that both the
// everyday sizes and the extreme ones are tried.
std::int64_t Draw(std::mt19937_64& rng, std::int64_t lo, std::int64_t hi) {
  const std::uint64_t count = static_cast<std::uint64_t>(hi - lo) + 1;  // at most 2^33
  const std::uint64_t r = rng();
  switch (rng() % 3) {
    case 0:
      return lo + static_cast<std::int64_t>(r % std::min<std::uint64_t>(count, 50));
    case 1:
      return hi - static_cast<std::int64_t>(r % std::min<std::uint64_t>(count, 50));
    default:
      return lo + static_cast<std::int64_t>(r % count);
  }
}

TEST(WindowSource, IsTheRulesSpanOverEverySizeAndPlace) {
  const std::int64_t kMin = INT32_MIN, kMax = INT32_MAX;
  for (long n = 0; n < 4000; ++n) {
    if (!qzxf_test::RunsCase(n))
      continue;
    std::mt19937_64 rng(qzxf_test::CaseSeed(n));
    // A source rectangle of 1 .. 2^31 - 1 cells anywhere in 32 bits.
    const std::int64_t sw = Draw(rng, 1, kMax), sh = Draw(rng, 1, kMax);
    const std::int64_t left = Draw(rng, kMin, kMax - sw), top = Draw(rng, kMin, kMax - sh);
    const tagRECT sr{static_cast<int>(left), static_cast<int>(top), static_cast<int>(left + sw),
                     static_cast<int>(top + sh)};
    const std::int64_t ww = Draw(rng, 1, kMax), wh = Draw(rng, 1, kMax);
    const std::int64_t l = Draw(rng, 0, ww - 1), t = Draw(rng, 0, wh - 1);
    const std::int64_t r = Draw(rng, l + 1, ww), b = Draw(rng, t + 1, wh);
    const tagRECT window{static_cast<int>(l), static_cast<int>(t), static_cast<int>(r),
                         static_cast<int>(b)};
    const bool mx = rng() % 2 == 0, my = rng() % 2 == 0;
    SCOPED_TRACE("case " + std::to_string(n) + " (" + qzxf_test::Rerun(n) + ")");

    const tagRECT got =
        qzxf::WindowSource(sr, static_cast<int>(ww), static_cast<int>(wh), window, mx, my);
    const auto cols = WideSpan(l, r, ww, sr.left, sr.right, mx);
    const auto rows = WideSpan(t, b, wh, sr.top, sr.bottom, my);
    ASSERT_EQ(got.left, cols.first);
    ASSERT_EQ(got.right, cols.second);
    ASSERT_EQ(got.top, rows.first);
    ASSERT_EQ(got.bottom, rows.second);
  }
}

// StretchWindow from a source cut to exactly WindowSource's rectangle gives the window's pixels
// of the whole source: the rectangle holds every pixel read. A cut one pixel smaller on any
// side is refused: each edge is read.
TEST(WindowSource, ACutToItGivesTheWindowAndASmallerCutIsRefused) {
  for (long n = 0; n < 200; ++n) {
    if (!qzxf_test::RunsCase(n))
      continue;
    std::mt19937 rng(static_cast<std::uint32_t>(qzxf_test::CaseSeed(n)));
    const int bpp = 1 + static_cast<int>(rng() % 4);
    const int sw = 1 + static_cast<int>(rng() % 60), sh = 1 + static_cast<int>(rng() % 40);
    const int ww = 1 + static_cast<int>(rng() % 80), wh = 1 + static_cast<int>(rng() % 50);
    Bytes in(static_cast<std::size_t>(sw) * sh * bpp);
    for (unsigned char& v : in)
      v = static_cast<unsigned char>(rng());
    const qzxf::Image source = qzxf::Image::Packed(in.data(), sw, sh, bpp);
    const int l = static_cast<int>(rng() % sw), t = static_cast<int>(rng() % sh);
    const tagRECT sr{l, t, l + 1 + static_cast<int>(rng() % (sw - l)),
                     t + 1 + static_cast<int>(rng() % (sh - t))};
    const int wl = static_cast<int>(rng() % ww), wt = static_cast<int>(rng() % wh);
    const tagRECT window{wl, wt, wl + 1 + static_cast<int>(rng() % (ww - wl)),
                         wt + 1 + static_cast<int>(rng() % (wh - wt))};
    qzxf::StretchOptions options;
    options.mirrorX = rng() % 2 == 0;
    options.mirrorY = rng() % 2 == 0;
    SCOPED_TRACE("case " + std::to_string(n) + " (" + qzxf_test::Rerun(n) + ")");

    const tagRECT cut = qzxf::WindowSource(sr, ww, wh, window, options.mirrorX, options.mirrorY);
    ASSERT_TRUE(cut.left >= 0 && cut.top >= 0 && cut.right <= sw && cut.bottom <= sh);
    const int w = window.right - window.left, h = window.bottom - window.top;
    Bytes expected(static_cast<std::size_t>(w) * h * bpp), out(expected.size());
    qzxf::StretchWindow(source, sr, ww, wh, window, qzxf::Image::Packed(expected.data(), w, h, bpp),
                        options);

    const int cw = cut.right - cut.left, ch = cut.bottom - cut.top;
    Bytes part(static_cast<std::size_t>(cw) * ch * bpp);
    for (int y = 0; y < ch; ++y)
      std::memcpy(&part[static_cast<std::size_t>(y) * cw * bpp],
                  &in[(static_cast<std::size_t>(cut.top + y) * sw + cut.left) * bpp],
                  static_cast<std::size_t>(cw) * bpp);
    const tagRECT shifted{sr.left - cut.left, sr.top - cut.top, sr.right - cut.left,
                          sr.bottom - cut.top};
    qzxf::StretchWindow(qzxf::Image::Packed(part.data(), cw, ch, bpp), shifted, ww, wh, window,
                        qzxf::Image::Packed(out.data(), w, h, bpp), options);
    ASSERT_EQ(out, expected);

    // The same pixels seen through a source one column or row short on one side.
    const struct {
      int dl, dt, dr, db;
    } smaller[] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
    for (const auto& k : smaller) {
      if (cw - k.dl - k.dr < 1 || ch - k.dt - k.db < 1)
        continue;
      qzxf::Image less(cw - k.dl - k.dr, ch - k.dt - k.db, bpp);
      less.AddPlane(&part[(static_cast<std::size_t>(k.dt) * cw + k.dl) * bpp],
                    static_cast<std::ptrdiff_t>(cw) * bpp);
      const tagRECT moved{shifted.left - k.dl, shifted.top - k.dt, shifted.right - k.dl,
                          shifted.bottom - k.dt};
      EXPECT_THROW(qzxf::StretchWindow(less, moved, ww, wh, window,
                                       qzxf::Image::Packed(out.data(), w, h, bpp), options),
                   std::invalid_argument)
          << "short by " << k.dl << k.dt << k.dr << k.db;
    }
  }
}

// WindowSource refuses what StretchWindow refuses before it looks at an image, with the same
// message.
TEST(WindowSource, RefusesAsStretchWindowDoes) {
  for (const WindowError& k : kWindowErrors) {
    if (k.imageCheck)
      continue;
    SCOPED_TRACE(k.message);
    try {
      qzxf::WindowSource(k.sourceRect, k.wholeWidth, k.wholeHeight, k.window);
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), k.message);
    }
  }
}

}  // namespace
