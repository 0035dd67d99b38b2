// The site over an image description: checking a description, and the planes and blocks that
// serve its rows and tiles to the cursors.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "image/plan.h"
#include "int_helpers.h"
#include "platform_internal.h"
#include "qzxform/image.h"

namespace qzxf {

TileSource::~TileSource() = default;
void TileSource::ReleaseTile(int, int, int) noexcept {}

namespace {

using detail::ByteMagnitude;
using detail::IsPacked;
using detail::PixelPitch;
using detail::PlaneRowBytes;
using detail::Text;

// Rows 0 .. rows - 1 of |stride| bytes, each reaching rowBytes from its start, must be
// addressable from a pointer: the farthest byte must fit a std::ptrdiff_t.
QZXF_ALWAYS_INLINE bool Addressable(std::int64_t rows, std::ptrdiff_t stride,
                                    std::int64_t rowBytes) {
  const std::uint64_t limit = PTRDIFF_MAX;
  const std::uint64_t s = ByteMagnitude(stride);
  if (static_cast<std::uint64_t>(rowBytes) > limit)
    return false;
  if (rows <= 1 || s == 0)
    return true;
  const std::uint64_t room = limit - static_cast<std::uint64_t>(rowBytes);
  // Rows and a stride below 2^32 multiply within 64 bits, without the division (each call
  // checks its images).
  if (static_cast<std::uint64_t>(rows) <= 0xFFFFFFFF && s <= 0xFFFFFFFF)
    return static_cast<std::uint64_t>(rows - 1) * s <= room;
  return s <= limit && static_cast<std::uint64_t>(rows - 1) <= room / s;
}

// What a tile's rows of rowBytes bytes, `rows` of them, need of its pointer and stride: not
// null, and a stride of at least rowBytes (at least 1: every row holds a pixel) and small enough
// for the rows to be addressable (Addressable). Fits answers for the common tile with one
// comparison, against the most stride worked out once: at most 2^31, which keeps any tile's rows
// (fewer than 2^31 of them) within 2^62 bytes of the pointer, enough for a 64-bit address space,
// and less where the rows of such strides would leave a smaller one. A tile outside that is not
// refused by it but looked at by the full checks (TileChecks::Describe).
struct TileBounds {
  TileBounds(std::int64_t tileRows, std::int64_t tileRowBytes) {
    const std::uint64_t need = static_cast<std::uint64_t>(tileRowBytes), limit = PTRDIFF_MAX;
    const std::uint64_t steps = tileRows > 1 ? static_cast<std::uint64_t>(tileRows - 1) : 0;
    std::uint64_t most = 0x80000000u;
    // steps < 2^31, so steps * 2^31 < 2^62, and need is below 2^63 where it is kept.
    if (need <= limit && steps > 0 && steps * most > limit - need)
      most = (limit - need) / steps;
    least = need <= most ? need : UINT64_MAX;
    range = need <= most ? most - need : 0;
  }
  // least <= |stride| <= least + range, as one unsigned comparison.
  bool Fits(const Tile& t) const {
    return t.pixels != nullptr && ByteMagnitude(t.stride) - least <= range;
  }
  std::uint64_t least, range;
};

// The part of tile (column, row) that lies inside the image, in image pixels.
struct TileBox {
  int left, top, width, height;
};

TileBox TileBoxOf(int width, int height, const PlaneLayout& p, int column, int row) {
  const std::int64_t l = std::int64_t{column} * p.tileWidth;
  const std::int64_t t = std::int64_t{row} * p.tileHeight;
  const std::int64_t r = l + p.tileWidth < width ? l + p.tileWidth : width;
  const std::int64_t b = t + p.tileHeight < height ? t + p.tileHeight : height;
  return TileBox{static_cast<int>(l), static_cast<int>(t), static_cast<int>(r - l),
                 static_cast<int>(b - t)};
}

// Writes `name` + `what` to *message and returns false: the end of a failed check.
bool Refuse(std::string* message, const char* name, const std::string& what) {
  *message = std::string(name) + what;
  return false;
}

}  // namespace

TileError::TileError(const std::string& what) : std::runtime_error(what) {}
TileError::~TileError() = default;

void detail::CheckTile(const Tile& t, int plane, int column, int row, int rows,
                       std::int64_t rowBytes, bool changed) {
  const std::uint64_t s = ByteMagnitude(t.stride);
  const std::uint64_t bytes = static_cast<std::uint64_t>(rowBytes);
  const std::uint64_t limit = PTRDIFF_MAX;
  std::string fault;
  if (t.pixels == nullptr)
    fault = " has a null pixel pointer";
  else if (s < bytes)
    fault = " has a stride of " + Text(t.stride) + ", less than its row of " + Text(rowBytes) +
            " bytes";
  else if (bytes > limit ||
           (rows > 1 && static_cast<std::uint64_t>(rows - 1) > (limit - bytes) / s))
    fault = " has " + Text(rows) + " rows of stride " + Text(t.stride) +
            ", which do not fit the address space";
  else if (changed)
    fault = " came back with other pixels or another stride while it was held";
  else
    return;
  throw TileError("tile source: tile (" + Text(column) + ", " + Text(row) + ") of plane " +
                  Text(plane) + fault);
}

std::int64_t detail::PlaneRowBytes(const PlaneLayout& p, int width, int pixelBytes) {
  return (std::int64_t{width} - 1) * PixelPitch(p, pixelBytes) + pixelBytes;
}

namespace {

// The checks of DescribeFault for an image of planes of rows, without a message: the answer of
// every call with such images, found without the frame that the messages need. An image that
// fails them (or has tiles) is looked at by DescribeFault, which says what is wrong with it.
bool RowsAreUsable(const Image& image) {
  const int width = image.width(), height = image.height(), pixelBytes = image.pixelBytes();
  if (width < 1 || height < 1 || pixelBytes < 1 || image.planeCount() == 0)
    return false;
  for (int i = 0; i < image.planeCount(); ++i) {
    const PlaneLayout& p = image.plane(i);
    if (p.kind != PlaneLayout::kRows || p.rows == nullptr ||
        PixelPitch(p, pixelBytes) < pixelBytes || p.pixelPitch > 0x7FFFFFFF)
      return false;
    const std::int64_t span = PlaneRowBytes(p, width, pixelBytes);
    if (ByteMagnitude(p.stride) < static_cast<std::uint64_t>(span) ||
        !Addressable(height, p.stride, span))
      return false;
  }
  return true;
}

// The checks of the listed tiles of one plane, given blocks of its grid.
class TileChecks {
 public:
  TileChecks(const Image& image, int i)
      : image_(image),
        i_(i),
        p_(image.plane(i)),
        across_(image.TilesAcross(i)),
        down_(image.TilesDown(i)),
        sizes_{{Bounds(0, 0), Bounds(across_ - 1, 0)},
               {Bounds(0, down_ - 1), Bounds(across_ - 1, down_ - 1)}} {}

  // Tiles in grid columns [c0, c1] and rows [r0, r1]. The common answer (a usable tile) comes
  // from one test of its pointer and stride against bounds worked out once for each size of
  // tile (a full one, and those cut by the right or bottom edge); a tile that fails it is looked
  // at by the checks below, which say what is wrong with it.
  // The tiles that pass are noted in `used`.
  bool Pass(std::int64_t c0, std::int64_t c1, std::int64_t r0, std::int64_t r1, const char* name,
            std::string* message, detail::UsedTiles& used) const {
    // The bounds in locals, which the tiles' loads cannot alias, so that they stay in registers.
    std::uintptr_t lo = used.lo, hi = used.hi;
    std::uint64_t most = used.stride;
    for (std::int64_t r = r0; r <= r1; ++r) {
      const TileBounds* row = sizes_[r == down_ - 1];
      const Tile* tiles =
          p_.tiles + static_cast<std::size_t>(r) * static_cast<std::size_t>(across_);
      const auto take = [&](std::int64_t c, const TileBounds& bounds) {
        const Tile& t = tiles[c];
        if (!bounds.Fits(t) &&
            !Describe(t, static_cast<int>(c), static_cast<int>(r), name, message))
          return false;
        const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(t.pixels);
        const std::uint64_t stride = ByteMagnitude(t.stride);
        lo = at < lo ? at : lo;
        hi = at > hi ? at : hi;
        most = stride > most ? stride : most;
        return true;
      };
      // The tiles of full width, then the one that the right edge cuts.
      const std::int64_t full = c1 < across_ - 1 ? c1 : across_ - 2;
      std::int64_t c = c0;
      for (; c <= full; ++c)
        if (!take(c, row[0]))
          return false;
      for (; c <= c1; ++c)
        if (!take(c, row[1]))
          return false;
    }
    used.lo = lo;
    used.hi = hi;
    used.stride = most;
    return true;
  }

 private:
  TileBounds Bounds(int c, int r) const {
    const TileBox box = TileBoxOf(image_.width(), image_.height(), p_, c, r);
    return TileBounds(box.height, std::int64_t{box.width} * image_.pixelBytes());
  }
  QZXF_NOINLINE bool Describe(const Tile& t, int c, int r, const char* name,
                              std::string* message) const {
    const TileBox box = TileBoxOf(image_.width(), image_.height(), p_, c, r);
    const auto tile = [&] {
      return " plane " + Text(i_) + ": tile (" + Text(c) + ", " + Text(r) + ")";
    };
    if (t.pixels == nullptr)
      return Refuse(message, name, tile() + " has a null pixel pointer");
    const std::int64_t need = std::int64_t{box.width} * image_.pixelBytes();
    if (ByteMagnitude(t.stride) < static_cast<std::uint64_t>(need))
      return Refuse(message, name,
                    tile() + ": stride " + Text(t.stride) + " is smaller than its " +
                        Text(box.width) + " pixels of " + Text(image_.pixelBytes()) +
                        " bytes = " + Text(need));
    if (!Addressable(box.height, t.stride, need))
      return Refuse(message, name, tile() + ": its rows do not fit the address space");
    return true;
  }

  const Image& image_;
  int i_;
  const PlaneLayout& p_;
  int across_, down_;
  TileBounds sizes_[2][2];
};

// ImageIsUsable's checks, each with its message.
QZXF_NOINLINE bool DescribeFault(const Image& image, const char* name, std::string* message,
                                 bool everyTile) {
  const int width = image.width(), height = image.height(), pixelBytes = image.pixelBytes();
  if (width < 1 || height < 1)
    return Refuse(message, name,
                  " size " + Text(width) + "x" + Text(height) +
                      " is empty: width and height must be at least 1");
  if (pixelBytes < 1)
    return Refuse(message, name, " pixel bytes " + Text(pixelBytes) + " must be at least 1");
  if (image.planeCount() == 0)
    return Refuse(message, name, " has no planes");
  const std::int64_t rowBytes = std::int64_t{width} * pixelBytes;
  for (int i = 0; i < image.planeCount(); ++i) {
    const PlaneLayout& p = image.plane(i);
    const auto at = [i] { return " plane " + Text(i); };
    switch (p.kind) {
      case PlaneLayout::kRows: {
        if (p.rows == nullptr)
          return Refuse(message, name, at() + ": null pixel pointer");
        if (PixelPitch(p, pixelBytes) < pixelBytes)
          return Refuse(message, name,
                        at() + ": pixel pitch " + Text(p.pixelPitch) + " is smaller than " +
                            Text(pixelBytes) + " pixel bytes (0 means packed)");
        if (p.pixelPitch > 0x7FFFFFFF)
          return Refuse(message, name,
                        at() + ": pixel pitch " + Text(p.pixelPitch) + " is above 2^31 - 1");
        const std::int64_t span = PlaneRowBytes(p, width, pixelBytes);
        if (ByteMagnitude(p.stride) < static_cast<std::uint64_t>(span)) {
          if (IsPacked(p, pixelBytes))
            return Refuse(message, name,
                          at() + ": stride " + Text(p.stride) + " is smaller than width " +
                              Text(width) + " * pixel bytes " + Text(pixelBytes) + " = " +
                              Text(rowBytes));
          return Refuse(message, name,
                        at() + ": stride " + Text(p.stride) + " is smaller than a row of " +
                            Text(width) + " pixels of pitch " + Text(p.pixelPitch) + " = " +
                            Text(span) + " bytes");
        }
        if (!Addressable(height, p.stride, span))
          return Refuse(message, name,
                        at() + ": " + Text(height) + " rows of stride " + Text(p.stride) +
                            " do not fit the address space");
        break;
      }
      case PlaneLayout::kTiles:
      case PlaneLayout::kTileSource: {
        if (p.tileWidth < 1 || p.tileHeight < 1)
          return Refuse(message, name,
                        at() + ": tile size " + Text(p.tileWidth) + "x" + Text(p.tileHeight) +
                            " must be at least 1x1");
        if (!IsPacked(p, pixelBytes))
          return Refuse(
              message, name,
              at() + ": pixel pitch " + Text(p.pixelPitch) + ": tiles hold packed pixels only");
        if (p.kind == PlaneLayout::kTileSource) {
          if (p.source == nullptr)
            return Refuse(message, name, at() + ": null tile source");
          break;
        }
        if (p.tiles == nullptr)
          return Refuse(message, name, at() + ": null tile array");
        detail::UsedTiles unused;
        if (everyTile && !TileChecks(image, i).Pass(0, image.TilesAcross(i) - 1, 0,
                                                    image.TilesDown(i) - 1, name, message, unused))
          return false;
        break;
      }
      default:
        return Refuse(message, name,
                      at() + ": unknown layout kind " + Text(static_cast<int>(p.kind)));
    }
  }
  return true;
}

}  // namespace

bool detail::ImageIsUsable(const Image& image, const char* name, std::string* message,
                           bool everyTile) {
  return RowsAreUsable(image) || DescribeFault(image, name, message, everyTile);
}

bool detail::ListedTilesAreUsable(const Image& image, const Plan& plan, bool reads,
                                  const char* name, std::string* message, UsedTiles* used) {
  UsedTiles found;
  found.lo = UINTPTR_MAX;
  for (int i = 0; i < image.planeCount(); ++i) {
    if (image.plane(i).kind != PlaneLayout::kTiles)
      continue;
    const TileChecks checks(image, i);
    bool usable = true;
    ForEachTileBlock(plan, image.plane(i), reads,
                     [&](std::int64_t c0, std::int64_t c1, std::int64_t r0, std::int64_t r1) {
                       usable = usable && checks.Pass(c0, c1, r0, r1, name, message, found);
                     });
    if (!usable)
      return false;
  }
  *used = found;
  return true;
}

void Image::Check(const char* name) const {
  std::string message;
  if (!detail::ImageIsUsable(*this, name, &message))
    throw std::invalid_argument(message);
}

namespace {

// A part of a plane that the site hands out whole or a row at a time: the whole plane of a plane
// of rows, or one tile cut to the image; its extent in plane coordinates.
struct Piece {
  tagRECT extent;
  unsigned char* pixels;  // the extent's pixel (left, top)
  std::ptrdiff_t stride;  // from one of its rows to the next
  bool whole;             // rows without a gap: the piece is one block
};

// What a plane's blocks need to know, kept by the site (which outlives every plane and block,
// clones included). Worked out once, so that making a block is a lookup and a few stores.
struct PlaneContext {
  const PlaneLayout* layout;
  int plane;
  int width, height, pixelBytes;
  int originX, originY;
  int across;                 // tiles in a row of the grid
  std::vector<Piece> pieces;  // one for a plane of rows, one per tile for listed tiles
};

// An edge in plane coordinates, cut at 2^31 - 1: an image pixel lies at plane coordinate
// -origin or more, never below the 32-bit range, but it may lie above it, where no rectangle
// reaches and no position is asked for.
qzxf_long PlaneEdge(std::int64_t imageEdge, int origin) {
  const std::int64_t e = imageEdge - origin;
  return static_cast<qzxf_long>(e < INT32_MAX ? e : INT32_MAX);
}

Piece PieceOf(const PlaneContext& ctx, const TileBox& box, void* pixels, std::ptrdiff_t stride) {
  const tagRECT extent{PlaneEdge(box.left, ctx.originX), PlaneEdge(box.top, ctx.originY),
                       PlaneEdge(std::int64_t{box.left} + box.width, ctx.originX),
                       PlaneEdge(std::int64_t{box.top} + box.height, ctx.originY)};
  // A cut row is narrower than the stride: the piece is then served a row at a time.
  const std::int64_t rowBytes = (std::int64_t{extent.right} - extent.left) * ctx.pixelBytes;
  return Piece{extent, static_cast<unsigned char*>(pixels), stride, stride == rowBytes};
}

class Block;
class Plane;
Block* MakeBlock(const PlaneContext& ctx, std::int64_t ix, std::int64_t iy, const Block* held);

// A block: the rectangle of plane coordinates that it covers and its pixel (left, top). A block
// of a tile source's tile keeps the tile as the source answered and gives its acquisition back
// when it goes. One class serves reading and writing.
class Block : public QZXFPLANEDATA {
 public:
  Block(const PlaneContext& ctx, const tagRECT& extent, unsigned char* pixels, int column, int row,
        const Tile* acquired)
      : ctx_(ctx),
        extent_(extent),
        pixels_(pixels),
        column_(column),
        row_(row),
        acquired_(acquired != nullptr),
        tile_(acquired != nullptr ? *acquired : Tile{}) {}
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  ~Block() override;

  // Whether this block holds an acquisition of tile (column, row) that answered otherwise than
  // `t`: the tile's pixels or stride changed while it was held.
  bool Contradicts(int column, int row, const Tile& t) const {
    return acquired_ && column == column_ && row == row_ &&
           (t.pixels != tile_.pixels || t.stride != tile_.stride);
  }
  // The plane that made this block and remembers it as its newest, or null.
  void SetMaker(Plane* plane) { maker_ = plane; }

  tagRECT GetDataExtent() override { return extent_; }
  const unsigned char* GetDataReadPtr() override { return pixels_; }
  unsigned char* GetDataPtr() override { return pixels_; }
  // A clone is a new block for the same corner: a tile source's tile is acquired again.
  void CloneReadData(QZXFREADPLANEDATA*& copy) override { copy = Clone(); }
  void CloneData(QZXFPLANEDATA*& copy) override { copy = Clone(); }

 private:
  // The clone holds the tile at the same time as this block, so it must get the same answer.
  Block* Clone() {
    return MakeBlock(ctx_, std::int64_t{extent_.left} + ctx_.originX,
                     std::int64_t{extent_.top} + ctx_.originY, this);
  }

  const PlaneContext& ctx_;
  tagRECT extent_;
  unsigned char* pixels_;
  int column_;
  int row_;
  bool acquired_;
  Tile tile_;
  Plane* maker_ = nullptr;
};

// The block of `piece` for image row iy: the whole piece, or its one row.
Block* PieceBlock(const PlaneContext& ctx, const Piece& piece, std::int64_t iy,
                  unsigned char* pixels, int column, int row, const Tile* acquired) {
  if (piece.whole)
    return new Block(ctx, piece.extent, pixels, column, row, acquired);
  const qzxf_long top = static_cast<qzxf_long>(iy - ctx.originY);
  return new Block(
      ctx, tagRECT{piece.extent.left, top, piece.extent.right, top + 1},
      pixels + static_cast<std::ptrdiff_t>(top - std::int64_t{piece.extent.top}) * piece.stride,
      column, row, acquired);
}

// The block of a tile source's tile, which is asked for now.
Block* SourceBlock(const PlaneContext& ctx, std::int64_t ix, std::int64_t iy, const Block* held) {
  const PlaneLayout& p = *ctx.layout;
  const int column = static_cast<int>(ix / p.tileWidth);
  const int row = static_cast<int>(iy / p.tileHeight);
  const TileBox box = TileBoxOf(ctx.width, ctx.height, p, column, row);
  const std::int64_t need = std::int64_t{box.width} * ctx.pixelBytes;
  const Tile t = p.source->AcquireTile(ctx.plane, column, row);
  try {
    // `held` holds the same tile at the same time (the write cursor's two blocks of one
    // position, a clone and its original): the engine takes the extent from one and writes
    // through the other, so they must describe the same memory.
    detail::CheckTile(t, ctx.plane, column, row, box.height, need,
                      held != nullptr && held->Contradicts(column, row, t));
    const Piece piece = PieceOf(ctx, box, t.pixels, t.stride);
    return PieceBlock(ctx, piece, iy, piece.pixels, column, row, &t);
  } catch (...) {
    p.source->ReleaseTile(ctx.plane, column, row);
    throw;
  }
}

// The block for image pixel (ix, iy), or null outside the image. `held`: a block that holds
// its tile at the same time, if any.
Block* MakeBlock(const PlaneContext& ctx, std::int64_t ix, std::int64_t iy, const Block* held) {
  if (ix < 0 || iy < 0 || ix >= ctx.width || iy >= ctx.height)
    return nullptr;
  const PlaneLayout& p = *ctx.layout;
  if (p.kind == PlaneLayout::kTileSource)
    return SourceBlock(ctx, ix, iy, held);
  if (p.kind == PlaneLayout::kRows)
    return PieceBlock(ctx, ctx.pieces[0], iy, ctx.pieces[0].pixels, 0, 0, nullptr);
  const int column = static_cast<int>(ix / p.tileWidth);
  const int row = static_cast<int>(iy / p.tileHeight);
  const Piece& piece =
      ctx.pieces[static_cast<std::size_t>(row) * static_cast<std::size_t>(ctx.across) +
                 static_cast<std::size_t>(column)];
  return PieceBlock(ctx, piece, iy, piece.pixels, column, row, nullptr);
}

// A plane remembers the newest block it made while that block lives (each tells the other when
// it goes first): a cursor asks for its next block while it still holds that one, so both hold
// their tile at once.
class Plane : public QZXFPLANE {
 public:
  explicit Plane(const PlaneContext& ctx) : ctx_(ctx) {}
  Plane(const Plane&) = delete;
  Plane& operator=(const Plane&) = delete;
  ~Plane() override {
    if (newest_ != nullptr)
      newest_->SetMaker(nullptr);
  }
  QZXFROWFMT GetRowFormat() override { return QZXFROWFMT(1, 1, ctx_.pixelBytes); }
  QZXFREADPLANEDATA* CreateReadData(int x, int y) override { return Make(x, y); }
  QZXFPLANEDATA* CreateData(int x, int y) override { return Make(x, y); }
  QZXFPLANE* ClonePlane() override { return new Plane(ctx_); }
  void Forget() { newest_ = nullptr; }

 private:
  Block* Make(int x, int y) {
    if (x == INT32_MAX || y == INT32_MAX)
      return nullptr;  // no block's extent can hold it
    Block* b =
        MakeBlock(ctx_, std::int64_t{x} + ctx_.originX, std::int64_t{y} + ctx_.originY, newest_);
    if (b != nullptr) {
      if (newest_ != nullptr)
        newest_->SetMaker(nullptr);
      newest_ = b;
      b->SetMaker(this);
    }
    return b;
  }
  const PlaneContext& ctx_;
  Block* newest_ = nullptr;
};

Block::~Block() {
  if (maker_ != nullptr)
    maker_->Forget();
  if (acquired_)
    ctx_.layout->source->ReleaseTile(ctx_.plane, column_, row_);
}

}  // namespace

struct ImageSite::Contexts {
  std::vector<PlaneContext> planes;
};

ImageSite::ImageSite(const Image& image, int originX, int originY)
    : image_(image), originX_(originX), originY_(originY), contexts_(nullptr) {
  image_.Check("image");
  for (int i = 0; i < image_.planeCount(); ++i) {
    if (!detail::IsPacked(image_.plane(i), image_.pixelBytes()))
      throw std::invalid_argument("image plane " + Text(i) + ": pixel pitch " +
                                  Text(image_.plane(i).pixelPitch) +
                                  ": a site's blocks hold packed pixels, so an ImageSite serves "
                                  "only pitch 0 or the pixel bytes");
  }
  std::unique_ptr<Contexts> contexts(new Contexts);
  for (int i = 0; i < image_.planeCount(); ++i) {
    const PlaneLayout& p = image_.plane(i);
    contexts->planes.push_back(PlaneContext{&p,
                                            i,
                                            image_.width(),
                                            image_.height(),
                                            image_.pixelBytes(),
                                            originX_,
                                            originY_,
                                            image_.TilesAcross(i),
                                            {}});
    PlaneContext& ctx = contexts->planes.back();
    if (p.kind == PlaneLayout::kRows) {
      ctx.pieces.push_back(
          PieceOf(ctx, TileBox{0, 0, image_.width(), image_.height()}, p.rows, p.stride));
    } else if (p.kind == PlaneLayout::kTiles) {
      const int down = image_.TilesDown(i);
      ctx.pieces.reserve(static_cast<std::size_t>(ctx.across) * static_cast<std::size_t>(down));
      for (int r = 0; r < down; ++r) {
        for (int c = 0; c < ctx.across; ++c) {
          const Tile& t = p.tiles[static_cast<std::size_t>(r) * ctx.across + c];
          ctx.pieces.push_back(PieceOf(ctx, TileBoxOf(image_.width(), image_.height(), p, c, r),
                                       t.pixels, t.stride));
        }
      }
    }
  }
  contexts_ = contexts.release();
}

ImageSite::~ImageSite() {
  delete contexts_;
}

int ImageSite::GetPlaneCount() {
  return image_.planeCount();
}

QZXFPLANE* ImageSite::CreatePlane(int planeNum) {
  if (planeNum < 0 || planeNum >= image_.planeCount())
    return nullptr;
  return new Plane(contexts_->planes[static_cast<std::size_t>(planeNum)]);
}

}  // namespace qzxf
