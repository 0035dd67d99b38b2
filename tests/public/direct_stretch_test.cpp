// The one-call stretch over the library's own images against the plain per-pixel rule, on what
// the direct path treats apart: every pixel size from 1 to 17 bytes, planes with a pixel pitch
// (each its own buffer, or all the planes interleaved in one), rows packed, padded and
// bottom-up, listed tiles (edge tiles padded or clipped, tile rows padded, tiles stored
// bottom-up), tiles served by a source that counts its acquisitions and hands out a fresh copy
// of a tile only while it is held, mirrors, windows of a whole stretch, and thread counts. Then
// the in-place rule (the result is that of stretching a copy of the source), across planes and
// with or without progress, and a tile source that is asked for each tile once per band. And the
// same-size copies between planes of rows, in one block or row by row, within guard bytes.
//
// Seeds: tests/support/seed.h (QZXF_SEED, and QZXF_CASE=n to rerun case n alone).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "qzxform/image.h"
#include "reference/coordinate_rule.h"
#include "support/seed.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A tile source over stored tiles that hands out a fresh copy of a tile while it is held (so a
// write or read after the last release touches freed memory, and a write that missed the copy
// is lost) and counts every acquisition of every tile.
class CountingSource : public qzxf::TileSource {
 public:
  struct Stored {
    Bytes pixels;
    std::ptrdiff_t stride = 0;
    int rows = 0, rowBytes = 0;
  };
  std::map<std::pair<int, int>, Stored> stored;

  qzxf::Tile AcquireTile(int, int column, int row) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto key = std::make_pair(column, row);
    ++acquisitions_[key];
    mostHeld_ = std::max(mostHeld_, ++held_);
    Live& l = live_[key];
    if (l.count++ == 0) {
      const Stored& s = stored.at(key);
      l.pixels.assign(s.pixels.size(), 0xEE);
      for (int y = 0; y < s.rows; ++y)
        std::memcpy(l.pixels.data() + y * s.stride, s.pixels.data() + y * s.stride, s.rowBytes);
    }
    return qzxf::Tile{l.pixels.data(), stored.at(key).stride};
  }
  void ReleaseTile(int, int column, int row) noexcept override {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto key = std::make_pair(column, row);
    Live& l = live_[key];
    if (l.count <= 0) {
      ++unmatched_;
      return;
    }
    --held_;
    if (--l.count == 0) {
      Stored& s = stored.at(key);
      for (int y = 0; y < s.rows; ++y)
        std::memcpy(s.pixels.data() + y * s.stride, l.pixels.data() + y * s.stride, s.rowBytes);
      Bytes().swap(l.pixels);
    }
  }
  // Every acquisition was released, and nothing more.
  bool Balanced() const {
    for (const auto& l : live_)
      if (l.second.count != 0)
        return false;
    return unmatched_ == 0;
  }
  // The acquisitions not yet released.
  long Held() {
    std::lock_guard<std::mutex> lock(mutex_);
    long held = 0;
    for (const auto& l : live_)
      held += l.second.count;
    return held;
  }
  // The most acquisitions of any one tile.
  long MostAcquisitions() {
    std::lock_guard<std::mutex> lock(mutex_);
    long most = 0;
    for (const auto& a : acquisitions_)
      most = std::max(most, a.second);
    return most;
  }
  // The most acquisitions held at once since the last Forget.
  long MostHeld() {
    std::lock_guard<std::mutex> lock(mutex_);
    return mostHeld_;
  }
  void Forget() {
    std::lock_guard<std::mutex> lock(mutex_);
    acquisitions_.clear();
    mostHeld_ = held_;
  }

 private:
  struct Live {
    int count = 0;
    Bytes pixels;
  };
  std::mutex mutex_;
  std::map<std::pair<int, int>, Live> live_;
  std::map<std::pair<int, int>, long> acquisitions_;
  long unmatched_ = 0;
  long held_ = 0, mostHeld_ = 0;
};

enum class Kind { kPacked, kPadded, kBottomUp, kPitched, kTilesPadded, kTilesClipped, kSource };
const char* const kKindNames[] = {"packed",       "padded",        "bottom-up",  "pitched",
                                  "tiles padded", "tiles clipped", "tile source"};

// An image of any kinds of planes and the storage behind it: Pixel(p, x, y) is where plane p
// keeps pixel (x, y); AllBytes() is every byte the image owns, padding included.
class TestImage {
 public:
  // Tiles of tileW x tileH, or of a random size up to 24 x 24 where they are 0; with oneStride
  // every listed tile top-down with the stride of a full tile's row.
  TestImage(int w, int h, int bpp, const std::vector<Kind>& kinds, bool interleave,
            std::mt19937& rng, int tileW = 0, int tileH = 0, bool oneStride = false)
      : image(w, h, bpp), w_(w), h_(h), bpp_(bpp), oneStride_(oneStride) {
    const int planes = static_cast<int>(kinds.size());
    tw_ = tileW > 0 ? tileW : 1 + static_cast<int>(rng() % std::min(w, 24));
    th_ = tileH > 0 ? tileH : 1 + static_cast<int>(rng() % std::min(h, 24));
    if (interleave) {
      // Every plane a channel of one buffer: pixel pitch planes * bpp and more.
      const int pitch = planes * bpp + static_cast<int>(rng() % 3);
      const std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(w) * pitch + rng() % 4;
      buffers_.emplace_back(static_cast<std::size_t>(stride) * h);
      for (int p = 0; p < planes; ++p) {
        planes_.push_back(
            Plane{Kind::kPitched, buffers_[0].data() + p * bpp, stride, pitch, {}, 0, nullptr});
        image.AddPlane(planes_.back().row0, stride, pitch);
      }
    } else {
      for (Kind k : kinds)
        AddPlane(k, rng);
    }
    for (int p = 0; p < planes; ++p)
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
          for (int b = 0; b < bpp; ++b)
            Pixel(p, x, y)[b] = static_cast<unsigned char>(rng());
  }

  unsigned char* Pixel(int p, int x, int y) {
    Plane& q = planes_[static_cast<std::size_t>(p)];
    if (q.kind <= Kind::kPitched)
      return q.row0 + y * q.stride + x * q.pitch;
    const int c = x / tw_, r = y / th_;
    if (q.source) {
      CountingSource::Stored& s = q.source->stored.at({c, r});
      return s.pixels.data() + (y - r * th_) * s.stride + (x - c * tw_) * bpp_;
    }
    const qzxf::Tile& t = q.tiles[static_cast<std::size_t>(r) * q.across + c];
    return static_cast<unsigned char*>(t.pixels) + (y - r * th_) * t.stride + (x - c * tw_) * bpp_;
  }
  Bytes AllBytes() const {
    Bytes all;
    for (const Bytes& b : buffers_)
      all.insert(all.end(), b.begin(), b.end());
    for (const Plane& q : planes_)
      if (q.source)
        for (const auto& s : q.source->stored)
          all.insert(all.end(), s.second.pixels.begin(), s.second.pixels.end());
    return all;
  }
  std::vector<CountingSource*> Sources() {
    std::vector<CountingSource*> all;
    for (Plane& q : planes_)
      if (q.source)
        all.push_back(q.source.get());
    return all;
  }
  int planeCount() const { return static_cast<int>(planes_.size()); }

  qzxf::Image image;

 private:
  struct Plane {
    Kind kind;
    unsigned char* row0;
    std::ptrdiff_t stride;
    std::ptrdiff_t pitch;
    std::vector<qzxf::Tile> tiles;
    int across;
    std::unique_ptr<CountingSource> source;
  };

  void AddPlane(Kind kind, std::mt19937& rng) {
    if (kind <= Kind::kPitched) {
      const int pitch = kind == Kind::kPitched ? bpp_ + 1 + static_cast<int>(rng() % 3) : bpp_;
      const std::ptrdiff_t step = static_cast<std::ptrdiff_t>(w_ - 1) * pitch + bpp_ +
                                  (kind == Kind::kPacked ? 0 : static_cast<int>(rng() % 5));
      buffers_.emplace_back(static_cast<std::size_t>(step) * (h_ - 1) + (w_ - 1) * pitch + bpp_);
      unsigned char* base = buffers_.back().data();
      const bool up = kind == Kind::kBottomUp;
      planes_.push_back(Plane{
          kind, up ? base + step * (h_ - 1) : base, up ? -step : step, pitch, {}, 0, nullptr});
      image.AddPlane(planes_.back().row0, planes_.back().stride,
                     kind == Kind::kPitched ? pitch : 0);
      return;
    }
    Plane q{kind, nullptr, 0, bpp_, {}, (w_ - 1) / tw_ + 1, nullptr};
    if (kind == Kind::kSource)
      q.source = std::make_unique<CountingSource>();
    const int down = (h_ - 1) / th_ + 1;
    for (int r = 0; r < down; ++r) {
      for (int c = 0; c < q.across; ++c) {
        const int cw = std::min(tw_, w_ - c * tw_), ch = std::min(th_, h_ - r * th_);
        const int sw = kind == Kind::kTilesClipped ? cw : tw_;
        const int sh = kind == Kind::kTilesClipped ? ch : th_;
        const std::ptrdiff_t stride =
            oneStride_ ? tw_ * bpp_ : sw * bpp_ + static_cast<int>(rng() % 3);
        Bytes b(static_cast<std::size_t>(stride) * sh);
        if (q.source) {
          CountingSource::Stored& s = q.source->stored[{c, r}];
          s.pixels = std::move(b);
          s.stride = stride;
          s.rows = ch;
          s.rowBytes = cw * bpp_;
        } else {
          buffers_.push_back(std::move(b));
          // Some tiles stored bottom-up.
          const bool up = rng() % 4 == 0 && !oneStride_;
          unsigned char* base = buffers_.back().data();
          q.tiles.push_back(up ? qzxf::Tile{base + stride * (ch - 1), -stride}
                               : qzxf::Tile{base, stride});
        }
      }
    }
    planes_.push_back(std::move(q));
    Plane& added = planes_.back();
    if (added.source)
      image.AddTiledPlane(tw_, th_, *added.source);
    else
      image.AddTiledPlane(tw_, th_, added.tiles.data());
  }

  int w_, h_, bpp_, tw_ = 1, th_ = 1;
  bool oneStride_;
  std::vector<Bytes> buffers_;  // moving a Bytes keeps its pixels where they are
  std::vector<Plane> planes_;
};

tagRECT RandomRect(int w, int h, std::mt19937& rng) {
  const int l = static_cast<int>(rng() % w), t = static_cast<int>(rng() % h);
  return tagRECT{l, t, l + 1 + static_cast<int>(rng() % (w - l)),
                 t + 1 + static_cast<int>(rng() % (h - t))};
}

// Each plane of `dst` holds want's pixels in rectangle dr (row after row, bpp bytes each) and,
// with old's pixels put back there, is `before` again: nothing outside the rectangle written.
void ExpectRectangleAlone(TestImage& dst, const tagRECT& dr, int bpp,
                          const std::vector<Bytes>& want, const std::vector<Bytes>& old,
                          const Bytes& before) {
  for (int p = 0; p < dst.planeCount(); ++p) {
    std::size_t i = 0;
    for (int y = dr.top; y < dr.bottom; ++y)
      for (int x = dr.left; x < dr.right; ++x, i += static_cast<std::size_t>(bpp)) {
        ASSERT_EQ(0, std::memcmp(dst.Pixel(p, x, y), &want[static_cast<std::size_t>(p)][i],
                                 static_cast<std::size_t>(bpp)))
            << "plane " << p << " pixel (" << x << ", " << y << ")";
        // Put the old bytes back, so that the whole can be compared with what it was.
        std::memcpy(dst.Pixel(p, x, y), &old[static_cast<std::size_t>(p)][i],
                    static_cast<std::size_t>(bpp));
      }
  }
  ASSERT_EQ(dst.AllBytes(), before) << "a byte outside the rectangle was written";
}

TEST(DirectStretch, MatchesThePlainRuleOnEveryPixelSizeAndLayout) {
  const int cases = 600;
  for (int n = 0; n < cases; ++n) {
    if (!qzxf_test::RunsCase(n))
      continue;
    std::mt19937 rng(static_cast<std::uint32_t>(qzxf_test::CaseSeed(n)));
    const int bpp = 1 + n % 17;
    const int planes = 1 + static_cast<int>(rng() % 3);
    std::vector<Kind> srcKinds, dstKinds;
    for (int p = 0; p < planes; ++p) {
      srcKinds.push_back(static_cast<Kind>(rng() % 7));
      dstKinds.push_back(static_cast<Kind>(rng() % 7));
    }
    const int sw = 1 + static_cast<int>(rng() % 60), sh = 1 + static_cast<int>(rng() % 40);
    const int dw = 1 + static_cast<int>(rng() % 70), dh = 1 + static_cast<int>(rng() % 40);
    TestImage src(sw, sh, bpp, srcKinds, rng() % 6 == 0, rng);
    TestImage dst(dw, dh, bpp, dstKinds, rng() % 6 == 0, rng);
    // Same size one case in four, so that the plain-copy path runs often.
    const tagRECT sr = RandomRect(sw, sh, rng);
    tagRECT dr = RandomRect(dw, dh, rng);
    if (rng() % 4 == 0 && sr.right - sr.left <= dw && sr.bottom - sr.top <= dh) {
      const int l = static_cast<int>(rng() % (dw - (sr.right - sr.left) + 1));
      const int t = static_cast<int>(rng() % (dh - (sr.bottom - sr.top) + 1));
      dr = tagRECT{l, t, l + sr.right - sr.left, t + sr.bottom - sr.top};
    }
    qzxf::StretchOptions options;
    options.mirrorX = rng() % 3 == 0;
    options.mirrorY = rng() % 3 == 0;
    const int threadChoices[] = {1, 1, 2, 3};
    options.threads = threadChoices[rng() % 4];
    if (rng() % 4 == 0)
      options.progress = [](double) { return true; };
    // A window of a larger whole: the destination rectangle becomes a window of it.
    const bool window = rng() % 3 == 0;
    const int ww = dr.right - dr.left + static_cast<int>(rng() % 20);
    const int wh = dr.bottom - dr.top + static_cast<int>(rng() % 20);
    const int wl = static_cast<int>(rng() % (ww - (dr.right - dr.left) + 1));
    const int wt = static_cast<int>(rng() % (wh - (dr.bottom - dr.top) + 1));
    SCOPED_TRACE("case " + std::to_string(n) + " (" + qzxf_test::Rerun(n) +
                 "): " + std::to_string(bpp) + " B, " + kKindNames[static_cast<int>(srcKinds[0])] +
                 " -> " + kKindNames[static_cast<int>(dstKinds[0])] + (window ? ", window" : ""));

    if (window)
      dr = tagRECT{0, 0, dr.right - dr.left, dr.bottom - dr.top};

    // The reference: what each pixel of the rectangle must receive, and what it held before.
    const Bytes before = dst.AllBytes();
    std::vector<Bytes> want(static_cast<std::size_t>(planes)), old(want.size());
    const std::int64_t rw = window ? ww : dr.right - dr.left;
    const std::int64_t rh = window ? wh : dr.bottom - dr.top;
    const std::int64_t ox = window ? wl : 0, oy = window ? wt : 0;
    for (int p = 0; p < planes; ++p)
      for (int y = dr.top; y < dr.bottom; ++y)
        for (int x = dr.left; x < dr.right; ++x) {
          const std::int64_t cx =
              qzxf_ref::SourceCell(x - dr.left + ox, rw, sr.right - sr.left, options.mirrorX);
          const std::int64_t cy =
              qzxf_ref::SourceCell(y - dr.top + oy, rh, sr.bottom - sr.top, options.mirrorY);
          const unsigned char* from =
              src.Pixel(p, sr.left + static_cast<int>(cx), sr.top + static_cast<int>(cy));
          want[static_cast<std::size_t>(p)].insert(want[static_cast<std::size_t>(p)].end(), from,
                                                   from + bpp);
          const unsigned char* was = dst.Pixel(p, x, y);
          old[static_cast<std::size_t>(p)].insert(old[static_cast<std::size_t>(p)].end(), was,
                                                  was + bpp);
        }
    const Bytes srcBefore = src.AllBytes();

    if (window)
      qzxf::StretchWindow(src.image, sr, ww, wh,
                          tagRECT{wl, wt, wl + dr.right - dr.left, wt + dr.bottom - dr.top},
                          dst.image, options);
    else
      qzxf::Stretch(src.image, sr, dst.image, dr, options);

    ASSERT_EQ(src.AllBytes(), srcBefore) << "the source was written";
    ASSERT_NO_FATAL_FAILURE(ExpectRectangleAlone(dst, dr, bpp, want, old, before));
    for (CountingSource* s : src.Sources())
      EXPECT_TRUE(s->Balanced());
    for (CountingSource* s : dst.Sources())
      EXPECT_TRUE(s->Balanced());
  }
}

// The kinds of the planes of a tiled stretch: each source plane one of sourceKinds, each
// destination plane a plane of rows of any kind.
template <std::size_t N>
void DrawTiledKinds(std::mt19937& rng, int planes, const Kind (&sourceKinds)[N],
                    std::vector<Kind>& srcKinds, std::vector<Kind>& dstKinds) {
  const Kind kDestinationKinds[] = {Kind::kPacked, Kind::kPadded, Kind::kBottomUp, Kind::kPitched};
  for (int p = 0; p < planes; ++p) {
    srcKinds.push_back(sourceKinds[rng() % N]);
    dstKinds.push_back(kDestinationKinds[rng() % 4]);
  }
}

// Options for a tiled stretch: mirrored or not on each axis, one thread or several, and one band
// or (bands, with progress) many.
qzxf::StretchOptions RandomTiledOptions(std::mt19937& rng, bool& bands) {
  qzxf::StretchOptions options;
  options.mirrorX = rng() % 2 == 0;
  options.mirrorY = rng() % 2 == 0;
  const int threadChoices[] = {1, 1, 2, 3};
  options.threads = threadChoices[rng() % 4];
  bands = rng() % 3 == 0;
  if (bands)
    options.progress = [](double) { return true; };
  return options;
}

// The stretch of rectangle sr of a tiled `src` to rectangle dr of `dst` (planes of bpp bytes)
// with `options`, against the plain rule: each pixel, nothing else written, the source left
// alone, every acquisition given back and, on one thread in one band, each tile asked for once
// and at most one row of tiles held.
void ExpectTiledStretchMatchesThePlainRule(TestImage& src, const tagRECT& sr, TestImage& dst,
                                           const tagRECT& dr, int bpp, int planes,
                                           const qzxf::StretchOptions& options, bool bands) {
  const Bytes before = dst.AllBytes(), srcBefore = src.AllBytes();
  std::vector<Bytes> want(static_cast<std::size_t>(planes)), old(want.size());
  for (int p = 0; p < planes; ++p)
    for (int y = dr.top; y < dr.bottom; ++y)
      for (int x = dr.left; x < dr.right; ++x) {
        const std::int64_t cx = qzxf_ref::SourceCell(x - dr.left, dr.right - dr.left,
                                                     sr.right - sr.left, options.mirrorX);
        const std::int64_t cy = qzxf_ref::SourceCell(y - dr.top, dr.bottom - dr.top,
                                                     sr.bottom - sr.top, options.mirrorY);
        const unsigned char* from =
            src.Pixel(p, sr.left + static_cast<int>(cx), sr.top + static_cast<int>(cy));
        Bytes& w = want[static_cast<std::size_t>(p)];
        w.insert(w.end(), from, from + bpp);
        const unsigned char* was = dst.Pixel(p, x, y);
        Bytes& o = old[static_cast<std::size_t>(p)];
        o.insert(o.end(), was, was + bpp);
      }
  for (CountingSource* s : src.Sources())
    s->Forget();

  qzxf::Stretch(src.image, sr, dst.image, dr, options);

  ASSERT_EQ(src.AllBytes(), srcBefore) << "the source was written";
  ASSERT_NO_FATAL_FAILURE(ExpectRectangleAlone(dst, dr, bpp, want, old, before));
  for (CountingSource* s : src.Sources()) {
    EXPECT_TRUE(s->Balanced());
    if (options.threads == 1 && !bands) {
      EXPECT_EQ(s->MostAcquisitions(), 1);
      EXPECT_LE(s->MostHeld(), src.image.TilesAcross(0));
    }
  }
}

// Tiled sources into planes of rows, in the shapes that decide how a row is read from its tiles:
// a few pixels from each of many narrow tiles, most columns of each tile, a strong reduction over
// wide tiles, an enlargement whose rows repeat within a row of tiles, and the same size; listed
// tiles (padded, clipped, some bottom-up) and a TileSource, mirrored or not, parts of both images,
// one thread or several, one band or many. Each pixel against the plain rule, nothing else
// written, every acquisition given back, and one band holding at most one row of tiles.
TEST(DirectStretch, TiledSourcesIntoRowsMatchThePlainRule) {
  struct Case {
    const char* what;
    int sw, sh, dw, dh;
    int tileLeast, tileMost;  // of the tiles' width and height, each drawn apart
    int rounds;
  };
  const Case kCases[] = {
      {"a few pixels from each narrow tile", 400, 300, 37, 29, 1, 12, 12},
      {"a few pixels from each narrow tile, rows repeated", 400, 20, 37, 90, 1, 12, 12},
      {"most columns of each tile", 240, 160, 170, 120, 8, 48, 12},
      {"a strong reduction over wide tiles", 600, 200, 60, 50, 100, 300, 12},
      {"a strong reduction over wide tiles, rows repeated", 600, 40, 60, 150, 100, 300, 12},
      {"an enlargement", 50, 40, 173, 151, 3, 20, 12},
      // Rows of tiles staged below a large read: pieces of a tile's row from a few bytes to a
      // few hundred, on either side of the sizes that are moved in words rather than by memcpy.
      {"an enlargement, pieces of many sizes staged", 300, 50, 430, 120, 2, 72, 16},
      {"the same size", 150, 90, 150, 90, 1, 40, 12},
      // A source read of more than 1 MB, whose rows are staged from the tiles.
      {"most columns of each tile, a large read", 1100, 1000, 800, 24, 24, 64, 3},
  };
  const Kind kSourceKinds[] = {Kind::kTilesPadded, Kind::kTilesClipped, Kind::kSource};
  int n = 0;
  for (const Case& c : kCases) {
    for (int round = 0; round < c.rounds; ++round, ++n) {
      if (!qzxf_test::RunsCase(n))
        continue;
      std::mt19937 rng(static_cast<std::uint32_t>(qzxf_test::CaseSeed(n)));
      const int bpp = 1 + static_cast<int>(rng() % 8);
      const int planes = 1 + static_cast<int>(rng() % 2);
      std::vector<Kind> srcKinds, dstKinds;
      DrawTiledKinds(rng, planes, kSourceKinds, srcKinds, dstKinds);
      const int span = c.tileMost - c.tileLeast + 1;
      const int tw = std::min(c.sw, c.tileLeast + static_cast<int>(rng() % span));
      const int th = std::min(c.sh, c.tileLeast + static_cast<int>(rng() % span));
      const int margin = static_cast<int>(rng() % 5);
      const bool oneStride = rng() % 2 == 0;
      TestImage src(c.sw, c.sh, bpp, srcKinds, false, rng, tw, th, oneStride);
      TestImage dst(c.dw + margin, c.dh + margin, bpp, dstKinds, false, rng);
      // Most of the source (the same size: all of it), somewhere in the destination.
      const int cut = c.sw == c.dw ? 1 : 1 + static_cast<int>(rng() % 8);
      const tagRECT sr{static_cast<int>(rng() % cut), static_cast<int>(rng() % cut),
                       c.sw - static_cast<int>(rng() % cut), c.sh - static_cast<int>(rng() % cut)};
      const int dl = static_cast<int>(rng() % (margin + 1)),
                dt = static_cast<int>(rng() % (margin + 1));
      const tagRECT dr = c.sw == c.dw
                             ? tagRECT{dl, dt, dl + sr.right - sr.left, dt + sr.bottom - sr.top}
                             : tagRECT{dl, dt, dl + c.dw, dt + c.dh};
      bool bands = false;
      const qzxf::StretchOptions options = RandomTiledOptions(rng, bands);
      SCOPED_TRACE(std::string(c.what) + ", case " + std::to_string(n) + " (" +
                   qzxf_test::Rerun(n) + "): " + std::to_string(bpp) + " B, tiles " +
                   std::to_string(tw) + "x" + std::to_string(th) + ", " +
                   kKindNames[static_cast<int>(srcKinds[0])] + " -> " +
                   kKindNames[static_cast<int>(dstKinds[0])] +
                   (options.mirrorX ? ", mirror x" : "") + (options.mirrorY ? ", mirror y" : ""));

      ASSERT_NO_FATAL_FAILURE(
          ExpectTiledStretchMatchesThePlainRule(src, sr, dst, dr, bpp, planes, options, bands));
    }
  }
}

// A call that reads one column of listed tiles into planes of rows takes each row as one run from
// its tile: a thin image whose rows leap over many rows of tiles, rows that step from one row of
// tiles to the next (down, or up when mirrored) or repeat, and a narrow part of one column of a
// wide image's tiles, reduced, enlarged or the same size; tiles padded, clipped, some bottom-up,
// mirrored or not, one thread or several, one band or many. Each pixel against the plain rule.
TEST(DirectStretch, OneColumnOfListedTilesMatchesThePlainRule) {
  struct Case {
    const char* what;
    int sw, sh, dw, dh;  // dw 0: the same size
    int tw, thLeast, thMost;
    int rounds;
  };
  const Case kCases[] = {
      {"one pixel wide, rows leaping over rows of tiles", 1, 3000, 7, 3, 256, 1, 64, 12},
      {"a thin image, rows stepping over small tiles", 3, 120, 9, 50, 8, 1, 9, 12},
      {"a thin image, rows repeated", 2, 30, 5, 170, 4, 2, 12, 12},
      {"part of one column of a wide image's tiles, reduced", 300, 200, 11, 60, 60, 5, 40, 12},
      {"part of one column of a wide image's tiles, enlarged", 200, 100, 90, 140, 50, 3, 30, 12},
      {"part of one column of a wide image's tiles, the same size", 240, 90, 0, 0, 80, 4, 40, 12},
  };
  const Kind kSourceKinds[] = {Kind::kTilesPadded, Kind::kTilesClipped};
  int n = 0;
  for (const Case& c : kCases) {
    for (int round = 0; round < c.rounds; ++round, ++n) {
      if (!qzxf_test::RunsCase(n))
        continue;
      std::mt19937 rng(static_cast<std::uint32_t>(qzxf_test::CaseSeed(n)));
      const int bpp = 1 + static_cast<int>(rng() % 8);
      const int planes = 1 + static_cast<int>(rng() % 2);
      std::vector<Kind> srcKinds, dstKinds;
      DrawTiledKinds(rng, planes, kSourceKinds, srcKinds, dstKinds);
      const int tw = c.tw;  // wider than a thin image
      const int th =
          std::min(c.sh, c.thLeast + static_cast<int>(rng() % (c.thMost - c.thLeast + 1)));
      TestImage src(c.sw, c.sh, bpp, srcKinds, false, rng, tw, th, rng() % 2 == 0);
      // Columns inside one column of tiles (the last one may be clipped by the image), most rows.
      const int column = static_cast<int>(rng() % static_cast<unsigned>((c.sw - 1) / tw + 1));
      const int left = column * tw, right = std::min(c.sw, left + tw);
      const int l = left + static_cast<int>(rng() % static_cast<unsigned>(right - left));
      const int r = l + 1 + static_cast<int>(rng() % static_cast<unsigned>(right - l));
      const int cut = 1 + static_cast<int>(rng() % 8);
      const tagRECT sr{l, static_cast<int>(rng() % cut), r, c.sh - static_cast<int>(rng() % cut)};
      const int dw = c.dw > 0 ? c.dw : r - l, dh = c.dw > 0 ? c.dh : sr.bottom - sr.top;
      const int margin = static_cast<int>(rng() % 5);
      TestImage dst(dw + margin, dh + margin, bpp, dstKinds, false, rng);
      const int dl = static_cast<int>(rng() % (margin + 1)),
                dt = static_cast<int>(rng() % (margin + 1));
      const tagRECT dr{dl, dt, dl + dw, dt + dh};
      bool bands = false;
      const qzxf::StretchOptions options = RandomTiledOptions(rng, bands);
      SCOPED_TRACE(std::string(c.what) + ", case " + std::to_string(n) + " (" +
                   qzxf_test::Rerun(n) + "): " + std::to_string(bpp) + " B, tiles " +
                   std::to_string(tw) + "x" + std::to_string(th) + ", columns [" +
                   std::to_string(l) + ", " + std::to_string(r) + "), " +
                   kKindNames[static_cast<int>(srcKinds[0])] + " -> " +
                   kKindNames[static_cast<int>(dstKinds[0])] +
                   (options.mirrorX ? ", mirror x" : "") + (options.mirrorY ? ", mirror y" : ""));
      ASSERT_NO_FATAL_FAILURE(
          ExpectTiledStretchMatchesThePlainRule(src, sr, dst, dr, bpp, planes, options, bands));
    }
  }
}

// A plane of rows for the same-size copies below, in one buffer with guard bytes on either side:
// packed or padded rows, top-down or bottom-up, or pixels with a pitch.
enum class Rows { kPacked, kPadded, kBottomUp, kBottomUpPadded, kPitched };

class GuardedPlane {
 public:
  static const std::size_t kGuard = 64;
  GuardedPlane(int w, int h, int bpp, Rows rows, std::mt19937& rng) : bpp_(bpp) {
    pitch_ = rows == Rows::kPitched ? bpp + 2 : bpp;
    const bool padded = rows == Rows::kPadded || rows == Rows::kBottomUpPadded;
    const std::ptrdiff_t step = static_cast<std::ptrdiff_t>(w) * pitch_ + (padded ? 3 : 0);
    bytes_.resize(2 * kGuard + static_cast<std::size_t>(step) * h);
    for (unsigned char& v : bytes_)
      v = static_cast<unsigned char>(rng());
    const bool up = rows == Rows::kBottomUp || rows == Rows::kBottomUpPadded;
    row0_ = bytes_.data() + kGuard + (up ? step * (h - 1) : 0);
    stride_ = up ? -step : step;
  }
  void AddTo(qzxf::Image& image) const {
    image.AddPlane(row0_, stride_, pitch_ == bpp_ ? 0 : pitch_);
  }
  unsigned char* Pixel(int x, int y) const { return row0_ + y * stride_ + x * pitch_; }
  // Every byte, the guards included (the buffer itself stays in place).
  Bytes& bytes() { return bytes_; }

 private:
  int bpp_;
  std::ptrdiff_t pitch_ = 0, stride_ = 0;
  Bytes bytes_;
  unsigned char* row0_ = nullptr;
};

// Same-size, unmirrored stretches between planes of rows are plain copies: rows that are one
// block in both planes (the same stride, of exactly the rectangle's row, also bottom-up) in one
// piece, the others row by row; a destination large enough to stream past the caches (8 MiB)
// either way. Every pixel of the rectangle and no byte beyond it is written, in every band.
TEST(DirectStretch, ASameSizeCopyOfRowsWritesTheRectangleAlone) {
  struct Case {
    int w, h, bpp, planes;
    Rows from, to;
    bool whole;  // the rectangles cover both images; else a part of each, at other places
    int threads;
  };
  const Case cases[] = {
      {100, 100, 3, 1, Rows::kPacked, Rows::kPacked, true, 1},
      {37, 23, 5, 2, Rows::kBottomUp, Rows::kBottomUp, true, 3},
      {37, 23, 4, 1, Rows::kPacked, Rows::kBottomUp, true, 1},
      {37, 23, 2, 1, Rows::kBottomUp, Rows::kPacked, true, 2},
      {37, 23, 2, 1, Rows::kPadded, Rows::kPadded, true, 2},
      {37, 23, 1, 1, Rows::kBottomUpPadded, Rows::kBottomUpPadded, true, 1},
      {37, 23, 3, 1, Rows::kPacked, Rows::kPacked, false, 1},
      {37, 23, 3, 2, Rows::kPitched, Rows::kPacked, true, 2},
      {37, 23, 6, 1, Rows::kBottomUp, Rows::kPitched, false, 1},
      {4096, 2048, 1, 1, Rows::kPacked, Rows::kPacked, true, 1},
      {1024, 2048, 4, 1, Rows::kBottomUp, Rows::kBottomUp, true, 3},
      {4100, 2048, 1, 1, Rows::kPadded, Rows::kPadded, true, 2},
      {4096, 2048, 1, 1, Rows::kPacked, Rows::kBottomUp, true, 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("case " + std::to_string(n) + ": " + std::to_string(c.w) + "x" +
                 std::to_string(c.h) + ", " + std::to_string(c.bpp) + " B");
    std::mt19937 rng(static_cast<std::uint32_t>(qzxf_test::CaseSeed(n++)));
    // A part: the source rectangle somewhere inside, the destination larger and elsewhere.
    const int dw = c.whole ? c.w : c.w + 4, dh = c.whole ? c.h : c.h + 3;
    const tagRECT sr = c.whole ? tagRECT{0, 0, c.w, c.h} : tagRECT{3, 2, c.w - 2, c.h - 1};
    const tagRECT dr = c.whole ? sr : tagRECT{5, 1, 5 + c.w - 5, 1 + c.h - 3};
    std::vector<std::unique_ptr<GuardedPlane>> from, to;
    qzxf::Image src(c.w, c.h, c.bpp), dst(dw, dh, c.bpp);
    for (int p = 0; p < c.planes; ++p) {
      from.push_back(std::make_unique<GuardedPlane>(c.w, c.h, c.bpp, c.from, rng));
      to.push_back(std::make_unique<GuardedPlane>(dw, dh, c.bpp, c.to, rng));
      from.back()->AddTo(src);
      to.back()->AddTo(dst);
    }
    // The expected destination bytes: what they were, the rectangle copied over them.
    std::vector<Bytes> want;
    for (int p = 0; p < c.planes; ++p) {
      GuardedPlane& f = *from[static_cast<std::size_t>(p)];
      GuardedPlane& t = *to[static_cast<std::size_t>(p)];
      const Bytes before = t.bytes();
      for (int y = dr.top; y < dr.bottom; ++y)
        for (int x = dr.left; x < dr.right; ++x)
          std::memcpy(t.Pixel(x, y), f.Pixel(x - dr.left + sr.left, y - dr.top + sr.top),
                      static_cast<std::size_t>(c.bpp));
      want.push_back(t.bytes());
      std::copy(before.begin(), before.end(), t.bytes().begin());
    }
    qzxf::StretchOptions options;
    options.threads = c.threads;
    qzxf::Stretch(src, sr, dst, dr, options);
    for (int p = 0; p < c.planes; ++p)
      ASSERT_TRUE(to[static_cast<std::size_t>(p)]->bytes() == want[static_cast<std::size_t>(p)])
          << "plane " << p;
  }
}

// A band of rows acquires each tile it touches once and gives every acquisition back when it
// ends: with one thread, each progress report (between two bands) finds nothing held and no
// tile acquired twice since the last one; without progress the one band acquires each tile once.
TEST(DirectStretch, ATileSourceIsAskedOncePerBandAndGivenBackAtItsEnd) {
  std::mt19937 rng(static_cast<std::uint32_t>(qzxf_test::CaseSeed(0)));
  for (const bool mirror : {false, true}) {
    TestImage src(50, 300, 3, {Kind::kSource}, false, rng);
    TestImage dst(40, 500, 3, {Kind::kSource}, false, rng);
    CountingSource& in = *src.Sources()[0];
    CountingSource& out = *dst.Sources()[0];
    qzxf::StretchOptions options;
    options.mirrorY = mirror;
    qzxf::Stretch(src.image, dst.image, options);
    EXPECT_EQ(in.MostAcquisitions(), 1);
    EXPECT_EQ(out.MostAcquisitions(), 1);
    EXPECT_TRUE(in.Balanced() && out.Balanced());

    in.Forget();
    out.Forget();
    int reports = 0;
    options.progress = [&](double) {
      ++reports;
      EXPECT_EQ(in.Held(), 0) << "report " << reports;
      EXPECT_EQ(out.Held(), 0) << "report " << reports;
      EXPECT_LE(in.MostAcquisitions(), 1) << "report " << reports;
      EXPECT_LE(out.MostAcquisitions(), 1) << "report " << reports;
      in.Forget();
      out.Forget();
      return true;
    };
    qzxf::Stretch(src.image, dst.image, options);
    EXPECT_GE(reports, 64);
    EXPECT_TRUE(in.Balanced() && out.Balanced());
  }
}

// A band gives a TileSource tile back once its rows have passed it: one thread without progress
// is one band, yet it holds at most one row of tiles of each plane at once, and still asks for
// each tile once. Enlargements (whose destination rows repeat across a row of tiles) and
// reductions, mirrored and not, the result checked by MatchesThePlainRuleOnEveryPixelSizeAndLayout.
TEST(DirectStretch, ABandHoldsAtMostOneRowOfTilesOfEachPlane) {
  for (int n = 0; n < 40; ++n) {
    if (!qzxf_test::RunsCase(n))
      continue;
    SCOPED_TRACE(qzxf_test::Rerun(n));
    std::mt19937 rng(static_cast<std::uint32_t>(qzxf_test::CaseSeed(n)));
    const int sw = 30 + static_cast<int>(rng() % 90), sh = 30 + static_cast<int>(rng() % 90);
    const int dw = 30 + static_cast<int>(rng() % 90), dh = 30 + static_cast<int>(rng() % 90);
    const int bpp = 1 + static_cast<int>(rng() % 4);
    TestImage src(sw, sh, bpp, {Kind::kSource, Kind::kSource}, false, rng);
    TestImage dst(dw, dh, bpp, {Kind::kSource, Kind::kSource}, false, rng);
    qzxf::StretchOptions options;
    options.mirrorX = rng() % 2 == 0;
    options.mirrorY = rng() % 2 == 0;
    qzxf::Stretch(src.image, dst.image, options);
    for (int p = 0; p < 2; ++p) {
      CountingSource& in = *src.Sources()[static_cast<std::size_t>(p)];
      CountingSource& out = *dst.Sources()[static_cast<std::size_t>(p)];
      EXPECT_LE(in.MostHeld(), src.image.TilesAcross(p)) << "source plane " << p;
      EXPECT_LE(out.MostHeld(), dst.image.TilesAcross(p)) << "destination plane " << p;
      EXPECT_EQ(in.MostAcquisitions(), 1);
      EXPECT_EQ(out.MostAcquisitions(), 1);
      EXPECT_TRUE(in.Balanced() && out.Balanced());
    }
  }
}

// Source and destination in one buffer, overlapping, or the planes crossed (destination plane 1
// is source plane 0, mirrored top to bottom): the result is that of stretching a copy of the
// source, on one thread or several, with progress or without.
TEST(DirectStretch, InPlaceGivesTheStretchOfACopyOfTheSource) {
  const int cases = 60;
  for (int n = 0; n < cases; ++n) {
    if (!qzxf_test::RunsCase(n))
      continue;
    std::mt19937 rng(static_cast<std::uint32_t>(qzxf_test::CaseSeed(n)));
    const int w = 2 + static_cast<int>(rng() % 60), h = 2 + static_cast<int>(rng() % 60);
    const int bpp = 1 + static_cast<int>(rng() % 5);
    const bool crossed = n % 2 == 1;
    Bytes a(static_cast<std::size_t>(w) * h * bpp), b(a.size());
    for (unsigned char& v : a)
      v = static_cast<unsigned char>(rng());
    for (unsigned char& v : b)
      v = static_cast<unsigned char>(rng());
    const std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(w) * bpp;
    const tagRECT sr = RandomRect(w, h, rng), dr = RandomRect(w, h, rng);
    qzxf::StretchOptions options;
    options.mirrorX = rng() % 2 == 0;
    options.mirrorY = crossed || rng() % 2 == 0;
    options.threads = 1 + static_cast<int>(rng() % 3);
    if (rng() % 2 == 0)
      options.progress = [](double) { return true; };
    SCOPED_TRACE("case " + std::to_string(n) + " (" + qzxf_test::Rerun(n) + ")" +
                 (crossed ? ", planes crossed" : ", one plane"));

    // The expected bytes: the same call from copies of the source's buffers.
    Bytes ea = a, eb = b;
    const Bytes ca = a, cb = b;
    qzxf::Image copyOfSource = qzxf::Image(w, h, bpp).AddPlane(ca.data(), stride);
    qzxf::Image expectedDestination = qzxf::Image(w, h, bpp).AddPlane(ea.data(), stride);
    if (crossed) {
      copyOfSource.AddPlane(cb.data(), stride);
      expectedDestination =
          qzxf::Image(w, h, bpp).AddPlane(eb.data(), stride).AddPlane(ea.data(), stride);
    }
    qzxf::Stretch(copyOfSource, sr, expectedDestination, dr, options);

    qzxf::Image source = qzxf::Image(w, h, bpp).AddPlane(a.data(), stride);
    qzxf::Image destination = qzxf::Image(w, h, bpp).AddPlane(a.data(), stride);
    if (crossed) {
      source.AddPlane(b.data(), stride);
      destination = qzxf::Image(w, h, bpp).AddPlane(b.data(), stride).AddPlane(a.data(), stride);
    }
    qzxf::Stretch(source, sr, destination, dr, options);
    ASSERT_EQ(a, ea);
    ASSERT_EQ(b, eb);
  }
}

// A source in listed tiles over the very pixels of its packed destination: the tiles' memory is
// found shared as well, and the result is the mirror of a copy.
TEST(DirectStretch, InPlaceOverTilesOfTheDestination) {
  const int w = 37, h = 29, tw = 8, th = 5, bpp = 3;
  Bytes pixels(static_cast<std::size_t>(w) * h * bpp);
  std::mt19937 rng(static_cast<std::uint32_t>(qzxf_test::CaseSeed(0)));
  for (unsigned char& v : pixels)
    v = static_cast<unsigned char>(rng());
  std::vector<qzxf::Tile> tiles;
  for (int r = 0; r * th < h; ++r)
    for (int c = 0; c * tw < w; ++c)
      tiles.push_back(qzxf::Tile{pixels.data() + (r * th * w + c * tw) * bpp, w * bpp});
  Bytes expected = pixels;
  const Bytes copy = pixels;
  qzxf::StretchOptions options;
  options.mirrorX = options.mirrorY = true;
  qzxf::Stretch(qzxf::Image::Packed(copy.data(), w, h, bpp),
                qzxf::Image::Packed(expected.data(), w, h, bpp), options);
  qzxf::Stretch(qzxf::Image(w, h, bpp).AddTiledPlane(tw, th, tiles.data()),
                qzxf::Image::Packed(pixels.data(), w, h, bpp), options);
  EXPECT_EQ(pixels, expected);
}

// A source and a destination in one buffer that share only part of their bytes: the source's
// last byte is the destination's first (as rows, as listed tiles, or as pixel-pitched rows whose
// last row's tail of padding and pixels holds the destination), or the destination starts
// inside the source's rows. The destination's first row is written before the source's last is
// read, so a share that goes unseen changes what is read.
TEST(DirectStretch, InPlaceWhereTheImagesShareOnlyPartOfTheirBytes) {
  enum Sharing { kAsRows, kAsTiles, kAsPitched };
  struct Case {
    const char* what;
    Sharing kind;
    int bpp;
    bool oneByte;  // the destination starts at the source's last byte, else inside its rows
  };
  const Case cases[] = {
      {"rows, one byte shared", kAsRows, 1, true},
      {"rows, one byte shared", kAsRows, 3, true},
      {"rows, rows shared", kAsRows, 2, false},
      {"tiles, one byte shared", kAsTiles, 1, true},
      {"tiles, one byte shared", kAsTiles, 4, true},
      {"pitched rows, the tail shared", kAsPitched, 2, true},
  };
  const int w = 13, h = 11, dw = 17, dh = 9, tw = 4, th = 3;
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.what) + ", " + std::to_string(k.bpp) + "-byte pixels");
    const int bpp = k.bpp;
    const std::ptrdiff_t pitch = k.kind == kAsPitched ? 2 * bpp : bpp;
    const std::ptrdiff_t stride = w * pitch;
    const std::ptrdiff_t sourceEnd = (h - 1) * stride + (w - 1) * pitch + bpp;
    const std::ptrdiff_t at = k.kind == kAsPitched ? (h - 1) * stride + w * bpp
                              : k.oneByte          ? sourceEnd - 1
                                                   : 5 * stride + 3;
    Bytes buffer(static_cast<std::size_t>(at + dw * dh * bpp));
    std::mt19937 rng(static_cast<std::uint32_t>(qzxf_test::CaseSeed(bpp)));
    for (unsigned char& v : buffer)
      v = static_cast<unsigned char>(rng());
    const auto source = [&](unsigned char* base, std::vector<qzxf::Tile>& tiles) {
      qzxf::Image image(w, h, bpp);
      if (k.kind != kAsTiles)
        return image.AddPlane(base, stride, k.kind == kAsPitched ? pitch : 0);
      for (int r = 0; r * th < h; ++r)
        for (int c = 0; c * tw < w; ++c)
          tiles.push_back(qzxf::Tile{base + r * th * stride + c * tw * bpp, stride});
      return image.AddTiledPlane(tw, th, tiles.data());
    };
    // The expected bytes: the stretch of a copy of the source into a copy of the buffer.
    Bytes expected = buffer;
    const Bytes copy = buffer;
    std::vector<qzxf::Tile> copyTiles, tiles;
    qzxf::Stretch(source(const_cast<unsigned char*>(copy.data()), copyTiles),
                  qzxf::Image::Packed(expected.data() + at, dw, dh, bpp));
    qzxf::Stretch(source(buffer.data(), tiles),
                  qzxf::Image::Packed(buffer.data() + at, dw, dh, bpp));
    EXPECT_EQ(buffer, expected);
  }
}

// Sizes at the edge of the address space are refused, not overflowed (the sanitizer build
// reports any signed overflow): a stride of PTRDIFF_MIN, from a plane or from a tile source.
TEST(DirectStretch, AStrideOfPtrdiffMinIsRefused) {
  unsigned char pixels[16] = {};
  const std::ptrdiff_t lowest = PTRDIFF_MIN;
  const qzxf::Image plane = qzxf::Image(4, 2, 1).AddPlane(pixels, lowest);
  EXPECT_THROW(plane.Check("image"), std::invalid_argument);
  EXPECT_THROW(qzxf::Stretch(plane, qzxf::Image::Packed(pixels + 8, 4, 2, 1)),
               std::invalid_argument);

  class Hostile : public qzxf::TileSource {
   public:
    explicit Hostile(unsigned char* p) : p_(p) {}
    qzxf::Tile AcquireTile(int, int, int) override {
      ++held;
      return qzxf::Tile{p_, PTRDIFF_MIN};
    }
    void ReleaseTile(int, int, int) noexcept override { --held; }
    int held = 0;

   private:
    unsigned char* p_;
  } hostile(pixels);
  const qzxf::Image tiled = qzxf::Image(4, 2, 1).AddTiledPlane(4, 2, hostile);
  EXPECT_THROW(qzxf::Stretch(tiled, qzxf::Image::Packed(pixels + 8, 4, 2, 1)), std::runtime_error);
  EXPECT_EQ(hostile.held, 0);
}

// The check of listed tiles (Image::Check runs it over every tile; a call over those it reads or
// writes), against the rule tile by tile: each tile's part inside the image (those of the last
// column and row narrower and shorter, the last row of tiles a single row) needs pixels, a stride
// of at least its row of pixels and rows that fit the address space, computed here with overflow
// checks; the tile that fails is the one the message names. One tile of a 3 x 3 grid has each fault
// in turn.
TEST(DirectStretch, EachListedTileIsCheckedByTheRule) {
  const int width = 10, height = 9, tileSize = 4, bpp = 2;
  unsigned char pixels[8] = {};
  const std::uint64_t limit = PTRDIFF_MAX;
  for (int k = 0; k < 9; ++k) {
    const int column = k % 3, row = k / 3;
    const std::int64_t rows = std::min(tileSize, height - row * tileSize);
    const std::int64_t need = std::int64_t{std::min(tileSize, width - column * tileSize)} * bpp;
    // The largest stride whose rows fit, and strides around the bounds.
    const std::ptrdiff_t longest =
        rows > 1 ? static_cast<std::ptrdiff_t>((limit - static_cast<std::uint64_t>(need)) /
                                               static_cast<std::uint64_t>(rows - 1))
                 : PTRDIFF_MAX;
    const std::ptrdiff_t strides[] = {static_cast<std::ptrdiff_t>(need) - 1,
                                      static_cast<std::ptrdiff_t>(need),
                                      -static_cast<std::ptrdiff_t>(need),
                                      static_cast<std::ptrdiff_t>(need) + 1,
                                      longest,
                                      -longest,
                                      longest == PTRDIFF_MAX ? longest : longest + 1,
                                      longest == PTRDIFF_MAX ? -longest : -longest - 1,
                                      PTRDIFF_MIN,
                                      0};
    for (const std::ptrdiff_t stride : strides) {
      for (const bool null : {false, true}) {
        SCOPED_TRACE("tile " + std::to_string(k) + ", stride " + std::to_string(stride) +
                     (null ? ", null pixels" : ""));
        std::vector<qzxf::Tile> tiles(9, qzxf::Tile{pixels, tileSize * bpp});
        tiles[static_cast<std::size_t>(k)] = qzxf::Tile{null ? nullptr : pixels, stride};
        const std::uint64_t s = stride < 0 ? 0 - static_cast<std::uint64_t>(stride)
                                           : static_cast<std::uint64_t>(stride);
        std::uint64_t reach = 0;
        const bool fits =
            !__builtin_mul_overflow(static_cast<std::uint64_t>(rows - 1), s, &reach) &&
            !__builtin_add_overflow(reach, static_cast<std::uint64_t>(need), &reach) &&
            reach <= limit;
        const bool usable = !null && s >= static_cast<std::uint64_t>(need) && fits;
        const qzxf::Image image =
            qzxf::Image(width, height, bpp).AddTiledPlane(tileSize, tileSize, tiles.data());
        try {
          image.Check("image");
          EXPECT_TRUE(usable) << "accepted";
        } catch (const std::invalid_argument& e) {
          EXPECT_FALSE(usable) << e.what();
          const std::string tile =
              "tile (" + std::to_string(column) + ", " + std::to_string(row) + ")";
          EXPECT_NE(std::string(e.what()).find(tile), std::string::npos) << e.what();
        }
      }
    }
  }
}

// A call looks only at the listed tiles that it reads or writes: a source of small tiles read by
// a reduction (a few tiles of each row and column of the grid, or runs of them), and a
// destination of listed tiles written in a part of it, every tile that the plain rule leaves
// alone a null entry. The call gives the plain rule's pixels; a null entry in place of one tile
// that the rule reads, or of one that the rectangle covers, is refused naming that tile.
TEST(DirectStretch, OnlyTheListedTilesThatACallUsesAreChecked) {
  struct Case {
    const char* what;
    int sw, sh, dw, dh;
    int tileMost;
  };
  const Case kCases[] = {
      {"one column of a tall source", 1, 3000, 7, 3, 40},
      {"one row of a wide source", 3000, 1, 3, 7, 40},
      {"a strong reduction over small tiles", 900, 700, 9, 6, 30},
      {"a mild reduction, every tile read", 200, 150, 120, 100, 40},
  };
  const int rounds = 16;
  int n = 0;
  for (const Case& c : kCases) {
    for (int round = 0; round < rounds; ++round, ++n) {
      if (!qzxf_test::RunsCase(n))
        continue;
      std::mt19937 rng(static_cast<std::uint32_t>(qzxf_test::CaseSeed(n)));
      const int bpp = 1 + static_cast<int>(rng() % 4);
      const int tw = std::min(c.sw, 1 + static_cast<int>(rng() % c.tileMost));
      const int th = std::min(c.sh, 1 + static_cast<int>(rng() % c.tileMost));
      const bool mirrorX = rng() % 2 == 0, mirrorY = rng() % 2 == 0;
      const bool window = rng() % 3 == 0;
      // The source: listed tiles, each its own buffer, its rows padded by a few bytes.
      const int across = (c.sw - 1) / tw + 1, down = (c.sh - 1) / th + 1;
      std::vector<Bytes> store(static_cast<std::size_t>(across) * down);
      std::vector<qzxf::Tile> tiles(store.size());
      for (std::size_t k = 0; k < store.size(); ++k) {
        const std::ptrdiff_t stride = tw * bpp + static_cast<int>(rng() % 3);
        store[k].resize(static_cast<std::size_t>(stride) * th);
        for (unsigned char& b : store[k])
          b = static_cast<unsigned char>(rng());
        tiles[k] = qzxf::Tile{store[k].data(), stride};
      }
      const auto pixel = [&](std::int64_t x, std::int64_t y) {
        const std::size_t k = static_cast<std::size_t>(y / th * across + x / tw);
        return store[k].data() + (y % th) * tiles[k].stride + (x % tw) * bpp;
      };
      // Part of the source, onto part of a destination of listed tiles (or the window's cells of
      // a larger whole).
      const tagRECT sr{static_cast<int>(rng() % (c.sw / 8 + 1)),
                       static_cast<int>(rng() % (c.sh / 8 + 1)), c.sw, c.sh};
      const int margin = 1 + static_cast<int>(rng() % 9);
      const int dtw = 1 + static_cast<int>(rng() % 6), dth = 1 + static_cast<int>(rng() % 6);
      const int dw = c.dw + margin, dh = c.dh + margin;
      const tagRECT dr{static_cast<int>(rng() % (margin + 1)),
                       static_cast<int>(rng() % (margin + 1)), 0, 0};
      const tagRECT rect{dr.left, dr.top, dr.left + c.dw, dr.top + c.dh};
      const int wl = static_cast<int>(rng() % 5), wt = static_cast<int>(rng() % 5);
      const std::int64_t wholeW = window ? c.dw + wl + static_cast<int>(rng() % 5) : c.dw;
      const std::int64_t wholeH = window ? c.dh + wt + static_cast<int>(rng() % 5) : c.dh;
      const int dAcross = (dw - 1) / dtw + 1, dDown = (dh - 1) / dth + 1;
      std::vector<Bytes> dstStore(static_cast<std::size_t>(dAcross) * dDown);
      std::vector<qzxf::Tile> dstTiles(dstStore.size());
      // The written part: the rectangle, or the window's size from the destination's corner.
      const tagRECT written = window ? tagRECT{0, 0, c.dw, c.dh} : rect;
      for (int r = 0; r < dDown; ++r)
        for (int col = 0; col < dAcross; ++col) {
          const std::size_t k = static_cast<std::size_t>(r) * dAcross + col;
          const bool used = col * dtw < written.right && (col + 1) * dtw > written.left &&
                            r * dth < written.bottom && (r + 1) * dth > written.top;
          dstStore[k].assign(static_cast<std::size_t>(dtw) * dth * bpp, 0);
          dstTiles[k] = qzxf::Tile{used ? dstStore[k].data() : nullptr, dtw * bpp};
        }

      // The plain rule: each written pixel's source pixel, and the tiles that those lie in.
      std::vector<char> read(tiles.size(), 0);
      std::vector<Bytes> want;
      for (int y = written.top; y < written.bottom; ++y)
        for (int x = written.left; x < written.right; ++x) {
          const std::int64_t cx =
              sr.left + qzxf_ref::SourceCell(x - written.left + (window ? wl : 0), wholeW,
                                             sr.right - sr.left, mirrorX);
          const std::int64_t cy =
              sr.top + qzxf_ref::SourceCell(y - written.top + (window ? wt : 0), wholeH,
                                            sr.bottom - sr.top, mirrorY);
          read[static_cast<std::size_t>(cy / th * across + cx / tw)] = 1;
          want.emplace_back(pixel(cx, cy), pixel(cx, cy) + bpp);
        }
      std::vector<std::size_t> readTiles;
      for (std::size_t k = 0; k < tiles.size(); ++k) {
        if (read[k])
          readTiles.push_back(k);
        else
          tiles[k].pixels = nullptr;
      }
      SCOPED_TRACE(std::string(c.what) + ", case " + std::to_string(n) + " (" +
                   qzxf_test::Rerun(n) + "): " + std::to_string(bpp) + " B, tiles " +
                   std::to_string(tw) + "x" + std::to_string(th) + ", " +
                   std::to_string(readTiles.size()) + " of " + std::to_string(tiles.size()) +
                   " read" + (mirrorX ? ", mirror x" : "") + (mirrorY ? ", mirror y" : "") +
                   (window ? ", window" : ""));

      const qzxf::Image src = qzxf::Image(c.sw, c.sh, bpp).AddTiledPlane(tw, th, tiles.data());
      const qzxf::Image dst = qzxf::Image(dw, dh, bpp).AddTiledPlane(dtw, dth, dstTiles.data());
      qzxf::StretchOptions options;
      options.mirrorX = mirrorX;
      options.mirrorY = mirrorY;
      const auto call = [&] {
        if (window)
          qzxf::StretchWindow(src, sr, static_cast<int>(wholeW), static_cast<int>(wholeH),
                              tagRECT{wl, wt, wl + c.dw, wt + c.dh}, dst, options);
        else
          qzxf::Stretch(src, sr, dst, rect, options);
      };
      ASSERT_NO_THROW(call());
      std::size_t i = 0;
      for (int y = written.top; y < written.bottom; ++y)
        for (int x = written.left; x < written.right; ++x, ++i) {
          const qzxf::Tile& t = dstTiles[static_cast<std::size_t>(y / dth * dAcross + x / dtw)];
          const unsigned char* got =
              static_cast<const unsigned char*>(t.pixels) + (y % dth) * t.stride + (x % dtw) * bpp;
          ASSERT_EQ(0, std::memcmp(got, want[i].data(), static_cast<std::size_t>(bpp)))
              << "pixel (" << x << ", " << y << ")";
        }

      // One tile that the call reads, then one that it writes, made unusable.
      const std::size_t spoiled = readTiles[rng() % readTiles.size()];
      tiles[spoiled].pixels = nullptr;
      try {
        call();
        ADD_FAILURE() << "a read tile with null pixels was accepted";
      } catch (const std::invalid_argument& e) {
        const std::string tile = "tile (" + std::to_string(spoiled % across) + ", " +
                                 std::to_string(spoiled / across) + ") has a null pixel pointer";
        EXPECT_EQ(std::string(e.what()), "source plane 0: " + tile);
      }
      tiles[spoiled].pixels = store[spoiled].data();
      const int x = written.left + static_cast<int>(rng() % (written.right - written.left));
      const int y = written.top + static_cast<int>(rng() % (written.bottom - written.top));
      dstTiles[static_cast<std::size_t>(y / dth * dAcross + x / dtw)].pixels = nullptr;
      try {
        call();
        ADD_FAILURE() << "a written tile with null pixels was accepted";
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "destination plane 0: tile (" + std::to_string(x / dtw) +
                                             ", " + std::to_string(y / dth) +
                                             ") has a null pixel pointer");
      }
    }
  }
}

// A site's blocks hold packed pixels: an ImageSite refuses a pitched plane and says why; the
// pitch of the pixel bytes themselves is packed.
TEST(DirectStretch, AnImageSiteRefusesAPitchedPlane) {
  unsigned char pixels[32] = {};
  try {
    qzxf::ImageSite site(qzxf::Image(4, 2, 2).AddPlane(pixels, 16, 3));
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()),
              "image plane 0: pixel pitch 3: a site's blocks hold packed pixels, so an ImageSite "
              "serves only pitch 0 or the pixel bytes");
  }
  EXPECT_NO_THROW(qzxf::ImageSite(qzxf::Image(4, 2, 2).AddPlane(pixels, 16, 2)));
}

}  // namespace
