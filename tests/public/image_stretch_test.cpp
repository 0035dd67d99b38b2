// The one-call stretch of qzxform/image.h against the plain per-pixel rule: random sizes,
// rectangles, plane layouts (packed, padded and bottom-up rows; tiles listed in an array with
// padded or clipped edge tiles, packed or padded tile rows; tiles served lazily by a source that
// decodes each tile into a fresh buffer on first use and writes it back and frees it on last
// release), plane counts, pixel sizes, mirrors and thread counts. Every buffer has exactly its
// size, so the sanitizer builds see any access outside one; the whole destination, padding and
// pixels outside the rectangle included, must match the reference byte for byte, so every thread
// count writes the same bytes as one. Then every argument error (its message, and nothing
// written), progress and cancellation, and failures of a tile source on one thread and on many.
//
// Seeds: tests/support/seed.h (QZXF_SEED, and QZXF_CASE=n to rerun case n alone).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "qzxform/access.h"
#include "qzxform/image.h"
#include "reference/coordinate_rule.h"
#include "support/seed.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A tile source that holds each tile's pixels in a backing store and hands out a fresh copy of
// it, with a stride of its own, while the tile is acquired: the copy is written back and freed
// at the last release, so a block that used its tile after releasing it would read freed memory,
// and a write that missed the copy would be lost.
class DecodingSource : public qzxf::TileSource {
 public:
  struct Stored {
    Bytes pixels;
    std::ptrdiff_t stride = 0;
    int rows = 0;
    int rowBytes = 0;
  };
  DecodingSource(int across, int down, int pad) : across_(across), pad_(pad), live_(across * down) {
    stored_.resize(static_cast<std::size_t>(across) * down);
  }
  Stored& At(int column, int row) { return stored_[Index(column, row)]; }

  qzxf::Tile AcquireTile(int, int column, int row) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++acquired_;
    if (failAt_ >= 0 && Index(column, row) == static_cast<std::size_t>(failAt_))
      throw std::runtime_error("tile source failure");
    Live& l = live_[Index(column, row)];
    const Stored& s = stored_[Index(column, row)];
    if (l.count++ == 0) {
      l.stride = s.rowBytes + pad_;
      l.pixels.assign(static_cast<std::size_t>(l.stride) * (s.rows - 1) + s.rowBytes, 0xEE);
      for (int y = 0; y < s.rows; ++y)
        std::memcpy(l.pixels.data() + static_cast<std::size_t>(y) * l.stride,
                    s.pixels.data() + static_cast<std::size_t>(y) * s.stride, s.rowBytes);
    }
    return qzxf::Tile{l.pixels.data(), l.stride};
  }
  void ReleaseTile(int, int column, int row) noexcept override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++released_;
    Live& l = live_[Index(column, row)];
    if (l.count <= 0) {
      ++bad_;
      return;
    }
    if (--l.count == 0) {
      Stored& s = stored_[Index(column, row)];
      for (int y = 0; y < s.rows; ++y)
        std::memcpy(s.pixels.data() + static_cast<std::size_t>(y) * s.stride,
                    l.pixels.data() + static_cast<std::size_t>(y) * l.stride, s.rowBytes);
      Bytes().swap(l.pixels);
    }
  }
  void FailAt(int index) { failAt_ = index; }
  // Every acquisition was released once, and none too often.
  bool Balanced() const {
    for (const Live& l : live_)
      if (l.count != 0)
        return false;
    return bad_ == 0 && acquired_ >= released_;
  }
  long acquired() const { return acquired_; }
  long released() const { return released_; }

 private:
  struct Live {
    int count = 0;
    Bytes pixels;
    std::ptrdiff_t stride = 0;
  };
  std::size_t Index(int column, int row) const {
    return static_cast<std::size_t>(row) * across_ + column;
  }
  int across_;
  int pad_;
  std::vector<Stored> stored_;
  std::vector<Live> live_;
  std::mutex mutex_;
  long acquired_ = 0, released_ = 0, bad_ = 0;
  int failAt_ = -1;
};

enum class Kind { kPacked, kPadded, kBottomUp, kTilesPadded, kTilesClipped, kTilesRowPad, kLazy };
const char* const kKindNames[] = {"packed",       "padded rows",   "bottom-up",
                                  "tiles padded", "tiles clipped", "tiles with padded rows",
                                  "lazy tiles"};

// One plane of a test image and the storage behind it; Pixel(x, y) is where the plane keeps
// pixel (x, y), and Bytes() lists every byte it owns, in a fixed order, for comparisons.
class TestPlane {
 public:
  TestPlane(Kind kind, int w, int h, int bpp, int tw, int th, std::mt19937& rng)
      : kind_(kind), h_(h), bpp_(bpp), tw_(tw), th_(th) {
    const int rowBytes = w * bpp;
    switch (kind) {
      case Kind::kPacked:
      case Kind::kPadded:
      case Kind::kBottomUp: {
        stride_ = rowBytes + (kind == Kind::kPacked ? 0 : 1 + static_cast<int>(rng() % 9));
        buffers_.emplace_back(static_cast<std::size_t>(stride_) * (h - 1) + rowBytes);
        if (kind == Kind::kBottomUp)
          stride_ = -stride_;
        break;
      }
      default: {
        across_ = (w - 1) / tw + 1;
        down_ = (h - 1) / th + 1;
        if (kind == Kind::kLazy)
          source_ = std::make_unique<DecodingSource>(across_, down_, static_cast<int>(rng() % 3));
        for (int r = 0; r < down_; ++r) {
          for (int c = 0; c < across_; ++c) {
            const int cw = std::min(tw, w - c * tw), ch = std::min(th, h - r * th);
            // Padded edge tiles have the full tile size; clipped ones only what is inside.
            const int sw = kind == Kind::kTilesPadded ? tw : cw;
            const int sh = kind == Kind::kTilesPadded ? th : ch;
            const std::ptrdiff_t stride =
                sw * bpp + (kind == Kind::kTilesRowPad ? 1 + static_cast<int>(rng() % 5) : 0);
            Bytes b(static_cast<std::size_t>(stride) * (sh - 1) + sw * bpp);
            if (source_) {
              DecodingSource::Stored& s = source_->At(c, r);
              s.pixels = std::move(b);
              s.stride = stride;
              s.rows = ch;
              s.rowBytes = cw * bpp;
            } else {
              buffers_.push_back(std::move(b));
              tiles_.push_back(qzxf::Tile{nullptr, stride});
            }
          }
        }
        for (std::size_t i = 0; i < tiles_.size(); ++i)
          tiles_[i].pixels = buffers_[i].data();
      }
    }
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (int b = 0; b < bpp; ++b)
          Pixel(x, y)[b] = static_cast<unsigned char>(rng());
  }

  void AddTo(qzxf::Image& image) {
    if (kind_ <= Kind::kBottomUp)
      image.AddPlane(Row0(), stride_);
    else if (source_)
      image.AddTiledPlane(tw_, th_, *source_);
    else
      image.AddTiledPlane(tw_, th_, tiles_.data());
  }

  unsigned char* Pixel(int x, int y) {
    if (kind_ <= Kind::kBottomUp)
      return Row0() + static_cast<std::ptrdiff_t>(y) * stride_ +
             static_cast<std::ptrdiff_t>(x) * bpp_;
    const int c = x / tw_, r = y / th_;
    const int dx = x - c * tw_, dy = y - r * th_;
    if (source_) {
      DecodingSource::Stored& s = source_->At(c, r);
      return s.pixels.data() + dy * s.stride + dx * bpp_;
    }
    const qzxf::Tile& t = tiles_[static_cast<std::size_t>(r) * across_ + c];
    return static_cast<unsigned char*>(t.pixels) + dy * t.stride + dx * bpp_;
  }

  Bytes AllBytes() {
    Bytes all;
    for (const Bytes& b : buffers_)
      all.insert(all.end(), b.begin(), b.end());
    if (source_)
      for (int r = 0; r < down_; ++r)
        for (int c = 0; c < across_; ++c)
          all.insert(all.end(), source_->At(c, r).pixels.begin(), source_->At(c, r).pixels.end());
    return all;
  }
  // Puts back what AllBytes returned, from `off` on; advances `off`.
  void SetAllBytes(const Bytes& all, std::size_t& off) {
    auto take = [&](Bytes& b) {
      std::copy(all.begin() + static_cast<std::ptrdiff_t>(off),
                all.begin() + static_cast<std::ptrdiff_t>(off + b.size()), b.begin());
      off += b.size();
    };
    for (Bytes& b : buffers_)
      take(b);
    if (source_)
      for (int r = 0; r < down_; ++r)
        for (int c = 0; c < across_; ++c)
          take(source_->At(c, r).pixels);
  }
  DecodingSource* source() { return source_.get(); }
  std::vector<qzxf::Tile>& tiles() { return tiles_; }

 private:
  unsigned char* Row0() {
    unsigned char* base = buffers_[0].data();
    return stride_ < 0 ? base + static_cast<std::ptrdiff_t>(-stride_) * (h_ - 1) : base;
  }
  Kind kind_;
  int h_, bpp_, tw_, th_;
  std::ptrdiff_t stride_ = 0;
  int across_ = 1, down_ = 1;
  std::vector<Bytes> buffers_;
  std::vector<qzxf::Tile> tiles_;
  std::unique_ptr<DecodingSource> source_;
};

struct TestImage {
  TestImage(int w, int h, int bpp, const std::vector<Kind>& kinds, std::mt19937& rng)
      : image(w, h, bpp) {
    const int tw = 1 + static_cast<int>(rng() % std::min(w, 40));
    const int th = 1 + static_cast<int>(rng() % std::min(h, 40));
    for (Kind k : kinds)
      planes.push_back(std::make_unique<TestPlane>(k, w, h, bpp, tw, th, rng));
    for (auto& p : planes)
      p->AddTo(image);
  }
  Bytes AllBytes() {
    Bytes all;
    for (auto& p : planes) {
      const Bytes b = p->AllBytes();
      all.insert(all.end(), b.begin(), b.end());
    }
    return all;
  }
  void SetAllBytes(const Bytes& all) {
    std::size_t off = 0;
    for (auto& p : planes)
      p->SetAllBytes(all, off);
  }
  qzxf::Image image;
  std::vector<std::unique_ptr<TestPlane>> planes;
};

// The source coordinate of destination coordinate v (counted from the rectangle's edge): the
// cell that holds the image of the centre, the source's edges swapped on a mirrored axis.
int SourceOf(std::int64_t v, std::int64_t dw, std::int64_t s0, std::int64_t s1) {
  return static_cast<int>(qzxf_ref::SourceCell(v, 0, dw, s0, s1));
}

tagRECT RandomRect(int w, int h, std::mt19937& rng) {
  const int l = static_cast<int>(rng() % w), t = static_cast<int>(rng() % h);
  const int r = l + 1 + static_cast<int>(rng() % (w - l));
  const int b = t + 1 + static_cast<int>(rng() % (h - t));
  return tagRECT{l, t, r, b};
}

TEST(ImageStretch, MatchesThePlainRuleOnRandomLayouts) {
  const std::uint32_t seed = static_cast<std::uint32_t>(qzxf_test::RunSeed());
  const int cases = 400;
  for (int n = 0; n < cases; ++n) {
    if (!qzxf_test::RunsCase(n))
      continue;
    std::mt19937 rng(seed + static_cast<std::uint32_t>(n) * 7919u);
    const int bppChoices[] = {1, 2, 3, 4, 5, 8};
    const int bpp = bppChoices[rng() % 6];
    const int planes = 1 + static_cast<int>(rng() % 3);
    std::vector<Kind> srcKinds, dstKinds;
    for (int p = 0; p < planes; ++p) {
      srcKinds.push_back(static_cast<Kind>(rng() % 7));
      dstKinds.push_back(static_cast<Kind>(rng() % 7));
    }
    const int sw = 1 + static_cast<int>(rng() % 70), sh = 1 + static_cast<int>(rng() % 50);
    const int dw = 1 + static_cast<int>(rng() % 90), dh = 1 + static_cast<int>(rng() % 60);
    TestImage src(sw, sh, bpp, srcKinds, rng);
    TestImage dst(dw, dh, bpp, dstKinds, rng);
    const bool whole = rng() % 4 == 0;
    const tagRECT sr = whole ? tagRECT{0, 0, sw, sh} : RandomRect(sw, sh, rng);
    const tagRECT dr = whole ? tagRECT{0, 0, dw, dh} : RandomRect(dw, dh, rng);
    qzxf::StretchOptions options;
    options.mirrorX = rng() % 3 == 0;
    options.mirrorY = rng() % 3 == 0;
    const int threadChoices[] = {1, 1, 2, 3, 4, 0, 7};
    options.threads = threadChoices[rng() % 7];

    // The reference: the destination as it should be afterwards, written by the plain rule into
    // the destination itself, read back whole (padding included), then undone.
    const Bytes before = dst.AllBytes();
    const std::int64_t rw = dr.right - dr.left, rh = dr.bottom - dr.top;
    for (int p = 0; p < planes; ++p) {
      for (int y = dr.top; y < dr.bottom; ++y) {
        const int sy = options.mirrorY ? SourceOf(y - dr.top, rh, sr.bottom, sr.top)
                                       : SourceOf(y - dr.top, rh, sr.top, sr.bottom);
        for (int x = dr.left; x < dr.right; ++x) {
          const int sx = options.mirrorX ? SourceOf(x - dr.left, rw, sr.right, sr.left)
                                         : SourceOf(x - dr.left, rw, sr.left, sr.right);
          std::memcpy(dst.planes[p]->Pixel(x, y), src.planes[p]->Pixel(sx, sy), bpp);
        }
      }
    }
    const Bytes expected = dst.AllBytes();
    dst.SetAllBytes(before);
    const Bytes srcBefore = src.AllBytes();

    SCOPED_TRACE("case " + std::to_string(n) + " (" + qzxf_test::Rerun(n) +
                 "): " + std::to_string(bpp) + " B/px, " + std::to_string(planes) + " planes, " +
                 kKindNames[static_cast<int>(srcKinds[0])] + " -> " +
                 kKindNames[static_cast<int>(dstKinds[0])] + ", threads " +
                 std::to_string(options.threads));
    qzxf::Stretch(src.image, sr, dst.image, dr, options);
    ASSERT_EQ(dst.AllBytes(), expected);
    ASSERT_EQ(src.AllBytes(), srcBefore) << "the source was written";
    for (TestImage* image : {&src, &dst}) {
      for (auto& p : image->planes) {
        if (p->source()) {
          EXPECT_TRUE(p->source()->Balanced());
        }
      }
    }
  }
}

}  // namespace

namespace {

// A valid call on packed 4x3 and 6x5 images of 2-byte pixels, two planes each, which each case
// of the table below spoils in one way.
struct Call {
  Bytes s0 = Bytes(4 * 3 * 2, 1), s1 = Bytes(4 * 3 * 2, 2);
  Bytes d0 = Bytes(6 * 5 * 2, 0), d1 = Bytes(6 * 5 * 2, 0);
  qzxf::Tile tiles[4] = {{s0.data(), 4}, {s0.data() + 4, 4}, {s0.data() + 12, 4}, {nullptr, 4}};
  qzxf::Image src = qzxf::Image(4, 3, 2).AddPlane(s0.data(), 8).AddPlane(s1.data(), 8);
  qzxf::Image dst = qzxf::Image(6, 5, 2).AddPlane(d0.data(), 12).AddPlane(d1.data(), 12);
  tagRECT sr{0, 0, 4, 3};
  tagRECT dr{0, 0, 6, 5};
  qzxf::StretchOptions options;
};

TEST(ImageStretch, EveryArgumentErrorIsNamedAndWritesNothing) {
  struct Case {
    const char* message;  // what the std::invalid_argument says
    void (*spoil)(Call&);
  };
  const Case cases[] = {
      {"source size 0x3 is empty: width and height must be at least 1",
       [](Call& c) { c.src = qzxf::Image(0, 3, 2).AddPlane(c.s0.data(), 8); }},
      {"destination size 6x-1 is empty: width and height must be at least 1",
       [](Call& c) { c.dst = qzxf::Image(6, -1, 2).AddPlane(c.d0.data(), 12); }},
      {"source pixel bytes 0 must be at least 1",
       [](Call& c) { c.src = qzxf::Image(4, 3, 0).AddPlane(c.s0.data(), 8); }},
      {"destination has no planes", [](Call& c) { c.dst = qzxf::Image(6, 5, 2); }},
      {"source plane 1: null pixel pointer",
       [](Call& c) { c.src = qzxf::Image(4, 3, 2).AddPlane(c.s0.data(), 8).AddPlane(nullptr, 8); }},
      {"destination plane 0: stride -11 is smaller than width 6 * pixel bytes 2 = 12",
       [](Call& c) {
         c.dst = qzxf::Image(6, 5, 2).AddPlane(c.d0.data() + 44, -11).AddPlane(c.d1.data(), 12);
       }},
      {"source plane 0: tile size 2x0 must be at least 1x1",
       [](Call& c) {
         c.src = qzxf::Image(4, 3, 2).AddTiledPlane(2, 0, c.tiles).AddPlane(c.s1.data(), 8);
       }},
      {"source plane 0: null tile array",
       [](Call& c) {
         c.src = qzxf::Image(4, 3, 2).AddTiledPlane(2, 2, nullptr).AddPlane(c.s1.data(), 8);
       }},
      {"source plane 0: tile (1, 1) has a null pixel pointer",
       [](Call& c) {
         c.src = qzxf::Image(4, 3, 2).AddTiledPlane(2, 2, c.tiles).AddPlane(c.s1.data(), 8);
       }},
      {"source plane 0: tile (0, 0): stride 3 is smaller than its 2 pixels of 2 bytes = 4",
       [](Call& c) {
         c.tiles[3].pixels = c.s0.data() + 16;
         c.tiles[0].stride = 3;
         c.src = qzxf::Image(4, 3, 2).AddTiledPlane(2, 2, c.tiles).AddPlane(c.s1.data(), 8);
       }},
      {"source pixels of 2 bytes differ from destination pixels of 1 bytes",
       [](Call& c) {
         c.dst = qzxf::Image(12, 5, 1).AddPlane(c.d0.data(), 12).AddPlane(c.d1.data(), 12);
       }},
      {"source has 2 planes, destination 1",
       [](Call& c) { c.dst = qzxf::Image(6, 5, 2).AddPlane(c.d0.data(), 12); }},
      {"sourceRect (1, 1, 1, 3) is empty",
       [](Call& c) {
         c.sr = tagRECT{1, 1, 1, 3};
       }},
      {"sourceRect (0, 2, 4, 1) is empty",
       [](Call& c) {
         c.sr = tagRECT{0, 2, 4, 1};
       }},
      {"destinationRect (0, 0, 2000, 10) is not inside the 6x5 destination",
       [](Call& c) {
         c.dr = tagRECT{0, 0, 2000, 10};
       }},
      // Each edge one pixel too far.
      {"destinationRect (0, 0, 7, 5) is not inside the 6x5 destination",
       [](Call& c) {
         c.dr = tagRECT{0, 0, 7, 5};
       }},
      {"destinationRect (0, 0, 6, 6) is not inside the 6x5 destination",
       [](Call& c) {
         c.dr = tagRECT{0, 0, 6, 6};
       }},
      {"destinationRect (0, -1, 6, 5) is not inside the 6x5 destination",
       [](Call& c) {
         c.dr = tagRECT{0, -1, 6, 5};
       }},
      {"sourceRect (-1, 0, 2, 2) is not inside the 4x3 source",
       [](Call& c) {
         c.sr = tagRECT{-1, 0, 2, 2};
       }},
      {"sourceRect (0, 0, 5, 3) is not inside the 4x3 source",
       [](Call& c) {
         c.sr = tagRECT{0, 0, 5, 3};
       }},
      {"sourceRect (0, 0, 4, 4) is not inside the 4x3 source",
       [](Call& c) {
         c.sr = tagRECT{0, 0, 4, 4};
       }},
      {"threads -1 must be 0 (the hardware's count) or more",
       [](Call& c) { c.options.threads = -1; }},
      {"threads -2 must be 0 (the hardware's count) or more",
       [](Call& c) { c.options.threads = -2; }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.message);
    Call c;
    k.spoil(c);
    try {
      qzxf::Stretch(c.src, c.sr, c.dst, c.dr, c.options);
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), k.message);
    }
    EXPECT_EQ(c.d0, Bytes(6 * 5 * 2, 0));
    EXPECT_EQ(c.d1, Bytes(6 * 5 * 2, 0));
  }
  // The valid call itself goes through.
  Call c;
  EXPECT_NO_THROW(qzxf::Stretch(c.src, c.sr, c.dst, c.dr, c.options));
  EXPECT_NE(c.d0, Bytes(6 * 5 * 2, 0));
  // The site checks its image too.
  EXPECT_THROW(qzxf::ImageSite(qzxf::Image(1, 1, 1)), std::invalid_argument);
}

// A source of 4-byte pixels, three a row, each holding its row number, and a destination of
// the same size: a written destination row shows that it got its row.
struct Rows {
  explicit Rows(int rows) : h(rows), src(static_cast<std::size_t>(rows) * 3), dst(src.size(), ~0u) {
    for (int y = 0; y < h; ++y)
      std::fill_n(src.begin() + y * 3, 3, static_cast<std::uint32_t>(y));
  }
  void Stretch(const qzxf::StretchOptions& o) {
    qzxf::Stretch(qzxf::Image::Packed(src.data(), 3, h, 4),
                  qzxf::Image::Packed(dst.data(), 3, h, 4), o);
  }
  int Count(std::uint32_t (*value)(int)) const {
    int n = 0;
    for (int y = 0; y < h; ++y)
      n += dst[static_cast<std::size_t>(y) * 3] == value(y);
    return n;
  }
  int Written() const {
    return Count([](int y) { return static_cast<std::uint32_t>(y); });
  }
  int Untouched() const {
    return Count([](int) { return ~0u; });
  }
  int h;
  std::vector<std::uint32_t> src, dst;
};

TEST(ImageStretch, ProgressRisesToOneAndCanStopTheWork) {
  const int h = 1000;
  for (int threads : {1, 3}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    {
      Rows rows(h);
      std::vector<double> seen;
      qzxf::StretchOptions o;
      o.threads = threads;
      o.progress = [&](double f) {
        seen.push_back(f);
        return true;
      };
      rows.Stretch(o);
      EXPECT_EQ(rows.Written(), h);
      // With several threads only the calling thread's bands are reported, and a busy machine
      // may leave it just the last one.
      ASSERT_GE(seen.size(), threads == 1 ? 2u : 1u) << "between bands";
      EXPECT_LE(seen.size(), 200u) << "never per row";
      EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
      EXPECT_GT(seen.front(), 0.0);
      EXPECT_EQ(seen.back(), 1.0);
    }
    {
      // Stopped at the first report: Cancelled, some rows written, on one thread never all, and
      // the rows that were written are right. On several threads the others may have finished
      // or taken every band by the calling thread's first report.
      Rows rows(h);
      int calls = 0;
      qzxf::StretchOptions o;
      o.threads = threads;
      o.progress = [&](double) { return ++calls < 1; };
      bool cancelled = false;
      try {
        rows.Stretch(o);
      } catch (const qzxf::Cancelled&) {
        cancelled = true;
      }
      EXPECT_EQ(calls, 1);
      const int written = rows.Written();
      EXPECT_EQ(written + rows.Untouched(), h);
      if (threads == 1) {
        EXPECT_TRUE(cancelled);
        EXPECT_GT(written, 0);
        EXPECT_LT(written, h);
      } else if (cancelled) {
        // The bands that other threads had taken when the stop came are finished; they may
        // have been the last ones.
        EXPECT_GT(written, 0);
      } else {
        EXPECT_EQ(written, h);
      }
    }
    {
      // A callback that throws stops the work the same way, and its exception comes out.
      Rows rows(h);
      qzxf::StretchOptions o;
      o.threads = threads;
      o.progress = [](double) -> bool { throw std::domain_error("from the callback"); };
      EXPECT_THROW(rows.Stretch(o), std::domain_error);
    }
  }
  // A stop asked for at the report of 1 comes when every row is written: there is nothing left
  // to stop, and Stretch returns. One row makes one band.
  Rows rows(1);
  std::vector<double> seen;
  qzxf::StretchOptions o;
  o.progress = [&](double f) {
    seen.push_back(f);
    return false;
  };
  EXPECT_NO_THROW(rows.Stretch(o));
  EXPECT_EQ(rows.Written(), 1);
  EXPECT_EQ(seen, std::vector<double>{1.0});
}

// A tile source that fails on one tile: its exception comes out unchanged after every thread has
// stopped, and every tile acquired was released, on one thread and on many.
TEST(ImageStretch, ATileSourceFailureComesOutAfterEveryThreadStopped) {
  for (int threads : {1, 2, 8}) {
    for (int failAt : {0, 5, 23}) {
      SCOPED_TRACE("threads " + std::to_string(threads) + ", failing tile " +
                   std::to_string(failAt));
      std::mt19937 rng(static_cast<std::uint32_t>(threads * 100 + failAt));
      const int w = 48, h = 64, tile = 8;  // 6 x 8 tiles
      TestPlane plane(Kind::kLazy, w, h, 3, tile, tile, rng);
      plane.source()->FailAt(failAt);
      qzxf::Image src(w, h, 3);
      plane.AddTo(src);
      Bytes out(static_cast<std::size_t>(w) * h * 3);
      qzxf::StretchOptions o;
      o.threads = threads;
      try {
        qzxf::Stretch(src, qzxf::Image::Packed(out.data(), w, h, 3), o);
        ADD_FAILURE() << "no exception";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "tile source failure");
      }
      EXPECT_TRUE(plane.source()->Balanced());
      // Every acquisition released but the failed ones, at most one a thread.
      const long failed = plane.source()->acquired() - plane.source()->released();
      EXPECT_GE(failed, 1);
      EXPECT_LE(failed, threads);
    }
  }
}

// A tile source that hands out a null tile is reported, not followed.
TEST(ImageStretch, ANullTileFromASourceIsReported) {
  struct NullSource : qzxf::TileSource {
    qzxf::Tile AcquireTile(int, int, int) override { return qzxf::Tile{}; }
  } source;
  Bytes out(16);
  qzxf::Image src(4, 4, 1);
  src.AddTiledPlane(2, 2, source);
  try {
    qzxf::Stretch(src, qzxf::Image::Packed(out.data(), 4, 4, 1));
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "tile source: tile (0, 0) of plane 0 has a null pixel pointer");
  }
}

// The transform is built on coordinates counted from the rectangles' corners, so it stays exact
// for mirrors of large coprime sizes (a factor built from the absolute rectangles would have an
// offset beyond 32 bits there, and 974983 of these 999983 columns would come out wrong) and for
// rectangles far from the origin.
// Tiles make such images cheap: every tile of these images is the same one row.
TEST(ImageStretch, ExactFarFromTheOriginAndMirrored) {
  struct OneRow : qzxf::TileSource {
    OneRow(void* p, int bytes) : pixels(p), stride(bytes) {}
    qzxf::Tile AcquireTile(int, int, int) override { return qzxf::Tile{pixels, stride}; }
    void* pixels;
    std::ptrdiff_t stride;
  };
  const int sw = 1000003, dw = 999983;  // coprime
  std::vector<std::uint32_t> codes(static_cast<std::size_t>(sw));
  for (int x = 0; x < sw; ++x)
    codes[static_cast<std::size_t>(x)] = static_cast<std::uint32_t>(x);
  OneRow source(codes.data(), sw * 4);
  // A source 2^31 - 1 rows high, each row the same tile, read in a window at its bottom.
  qzxf::Image src(sw, 2147483647, 4);
  src.AddTiledPlane(sw, 1, source);
  const tagRECT sr{0, 2147483000, sw, 2147483647};
  std::vector<std::uint32_t> out(static_cast<std::size_t>(dw));
  OneRow target(out.data(), dw * 4);
  // A destination 2^31 - 1 columns wide of tiles dw wide, written in tile 2146 only.
  qzxf::Image farDst(2147483647, 1, 4);
  farDst.AddTiledPlane(dw, 1, target);
  const int farLeft = 2146 * dw;
  struct Case {
    const char* what;
    bool mirror;
    bool farDestination;
  };
  const Case cases[] = {{"plain", false, false},
                        {"mirrored", true, false},
                        {"destination far right", false, true},
                        {"mirrored, destination far right", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::fill(out.begin(), out.end(), ~0u);
    qzxf::StretchOptions o;
    o.mirrorX = c.mirror;
    if (c.farDestination)
      qzxf::Stretch(src, sr, farDst, tagRECT{farLeft, 0, farLeft + dw, 1}, o);
    else
      qzxf::Stretch(src, sr, qzxf::Image::Packed(out.data(), dw, 1, 4), tagRECT{0, 0, dw, 1}, o);
    int wrong = 0;
    for (int x = 0; x < dw; ++x) {
      const int want = c.mirror ? SourceOf(x, dw, sw, 0) : SourceOf(x, dw, 0, sw);
      wrong += out[static_cast<std::size_t>(x)] != static_cast<std::uint32_t>(want);
    }
    EXPECT_EQ(wrong, 0);
  }
}

}  // namespace

namespace {

// Axes whose table is made without a division: one source cell (a thin image's short side, in a
// rectangle anywhere in the source) and a denominator of 1 (the same size, a reduction by a whole
// factor), each plain and mirrored, against the plain rule.
TEST(ImageStretch, OneCellAndWholeFactorAxesMatchThePlainRule) {
  struct Case {
    int sw, sh;
    tagRECT sr;
    int dw, dh;
    bool mirrorX, mirrorY;
  };
  const Case cases[] = {
      {1, 40, {0, 0, 1, 40}, 7, 3, false, false}, {1, 40, {0, 0, 1, 40}, 7, 3, true, true},
      {40, 1, {0, 0, 40, 1}, 3, 7, true, false},  {5, 5, {3, 0, 4, 5}, 6, 2, true, false},
      {5, 5, {0, 2, 5, 3}, 2, 6, false, true},    {12, 9, {0, 0, 12, 9}, 4, 3, false, false},
      {12, 9, {0, 0, 12, 9}, 4, 3, true, true},   {12, 9, {2, 1, 11, 7}, 3, 2, true, false},
      {9, 4, {0, 0, 9, 4}, 9, 4, true, false},    {9, 4, {1, 1, 9, 3}, 8, 2, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.sw) + "x" + std::to_string(c.sh) + " (" +
                 std::to_string(c.sr.left) + ", " + std::to_string(c.sr.top) + ", " +
                 std::to_string(c.sr.right) + ", " + std::to_string(c.sr.bottom) + ") -> " +
                 std::to_string(c.dw) + "x" + std::to_string(c.dh) +
                 (c.mirrorX ? " mirrored in x" : "") + (c.mirrorY ? " mirrored in y" : ""));
    std::vector<std::uint32_t> in(static_cast<std::size_t>(c.sw) * c.sh);
    for (std::size_t i = 0; i < in.size(); ++i)
      in[i] = static_cast<std::uint32_t>(i + 1);
    std::vector<std::uint32_t> out(static_cast<std::size_t>(c.dw) * c.dh, 0);
    qzxf::StretchOptions o;
    o.mirrorX = c.mirrorX;
    o.mirrorY = c.mirrorY;
    qzxf::Stretch(qzxf::Image::Packed(in.data(), c.sw, c.sh, 4), c.sr,
                  qzxf::Image::Packed(out.data(), c.dw, c.dh, 4), tagRECT{0, 0, c.dw, c.dh}, o);
    for (int y = 0; y < c.dh; ++y) {
      const int sy = c.mirrorY ? SourceOf(y, c.dh, c.sr.bottom, c.sr.top)
                               : SourceOf(y, c.dh, c.sr.top, c.sr.bottom);
      for (int x = 0; x < c.dw; ++x) {
        const int sx = c.mirrorX ? SourceOf(x, c.dw, c.sr.right, c.sr.left)
                                 : SourceOf(x, c.dw, c.sr.left, c.sr.right);
        ASSERT_EQ(out[static_cast<std::size_t>(y) * c.dw + x],
                  in[static_cast<std::size_t>(sy) * c.sw + sx])
            << "at (" << x << ", " << y << ")";
      }
    }
  }
}

}  // namespace

namespace {

// The site's planes and blocks through the cursors, copies included: a copied cursor's blocks
// are new acquisitions of the same tiles, with the same extents and pixels, and every
// acquisition is released once all cursors are gone.
TEST(ImageSite, CursorCopiesHoldTilesOfTheirOwn) {
  std::mt19937 rng(7);
  const int w = 20, h = 9;
  TestPlane plane(Kind::kLazy, w, h, 2, 8, 4, rng);
  qzxf::Image image(w, h, 2);
  plane.AddTo(image);
  qzxf::ImageSite site(image, 3, 1);  // plane coordinate (x, y) is pixel (x + 3, y + 1)
  {
    QZXFACCESS cursor(site);
    cursor.SetPlane(0);
    EXPECT_EQ(cursor.GetPlaneFormat().pixelBytes, 2);
    cursor.SetXY(10 - 3, 5 - 1);  // pixel (10, 5): tile (1, 1)
    const tagRECT e = cursor.GetExtent();
    EXPECT_EQ(e.left, 8 - 3);
    EXPECT_EQ(e.right, 16 - 3);
    EXPECT_GE(plane.source()->acquired(), 2);
    QZXFACCESS copy(cursor);
    const tagRECT c = copy.GetExtent();
    EXPECT_EQ(c.left, e.left);
    EXPECT_EQ(c.top, e.top);
    EXPECT_EQ(c.right, e.right);
    EXPECT_EQ(c.bottom, e.bottom);
    // The tile stays acquired while any block holds it, so both point at its one live copy.
    EXPECT_EQ(copy.GetReadPtr(), cursor.GetReadPtr());
    EXPECT_EQ(copy.GetPtr()[0], cursor.GetReadPtr()[0]);
    // Pixel (10, 5), in the block's layout, written through the copy's block.
    copy.GetPtr()[((4 - e.top) * (e.right - e.left) + (7 - e.left)) * 2] = 0xAB;
    QZXFREADACCESS reader(site);
    reader.SetPlane(0);
    reader.SetXY(-3, -1);  // pixel (0, 0)
    EXPECT_EQ(reader.GetExtent().left, -3);
    reader.SetXY(w - 3, 0);  // outside the image: no block
    EXPECT_THROW(reader.GetExtent(), xfbadparams);
  }
  EXPECT_TRUE(plane.source()->Balanced());
  EXPECT_EQ(plane.source()->acquired(), plane.source()->released());
  EXPECT_EQ(plane.Pixel(10, 5)[0], 0xAB) << "written back at the last release";
  EXPECT_EQ(site.GetPlaneCount(), 1);
  EXPECT_EQ(site.CreatePlane(1), nullptr);
}

}  // namespace
