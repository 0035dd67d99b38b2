// qzxf::ImageSite against hostile tile sources, driven by QZXFSTR as a caller that runs the
// engine itself does: a source that answers two acquisitions of a tile held at once with
// different memory (the engine would take a block's extent from one and write through the
// other), strides at the ends of ptrdiff_t, and a source that legitimately moves a tile between
// its acquisitions; and listed tiles, each in a buffer of its own, served where they lie. Every
// buffer has exactly its size, so the sanitizer builds see any access outside one.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "qzxform/access.h"
#include "qzxform/image.h"
#include "qzxform/stretch.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Counts acquisitions and releases of every tile; a release of a tile not held is a fault.
class CountingSource : public qzxf::TileSource {
 public:
  void ReleaseTile(int, int column, int row) noexcept override {
    ++released_;
    int& held = HeldAt(column, row);
    if (held <= 0)
      ++bad_;
    else
      --held;
  }
  long acquired() const { return acquired_; }
  // How many acquisitions of the tile are held.
  int Held(int column, int row) const {
    return held_[static_cast<std::size_t>(row) * static_cast<std::size_t>(across_) +
                 static_cast<std::size_t>(column)];
  }
  // Every acquisition released once, none too often.
  bool Balanced() const {
    for (int h : held_)
      if (h != 0)
        return false;
    return bad_ == 0 && acquired_ == released_;
  }

 protected:
  // Tiles in a grid `across` wide; call before the first acquisition.
  void Grid(int across, int down) {
    across_ = across;
    held_.assign(static_cast<std::size_t>(across) * static_cast<std::size_t>(down), 0);
  }
  // Records an acquisition; returns how many were held before it.
  int Acquired(int column, int row) {
    ++acquired_;
    return HeldAt(column, row)++;
  }

 private:
  int& HeldAt(int column, int row) {
    return held_[static_cast<std::size_t>(row) * static_cast<std::size_t>(across_) +
                 static_cast<std::size_t>(column)];
  }
  int across_ = 1;
  std::vector<int> held_;
  long acquired_ = 0, released_ = 0, bad_ = 0;
};

// How one 8 x 8 tile of 1-byte pixels can be stored.
enum class Store { kPacked, kPadded, kBottomUp, kCopy };

// A buffer of exactly the bytes of an 8 x 8 tile stored that way, and the tile it makes.
struct Stored {
  explicit Stored(Store how)
      : bytes(how == Store::kPadded ? 9 * 7 + 8 : 64),
        tile{how == Store::kBottomUp ? bytes.data() + 56 : bytes.data(),
             how == Store::kPadded ? 9 : (how == Store::kBottomUp ? -8 : 8)} {}
  Bytes bytes;
  qzxf::Tile tile;
};

// One 8 x 8 destination tile that answers the acquisitions that `odd` picks (numbered from 1)
// with another storage than the others.
class TwoFacedSource : public CountingSource {
 public:
  TwoFacedSource(Store usual, Store other, bool (*odd)(long))
      : usual_(usual), other_(other), odd_(odd) {
    Grid(1, 1);
  }
  qzxf::Tile AcquireTile(int, int column, int row) override {
    Acquired(column, row);
    return odd_(acquired()) ? other_.tile : usual_.tile;
  }

 private:
  Stored usual_, other_;
  bool (*odd_)(long);
};

std::string Name(Store s) {
  const char* const names[] = {"packed", "padded", "bottom-up", "another packed buffer"};
  return names[static_cast<int>(s)];
}

const char kContradiction[] =
    "tile source: tile (0, 0) of plane 0 came back with other pixels or another stride while it "
    "was held";

// The write cursor holds two blocks of each position, one acquisition each; when the second
// answer differs from the first, the site refuses it instead of handing the engine an extent
// and a pointer of different memory (packed, then padded, wrote row 7 at 56 bytes past the
// padded row, beyond its tile).
TEST(ImageSite, RefusesATileThatChangesWhileHeld) {
  struct Case {
    Store first, second;
  };
  const Case cases[] = {{Store::kPacked, Store::kPadded},
                        {Store::kPadded, Store::kPacked},
                        {Store::kPacked, Store::kBottomUp},
                        {Store::kBottomUp, Store::kPacked},
                        {Store::kPacked, Store::kCopy}};
  Bytes in(64);
  for (std::size_t i = 0; i < in.size(); ++i)
    in[i] = static_cast<unsigned char>(i + 1);
  qzxf::ImageSite src(qzxf::Image::Packed(in.data(), 8, 8, 1));
  const tagRECT all{0, 0, 8, 8};
  for (const Case& c : cases) {
    SCOPED_TRACE(Name(c.first) + ", then " + Name(c.second));
    TwoFacedSource target(c.first, c.second, [](long n) { return n % 2 == 0; });
    qzxf::Image out(8, 8, 1);
    out.AddTiledPlane(8, 8, target);
    qzxf::ImageSite dst(out);
    QZXFSTR engine(QZXFORM(all, all), src, 0);
    try {
      engine.Stretch(dst, all, nullptr);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), kContradiction);
    }
    EXPECT_TRUE(target.Balanced());
    EXPECT_EQ(target.acquired(), 2);
  }
}

// A copied cursor's blocks are new acquisitions held beside the originals, so they too must
// come back the same; a copy that got other memory is refused and leaves nothing held.
TEST(ImageSite, RefusesACloneOfATileThatChangedWhileHeld) {
  // The clone of the first block, then of the writable block.
  bool (*const clones[])(long) = {[](long n) { return n == 3; }, [](long n) { return n == 4; }};
  for (auto odd : clones) {
    SCOPED_TRACE(odd == clones[0] ? "first block" : "writable block");
    TwoFacedSource target(Store::kPacked, Store::kPadded, odd);
    qzxf::Image out(8, 8, 1);
    out.AddTiledPlane(8, 8, target);
    qzxf::ImageSite dst(out);
    {
      QZXFACCESS cursor(dst);
      cursor.SetPlane(0);
      cursor.SetXY(3, 5);
      try {
        QZXFACCESS copy(cursor);
        ADD_FAILURE() << "no exception";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), kContradiction);
      }
      EXPECT_EQ(cursor.GetExtent().right, 8);
    }
    EXPECT_TRUE(target.Balanced());
  }
}

// A source that decodes a tile into new storage each time it is first acquired, with another
// stride every time (padded, then packed, ...), and writes it back and frees it at the last
// release. Between blocks that never hold the tile at once it may move, so the site must not
// refuse it.
class MovingSource : public CountingSource {
 public:
  MovingSource(int across, int down, int tile)
      : across_(across), tile_(tile), live_(static_cast<std::size_t>(across) * down) {
    Grid(across, down);
    for (Live& l : live_)
      l.pixels.resize(static_cast<std::size_t>(tile) * tile);
  }
  qzxf::Tile AcquireTile(int, int column, int row) override {
    Live& l = At(column, row);
    if (Acquired(column, row) == 0) {
      l.stride = tile_ + (++l.moves % 2);
      l.store.assign(static_cast<std::size_t>(l.stride * (tile_ - 1) + tile_), 0);
      Move(l, false);
    }
    return qzxf::Tile{l.store.data(), l.stride};
  }
  void ReleaseTile(int plane, int column, int row) noexcept override {
    CountingSource::ReleaseTile(plane, column, row);
    if (Held(column, row) == 0) {
      Live& l = At(column, row);
      Move(l, true);
      Bytes().swap(l.store);
    }
  }
  // Pixel (x, y) of the image, as kept between acquisitions.
  unsigned char& Pixel(int x, int y) {
    return At(x / tile_, y / tile_)
        .pixels[static_cast<std::size_t>((y % tile_) * tile_ + x % tile_)];
  }
  // How often a tile was decoded in all.
  int moves() const {
    int n = 0;
    for (const Live& l : live_)
      n += l.moves;
    return n;
  }

 private:
  struct Live {
    Bytes pixels, store;
    std::ptrdiff_t stride = 0;
    int moves = 0;
  };
  Live& At(int column, int row) {
    return live_[static_cast<std::size_t>(row) * across_ + static_cast<std::size_t>(column)];
  }
  void Move(Live& l, bool back) {
    for (int y = 0; y < tile_; ++y) {
      for (int x = 0; x < tile_; ++x) {
        unsigned char& kept = l.pixels[static_cast<std::size_t>(y * tile_ + x)];
        unsigned char& live = l.store[static_cast<std::size_t>(y * l.stride + x)];
        (back ? kept : live) = back ? live : kept;
      }
    }
  }
  int across_;
  int tile_;
  std::vector<Live> live_;
};

// Each destination pixel of a doubling is source pixel (x / 2, y / 2), with a moving source on
// either side.
TEST(ImageSite, LetsATileMoveBetweenAcquisitionsThatDoNotOverlap) {
  const int n = 16, tile = 8;
  for (bool movingSource : {true, false}) {
    SCOPED_TRACE(movingSource ? "source moves" : "destination moves");
    MovingSource moving(movingSource ? 2 : 4, movingSource ? 2 : 4, tile);
    Bytes in(static_cast<std::size_t>(n) * n), out(static_cast<std::size_t>(4) * n * n, 0);
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x)
        (movingSource ? moving.Pixel(x, y) : in[static_cast<std::size_t>(y * n + x)]) =
            static_cast<unsigned char>(y * n + x);
    qzxf::Image half(n, n, 1), twice(2 * n, 2 * n, 1);
    if (movingSource) {
      half.AddTiledPlane(tile, tile, moving);
      twice.AddPlane(out.data(), 2 * n);
    } else {
      half.AddPlane(in.data(), n);
      twice.AddTiledPlane(tile, tile, moving);
    }
    qzxf::ImageSite src(half), dst(twice);
    const tagRECT to{0, 0, 2 * n, 2 * n};
    QZXFSTR engine(QZXFORM(to, tagRECT{0, 0, n, n}), src, 0);
    engine.Stretch(dst, to, nullptr);
    EXPECT_TRUE(moving.Balanced());
    EXPECT_GT(moving.moves(), movingSource ? 4 : 16) << "no tile moved";
    int wrong = 0;
    for (int y = 0; y < 2 * n; ++y) {
      for (int x = 0; x < 2 * n; ++x) {
        const unsigned char got =
            movingSource ? out[static_cast<std::size_t>(y * 2 * n + x)] : moving.Pixel(x, y);
        wrong += got != static_cast<unsigned char>((y / 2) * n + x / 2);
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

// The tiles of an 8 x 6 plane, one tile across, all served with one stride: a tile of one row
// never moves past its first, so any stride at least its width works; with more rows the end of
// the last must lie within a ptrdiff_t of the pointer. On either side of the engine a tile that
// cannot be addressed is refused, named, before any of its bytes is touched.
class StridedSource : public CountingSource {
 public:
  // Row y of the image in a buffer of its own, which only a tile of one row can address.
  StridedSource(int rows, int tileHeight, std::ptrdiff_t stride)
      : tileHeight_(tileHeight), stride_(stride), rows_(static_cast<std::size_t>(rows)) {
    Grid(1, (rows - 1) / tileHeight + 1);
  }
  qzxf::Tile AcquireTile(int, int column, int row) override {
    Acquired(column, row);
    return qzxf::Tile{Row(row * tileHeight_), stride_};
  }
  unsigned char* Row(int row) { return rows_[static_cast<std::size_t>(row)].data(); }

 private:
  struct Row8 {
    unsigned char b[8] = {};
    unsigned char* data() { return b; }
  };
  int tileHeight_;
  std::ptrdiff_t stride_;
  std::vector<Row8> rows_;
};

TEST(ImageSite, StridesAtTheEndsOfPtrdiff) {
  struct Case {
    int tileHeight;
    std::ptrdiff_t stride;
    const char* fault;  // null: stretched
  };
  const char* const kFar = "rows of stride";
  const char* const kShort = "less than its row";
  const Case cases[] = {
      {1, PTRDIFF_MIN, nullptr},
      {1, PTRDIFF_MIN + 1, nullptr},
      {1, PTRDIFF_MAX, nullptr},
      {1, -8, nullptr},
      {1, 8, nullptr},
      {1, -7, kShort},
      {1, 7, kShort},
      {2, PTRDIFF_MIN, kFar},
      {2, PTRDIFF_MIN + 1, kFar},
      {2, PTRDIFF_MAX, kFar},
      {2, PTRDIFF_MAX - 7, kFar},  // the last row ends at PTRDIFF_MAX + 1
      {2, -(PTRDIFF_MAX - 7), kFar},
      {3, PTRDIFF_MAX / 2 + 1, kFar},
      {3, -(PTRDIFF_MAX / 2) - 1, kFar},
  };
  for (const Case& c : cases) {
    for (bool tiledSource : {true, false}) {
      SCOPED_TRACE(std::to_string(c.tileHeight) + " rows a tile, stride " +
                   std::to_string(c.stride) + (tiledSource ? ", source" : ", destination"));
      const int h = 6;
      StridedSource tiles(h, c.tileHeight, c.stride);
      Bytes packed(8 * h);
      for (int i = 0; i < 8 * h; ++i)
        (tiledSource ? tiles.Row(i / 8)[i % 8] : packed[static_cast<std::size_t>(i)]) =
            static_cast<unsigned char>(i + 1);
      qzxf::Image tiled(8, h, 1);
      tiled.AddTiledPlane(8, c.tileHeight, tiles);
      qzxf::ImageSite tiledSite(tiled), packedSite(qzxf::Image::Packed(packed.data(), 8, h, 1));
      const tagRECT all{0, 0, 8, h};
      QZXFSTR engine(QZXFORM(all, all), tiledSource ? tiledSite : packedSite, 0);
      try {
        engine.Stretch(tiledSource ? packedSite : tiledSite, all, nullptr);
        EXPECT_EQ(c.fault, nullptr) << "stretched";
        for (int i = 0; i < 8 * h; ++i)
          EXPECT_EQ(tiledSource ? packed[static_cast<std::size_t>(i)] : tiles.Row(i / 8)[i % 8],
                    i + 1);
      } catch (const std::runtime_error& e) {
        ASSERT_NE(c.fault, nullptr) << e.what();
        const std::string what = e.what();
        EXPECT_EQ(what.rfind("tile source: tile (0, 0) of plane 0 has ", 0), 0u) << what;
        EXPECT_NE(what.find(std::to_string(c.stride)), std::string::npos) << what;
        EXPECT_NE(what.find(c.fault), std::string::npos) << what;
      }
      EXPECT_TRUE(tiles.Balanced());
    }
  }
}

// A tile fault is one check with one message on both paths that read tiles: the engine over an
// ImageSite and the one-call stretch, each reporting it as qzxf::TileError and releasing every
// tile it acquired. The one-call stretch once took a two-row tile whose last row ends past
// PTRDIFF_MAX from its pointer.
TEST(ImageSite, ATileFaultIsTheSameTileErrorOnBothPaths) {
  struct NullTiles : CountingSource {
    NullTiles() { Grid(1, 3); }
    qzxf::Tile AcquireTile(int, int column, int row) override {
      Acquired(column, row);
      return qzxf::Tile{};
    }
  };
  struct Case {
    int tileHeight;  // 0: tiles with null pixels
    std::ptrdiff_t stride;
    std::string message;
  };
  const Case cases[] = {
      {0, 0, "tile source: tile (0, 0) of plane 0 has a null pixel pointer"},
      {1, 7, "tile source: tile (0, 0) of plane 0 has a stride of 7, less than its row of 8 bytes"},
      {2, PTRDIFF_MAX - 7,
       "tile source: tile (0, 0) of plane 0 has 2 rows of stride " +
           std::to_string(PTRDIFF_MAX - 7) + ", which do not fit the address space"},
  };
  for (const Case& c : cases) {
    const std::string& message = c.message;
    for (bool site : {true, false}) {
      SCOPED_TRACE(message + (site ? ", through an ImageSite" : ", through Stretch"));
      const int h = 6;
      StridedSource strided(h, c.tileHeight > 0 ? c.tileHeight : 1, c.stride);
      NullTiles null;
      CountingSource& tiles = c.tileHeight > 0 ? static_cast<CountingSource&>(strided) : null;
      qzxf::Image tiled(8, h, 1);
      tiled.AddTiledPlane(8, c.tileHeight > 0 ? c.tileHeight : 2, tiles);
      Bytes packed(8 * h);
      const qzxf::Image out = qzxf::Image::Packed(packed.data(), 8, h, 1);
      try {
        if (site) {
          qzxf::ImageSite from(tiled), to(out);
          const tagRECT all{0, 0, 8, h};
          QZXFSTR engine(QZXFORM(all, all), from, 0);
          engine.Stretch(to, all, nullptr);
        } else {
          qzxf::Stretch(tiled, out);
        }
        ADD_FAILURE() << "no exception";
      } catch (const qzxf::TileError& e) {
        EXPECT_EQ(std::string(e.what()), message);
      }
      EXPECT_TRUE(tiles.Balanced());
    }
  }
}

// Plane coordinates are 32-bit, so an origin can put part of an image where no block's extent
// reaches: the site cuts a block at 2^31 - 1 (its rows then no longer packed, one row at a time)
// and has none for column or row 2^31 - 1, which no half-open rectangle holds. Every pixel that
// a rectangle can name is still served.
TEST(ImageSite, ServesAnImageThatReachesPastThe32BitPlane) {
  const int w = 100, h = 3;
  Bytes in(static_cast<std::size_t>(w) * h), out(static_cast<std::size_t>(w) * h, 0);
  for (std::size_t i = 0; i < in.size(); ++i)
    in[i] = static_cast<unsigned char>(i % 251 + 1);
  // Image column c is plane column c + edge: columns 0 .. 49 lie left of 2^31 - 1, row 1 is the
  // plane's last row.
  const int edge = INT32_MAX - 50;
  for (bool padded : {false, true}) {
    SCOPED_TRACE(padded ? "padded rows" : "packed rows");
    Bytes padding(static_cast<std::size_t>(w + 1) * h);
    qzxf::Image image(w, h, 1);
    image.AddPlane(padded ? padding.data() : out.data(), padded ? w + 1 : w);
    qzxf::ImageSite dst(image, -edge, -(INT32_MAX - 2));
    qzxf::ImageSite src(qzxf::Image::Packed(in.data(), w, h, 1));
    const tagRECT to{edge, INT32_MAX - 1, INT32_MAX, INT32_MAX};
    QZXFSTR engine(QZXFORM(to, tagRECT{0, 0, 50, 1}), src, 0);
    engine.Stretch(dst, to, nullptr);
    for (int x = 0; x < w; ++x) {
      const unsigned char got = padded ? padding[static_cast<std::size_t>(w + 1 + x)]
                                       : out[static_cast<std::size_t>(w + x)];
      EXPECT_EQ(got, x < 50 ? in[static_cast<std::size_t>(x)] : 0) << "column " << x;
    }
    QZXFACCESS cursor(dst);
    cursor.SetPlane(0);
    cursor.SetXY(edge + 10, INT32_MAX - 1);
    const tagRECT e = cursor.GetExtent();
    EXPECT_EQ(e.right, INT32_MAX);
    EXPECT_EQ(e.bottom, INT32_MAX);
    cursor.SetXY(edge + 10, INT32_MAX);  // image row 2: no block can hold it
    EXPECT_THROW(cursor.GetExtent(), xfbadparams);
    cursor.SetXY(INT32_MAX, INT32_MAX - 1);  // image column 50
    EXPECT_THROW(cursor.GetExtent(), xfbadparams);
  }
}

// Listed tiles, each in its own buffer, edge tiles clipped, on both sides of the engine: every
// pixel of a same-size stretch comes from the tile that holds it (each pixel's two bytes are
// its column and row).
TEST(ImageSite, ServesEachListedTileWhereItLies) {
  const int w = 20, h = 14, tw = 6, th = 4, across = 4, down = 4;
  std::vector<Bytes> in, out;
  std::vector<qzxf::Tile> inTiles, outTiles;
  for (int r = 0; r < down; ++r) {
    for (int c = 0; c < across; ++c) {
      in.emplace_back(static_cast<std::size_t>(tw) * th * 2);
      out.emplace_back(in.back().size(), 0);
      for (int y = 0; y < th; ++y) {
        for (int x = 0; x < tw; ++x) {
          in.back()[static_cast<std::size_t>((y * tw + x) * 2)] =
              static_cast<unsigned char>(c * tw + x);
          in.back()[static_cast<std::size_t>((y * tw + x) * 2 + 1)] =
              static_cast<unsigned char>(r * th + y);
        }
      }
    }
  }
  for (std::size_t i = 0; i < in.size(); ++i) {
    inTiles.push_back(qzxf::Tile{in[i].data(), tw * 2});
    outTiles.push_back(qzxf::Tile{out[i].data(), tw * 2});
  }
  qzxf::ImageSite src(qzxf::Image(w, h, 2).AddTiledPlane(tw, th, inTiles.data()));
  qzxf::ImageSite dst(qzxf::Image(w, h, 2).AddTiledPlane(tw, th, outTiles.data()));
  const tagRECT all{0, 0, w, h};
  QZXFSTR engine(QZXFORM(all, all), src, 0);
  engine.Stretch(dst, all, nullptr);
  int wrong = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const Bytes& tile = out[static_cast<std::size_t>((y / th) * across + x / tw)];
      const std::size_t at = static_cast<std::size_t>(((y % th) * tw + x % tw) * 2);
      wrong += tile[at] != x || tile[at + 1] != y;
    }
  }
  EXPECT_EQ(wrong, 0);
}

}  // namespace
