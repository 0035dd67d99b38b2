// Internal: the one-call stretch run directly over the images' planes (direct.h): the pieces of
// a plane, the tables of a call, the copy of a source that shares memory with its destination,
// and the rows of a band.
#include "image/direct.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "int_helpers.h"
#include "platform_internal.h"
#include "stretch/copier.h"
#include "stretch/rough_table.h"

namespace qzxf::detail {

namespace {

// n elements of `size` bytes as a count for an allocation, or std::bad_alloc when they cannot
// be had (more bytes than the address space holds, as on a 32-bit system), which the standard
// allocator throws for a request beyond its max_size() without touching the heap.
std::size_t Count(std::int64_t n, std::size_t size) {
  const std::uint64_t most = static_cast<std::uint64_t>(PTRDIFF_MAX) / size;
  if (n < 0 || static_cast<std::uint64_t>(n) > most) {
    std::allocator<unsigned char> heap;
    const std::size_t tooMany = std::numeric_limits<std::size_t>::max();
    heap.deallocate(heap.allocate(tooMany), tooMany);
  }
  return static_cast<std::size_t>(n);
}

// The copier of a plane of pixels of bpp bytes, from pixels fromPitch apart to pixels toPitch
// apart, at copy level `level`; same size: runs of consecutive entries.
RowCopier CopierOf(int bpp, std::ptrdiff_t fromPitch, std::ptrdiff_t toPitch, bool sameSize,
                   bool stream, CopyLevel level) {
  CopyPlane plane;
  plane.bpp = bpp;
  plane.srcPitch = fromPitch;
  plane.dstPitch = toPitch;
  plane.sameSize = sameSize;
  plane.level = level;
  plane.stream = stream;
  return ChooseRowCopier(plane);
}

// The first column of a same-size copy without a table: a copier for the same size reads only
// its run's first entry (row_copier.h), which is then column 0 of the pointer given.
const qzxf_long kFirstColumn = 0;

// Asks for the bytes that a run of n entries would read from `next`, a row counted from column
// srcLeft like the run's own, pixels pitch bytes apart.
void PrefetchAhead(const unsigned char* next, const qzxf_long* entries, std::ptrdiff_t n,
                   qzxf_long srcLeft, std::ptrdiff_t pitch) {
  const qzxf_long a = entries[0], z = entries[n - 1];
  PrefetchBytes(next + static_cast<std::ptrdiff_t>((a < z ? a : z) - srcLeft) * pitch,
                next + static_cast<std::ptrdiff_t>((a < z ? z : a) - srcLeft + 1) * pitch);
}

// The next other source row that a row of a band reads after row r of `ys` (rows before
// `last`), for the row to ask for its bytes; ys[r] itself where there is none. A row that repeats
// the one above is a copy of it and reads nothing.
qzxf_long NextSourceRow(const qzxf_long* ys, std::int64_t r, std::int64_t last, bool repeats) {
  std::int64_t k = r + 1;
  while (!repeats && k < last && ys[k] == ys[r])
    ++k;
  return k < last ? ys[k] : ys[r];
}

// n pixels of B bytes copied one by one from `above` to `out`, pixels pitch bytes apart.
template <int B>
void MovePixelsOf(const unsigned char* above, unsigned char* out, std::ptrdiff_t n,
                  std::ptrdiff_t pitch) {
  for (std::ptrdiff_t i = 0; i < n; ++i)
    std::memcpy(out + i * pitch, above + i * pitch, B);
}

// The move of a short row that repeats the row above, just written by the gather's moves of one
// pixel each: n pixels copied pixel by pixel from `above` to `out`, pitch bytes apart, each read
// the size of the store that wrote it, so that it takes its bytes from that store (a wider read
// across two stores waits for both to reach the cache). Null for a pixel size without such a
// move, whose rows the caller gathers again.
typedef void (*PixelsAbove)(const unsigned char* above, unsigned char* out, std::ptrdiff_t n,
                            std::ptrdiff_t pitch);
PixelsAbove PixelsAboveOf(int bpp) {
  static constexpr PixelsAbove kMoves[9] = {nullptr,          &MovePixelsOf<1>, &MovePixelsOf<2>,
                                            &MovePixelsOf<3>, &MovePixelsOf<4>, nullptr,
                                            nullptr,          nullptr,          &MovePixelsOf<8>};
  return bpp > 8 ? nullptr : kMoves[bpp];
}

}  // namespace

PlanePieces::PlanePieces(const Image& image, int plane)
    : layout_(&image.plane(plane)),
      plane_(plane),
      width_(image.width()),
      height_(image.height()),
      pixelBytes_(image.pixelBytes()),
      pitch_(PixelPitch(*layout_, image.pixelBytes())),
      rows_(static_cast<unsigned char*>(layout_->rows)),
      across_(image.TilesAcross(plane)) {}

PlanePieces::PlanePieces(PlanePieces&& other) noexcept
    : layout_(other.layout_),
      plane_(other.plane_),
      width_(other.width_),
      height_(other.height_),
      pixelBytes_(other.pixelBytes_),
      pitch_(other.pitch_),
      rows_(other.rows_),
      across_(other.across_),
      tiles_(std::move(other.tiles_)),
      held_(std::move(other.held_)),
      heldColumns_(std::move(other.heldColumns_)),
      heldRow_(other.heldRow_),
      column_(other.column_),
      row_(other.row_),
      columnLeft_(other.columnLeft_),
      columnRight_(other.columnRight_),
      rowTop_(other.rowTop_),
      rowBottom_(other.rowBottom_) {
  other.heldColumns_.clear();
}

void PlanePieces::Release() noexcept {
  for (const int column : heldColumns_) {
    layout_->source->ReleaseTile(plane_, column, heldRow_);
    held_[static_cast<std::size_t>(column)] = 0;
  }
  heldColumns_.clear();
}

Span PlanePieces::TileSpan(const Tile& tile, std::int64_t iy) const {
  return Span{static_cast<unsigned char*>(tile.pixels) +
                  static_cast<std::ptrdiff_t>(iy - rowTop_) * tile.stride,
              columnLeft_,
              columnRight_,
              rowTop_,
              rowBottom_,
              tile.stride};
}

Span PlanePieces::TileAt(std::int64_t ix, std::int64_t iy) {
  // Runs walk a row tile after tile: the next tile to either side needs no division.
  if (ix < columnLeft_ || ix >= columnRight_) {
    const std::int64_t tw = layout_->tileWidth;
    if (ix >= columnRight_ && ix < columnLeft_ + 2 * tw && columnRight_ > columnLeft_)
      ++column_;
    else if (ix < columnLeft_ && ix >= columnLeft_ - tw)
      --column_;
    else
      column_ = static_cast<int>(ix / tw);
    columnLeft_ = std::int64_t{column_} * tw;
    columnRight_ = std::min<std::int64_t>(columnLeft_ + tw, width_);
  }
  if (iy < rowTop_ || iy >= rowBottom_) {
    row_ = static_cast<int>(iy / layout_->tileHeight);
    rowTop_ = std::int64_t{row_} * layout_->tileHeight;
    rowBottom_ = std::min<std::int64_t>(rowTop_ + layout_->tileHeight, height_);
  }
  const int column = column_, row = row_;
  if (layout_->kind == PlaneLayout::kTiles)
    return TileSpan(layout_->tiles[static_cast<std::size_t>(row) * across_ + column], iy);
  return TileSpan(Hold(column, row), iy);
}

const Tile& PlanePieces::Hold(int column, int row) {
  if (row != heldRow_) {
    // A band's rows come in order (down, or up for a mirrored map): they have passed the tiles
    // of the row held.
    Release();
    heldRow_ = row;
  }
  if (tiles_.empty()) {
    // Room first, so that nothing can fail between an acquisition and its record.
    tiles_.resize(static_cast<std::size_t>(across_));
    held_.assign(static_cast<std::size_t>(across_), 0);
    heldColumns_.reserve(static_cast<std::size_t>(across_));
  }
  Tile& slot = tiles_[static_cast<std::size_t>(column)];
  if (held_[static_cast<std::size_t>(column)] != 0)
    return slot;
  const Tile tile = layout_->source->AcquireTile(plane_, column, row);
  const std::int64_t left = std::int64_t{column} * layout_->tileWidth;
  const std::int64_t need =
      (std::min<std::int64_t>(left + layout_->tileWidth, width_) - left) * pixelBytes_;
  const std::int64_t top = std::int64_t{row} * layout_->tileHeight;
  const std::int64_t rows = std::min<std::int64_t>(top + layout_->tileHeight, height_) - top;
  try {
    CheckTile(tile, plane_, column, row, static_cast<int>(rows), need, false);
  } catch (...) {
    layout_->source->ReleaseTile(plane_, column, row);
    throw;
  }
  slot = tile;
  held_[static_cast<std::size_t>(column)] = 1;
  heldColumns_.push_back(column);
  return slot;
}

namespace {

bool AllRows(const Image& image) {
  for (int i = 0; i < image.planeCount(); ++i)
    if (image.plane(i).kind != PlaneLayout::kRows)
      return false;
  return true;
}

// Whether every plane of src is listed tiles of which `plan` reads one column of tiles, and every
// plane of dst a plane of rows (DirectCall::oneTileColumn).
bool ReadsOneTileColumn(const Plan& plan, const Image& src, const Image& dst) {
  for (int i = 0; i < src.planeCount(); ++i) {
    const PlaneLayout& from = src.plane(i);
    if (from.kind != PlaneLayout::kTiles || dst.plane(i).kind != PlaneLayout::kRows ||
        plan.readRight - plan.readLeft > from.tileWidth ||
        plan.readLeft / from.tileWidth != (plan.readRight - 1) / from.tileWidth)
      return false;
  }
  return true;
}

// Whether rows of n pixels of two planes of rows, the same rows in both, are one block of bytes
// in each: pixels packed, and both strides the same row of exactly n pixels.
bool OneBlock(const PlaneLayout& from, const PlaneLayout& to, int bpp, std::int64_t n) {
  return IsPacked(from, bpp) && IsPacked(to, bpp) && from.stride == to.stride &&
         ByteMagnitude(from.stride) ==
             static_cast<std::uint64_t>(n) * static_cast<std::uint64_t>(bpp);
}

// Whether a plain copy of rows between two images of planes of rows, filling a rectangle of w x h
// pixels, can do without the copy routines: a destination that streams past the caches has its
// rows of packed pixels stored by the routine, whose stores bypass them, unless they are one
// block, which memcpy stores as well as that routine.
bool CopiesRowsPlainly(const Image& src, const Image& dst, std::int64_t w, std::int64_t h) {
  const int bpp = src.pixelBytes();
  if (!StreamsDestination(w, h, bpp))
    return true;
  for (int i = 0; i < src.planeCount(); ++i) {
    const PlaneLayout &from = src.plane(i), &to = dst.plane(i);
    if (IsPacked(from, bpp) && IsPacked(to, bpp) && !OneBlock(from, to, bpp, w))
      return false;
  }
  return true;
}

// The count entries from destination coordinate `start` of map m, whose source cells in table
// coordinates lie in [first, last]: an axis that reads one cell (the short side of a thin image)
// takes it everywhere, and a map whose denominator is 1 (the same size, or a reduction by a
// whole factor) steps by a exactly; neither needs FillRoughTable's two divisions.
QZXF_ALWAYS_INLINE void FillAxis(qzxf_long* table, qzxf_long start, std::int64_t count,
                                 const AxisMap& m, std::int64_t first, std::int64_t last) {
  if (first == last) {
    std::fill_n(table, count, static_cast<qzxf_long>(first));
  } else if (m.d == 1) {
    // floor(a / 2) without a division; the entries fit 32 bits (plan.h).
    const std::int64_t half = m.a >= 0 ? m.a / 2 : -((1 - std::int64_t{m.a}) / 2);
    for (std::int64_t i = 0; i < count; ++i)
      table[i] = static_cast<qzxf_long>(std::int64_t{m.a} * (start + i) + half);
  } else {
    FillRoughTable(table, start, static_cast<qzxf_long>(count), m.a, 0, m.d);
  }
}

// Rows of n pixels, each copied by `copier` (same size): out of line, so that the one block of a
// small call pays for no copier on its stack.
QZXF_NOINLINE void CopyRowByRow(const unsigned char* in, std::ptrdiff_t inStride,
                                unsigned char* out, std::ptrdiff_t outStride, std::ptrdiff_t rows,
                                const RowCopier& copier, std::ptrdiff_t n) {
  for (std::ptrdiff_t r = 0; r < rows; ++r)
    copier.Copy(in + r * inStride, out + r * outStride, &kFirstColumn, n, 0);
}

}  // namespace

DirectCall::DirectCall(const Plan& p, const Image& src, const Image& dst)
    : DirectCall(p, src, dst, AllRows(src) && AllRows(dst)) {}

DirectCall::DirectCall(const Plan& p, const Image& src, const Image& dst, bool allRows)
    : plan(p),
      source(src),
      destination(dst),
      pixelBytes(src.pixelBytes()),
      xTable(nullptr),
      yTable(nullptr),
      level(BestCopyLevel()),
      sameSize(p.x.a == 1 && p.x.d == 1),
      streams(StreamsDestination(std::int64_t{p.rect.right} - p.rect.left,
                                 std::int64_t{p.rect.bottom} - p.rect.top, src.pixelBytes())),
      rowsOnly(allRows),
      oneTileColumn(!allRows && ReadsOneTileColumn(p, src, dst)),
      copiesRows(false) {
  const std::int64_t w = std::int64_t{p.rect.right} - p.rect.left;
  const std::int64_t h = std::int64_t{p.rect.bottom} - p.rect.top;
  // Rows of planes of rows, or of one column of tiles, are single runs, and runs of the same size
  // end at the first edge: none needs a run end.
  if (!allRows && !oneTileColumn && !sameSize)
    runEnd.emplace(p.x.a, 0, p.x.d, p.rect);
  copiesRows =
      rowsOnly && sameSize && p.y.a == 1 && p.y.d == 1 && CopiesRowsPlainly(src, dst, w, h);
  if (copiesRows)
    return;
  qzxf_long* tables = inline_;
  if (w + h > kInlineEntries) {
    heap_.reset(new qzxf_long[Count(w + h, sizeof(qzxf_long))]);
    tables = heap_.get();
  }
  FillAxis(tables, p.rect.left, w, p.x, p.readLeft - p.srcOriginX, p.readRight - 1 - p.srcOriginX);
  FillAxis(tables + w, p.rect.top, h, p.y, p.readTop - p.srcOriginY,
           p.readBottom - 1 - p.srcOriginY);
  xTable = tables;
  yTable = tables + w;
}

namespace {

// Bytes [lo, hi) as addresses.
struct Range {
  std::uintptr_t lo, hi;
};

// The bytes of `rows` rows of rowBytes bytes, `stride` apart, from `base`.
Range RowsRange(const void* base, std::ptrdiff_t stride, std::int64_t rows, std::int64_t rowBytes) {
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(base);
  const std::uintptr_t reach =
      static_cast<std::uintptr_t>(ByteMagnitude(stride) * static_cast<std::uint64_t>(rows - 1));
  const std::uintptr_t lo = stride < 0 ? at - reach : at;
  return Range{lo, (stride < 0 ? at : at + reach) + static_cast<std::uintptr_t>(rowBytes)};
}

Range PlaneOfRows(const Image& image, const PlaneLayout& p) {
  const std::int64_t bpp = image.pixelBytes();
  const std::int64_t pitch = PixelPitch(p, image.pixelBytes());
  return RowsRange(p.rows, p.stride, image.height(),
                   (std::int64_t{image.width()} - 1) * pitch + bpp);
}

bool Overlap(const Range& a, const Range& b) {
  return a.lo < b.hi && b.lo < a.hi;
}

// Which pixels of an image a call uses: those that `plan` reads (`reads`, of its source) or
// writes (of its destination).
struct Use {
  const Plan& plan;
  bool reads;
};

// Calls f(tile, rows, rowBytes) for each listed tile of plane i that `use` meets, with the part
// of the tile that lies inside the image, until f returns true; whether one did.
template <typename F>
bool AnyTileUsed(const Image& image, int i, const Use& use, F f) {
  const PlaneLayout& p = image.plane(i);
  const std::int64_t bpp = image.pixelBytes();
  const std::size_t across = static_cast<std::size_t>(image.TilesAcross(i));
  bool found = false;
  ForEachTileBlock(use.plan, p, use.reads,
                   [&](std::int64_t c0, std::int64_t c1, std::int64_t r0, std::int64_t r1) {
                     for (std::int64_t r = r0; r <= r1 && !found; ++r) {
                       const std::int64_t h =
                           std::min<std::int64_t>(p.tileHeight, image.height() - r * p.tileHeight);
                       const Tile* row = p.tiles + static_cast<std::size_t>(r) * across;
                       for (std::int64_t c = c0; c <= c1 && !found; ++c) {
                         const std::int64_t w =
                             std::min<std::int64_t>(p.tileWidth, image.width() - c * p.tileWidth);
                         found = f(row[c], h, w * bpp);
                       }
                     }
                   });
  return found;
}

// Calls f with the bytes that each plane of rows and each listed tile of `image` that `use` meets
// may touch, in the order of the planes and tiles, until f returns true; whether one did. A
// TileSource's tiles are not known before they are asked for.
template <typename F>
bool AnyRange(const Image& image, const Use& use, F f) {
  for (int i = 0; i < image.planeCount(); ++i) {
    const PlaneLayout& p = image.plane(i);
    if (p.kind == PlaneLayout::kRows) {
      if (f(PlaneOfRows(image, p)))
        return true;
    } else if (p.kind == PlaneLayout::kTiles &&
               AnyTileUsed(image, i, use, [&](const Tile& t, std::int64_t h, std::int64_t bytes) {
                 return f(RowsRange(t.pixels, t.stride, h, bytes));
               })) {
      return true;
    }
  }
  return false;
}

// A + B, or the most an address can be where that sum is beyond it.
std::uintptr_t SaturatedSum(std::uintptr_t a, std::uint64_t b) {
  const std::uintptr_t most = std::numeric_limits<std::uintptr_t>::max();
  return b > most - a ? most : a + static_cast<std::uintptr_t>(b);
}

// The bytes that listed tiles may touch: rows tiles' rows of rowBytes bytes from pointers in
// [lo, hi], strides of at most `stride` bytes either way. Every tile's rows lie within (its rows
// - 1) strides either side of its pointer.
Range TilesRange(std::uintptr_t lo, std::uintptr_t hi, std::uint64_t stride, std::uint64_t rows,
                 std::uint64_t rowBytes) {
  const std::uint64_t reach =
      stride == 0 || rows - 1 <= std::numeric_limits<std::uint64_t>::max() / stride
          ? stride * (rows - 1)
          : std::numeric_limits<std::uint64_t>::max();
  return Range{reach >= lo ? 0 : lo - static_cast<std::uintptr_t>(reach),
               SaturatedSum(SaturatedSum(hi, reach), rowBytes)};
}

// Bytes that hold every range AnyRange visits for `image` (empty where it visits none). A grid
// of listed tiles is bounded from its tiles' lowest and highest pointers and largest stride
// alone (found by the checks), so that images far apart (the common case) are told apart
// without a range per tile.
Range Hull(const Image& image, const UsedTiles& used) {
  Range hull{std::numeric_limits<std::uintptr_t>::max(), 0};
  const auto add = [&hull](const Range& r) {
    hull.lo = std::min(hull.lo, r.lo);
    hull.hi = std::max(hull.hi, r.hi);
  };
  for (int i = 0; i < image.planeCount(); ++i) {
    const PlaneLayout& p = image.plane(i);
    const std::uint64_t rows = static_cast<std::uint64_t>(std::min(p.tileHeight, image.height()));
    const std::uint64_t rowBytes =
        static_cast<std::uint64_t>(std::min(p.tileWidth, image.width())) *
        static_cast<std::uint64_t>(image.pixelBytes());
    if (p.kind == PlaneLayout::kRows) {
      add(PlaneOfRows(image, p));
    } else if (p.kind == PlaneLayout::kTiles) {
      // The bounds that the checks found, of every plane of listed tiles (a plan's checks visit
      // every tile that it uses, none of them null).
      add(TilesRange(used.lo, used.hi, used.stride, rows, rowBytes));
    }
  }
  return hull;
}

// The number of ranges that AnyRange visits.
std::int64_t RangeCount(const Image& image, const Use& use) {
  std::int64_t n = 0;
  for (int i = 0; i < image.planeCount(); ++i) {
    const PlaneLayout& p = image.plane(i);
    if (p.kind == PlaneLayout::kRows)
      ++n;
    else if (p.kind == PlaneLayout::kTiles)
      ForEachTileBlock(use.plan, p, use.reads,
                       [&n](std::int64_t c0, std::int64_t c1, std::int64_t r0, std::int64_t r1) {
                         n += (c1 - c0 + 1) * (r1 - r0 + 1);
                       });
  }
  return n;
}

// Up to this many ranges of one image are held in place and every range of the other image is
// tested against them: the common case (an image of a few planes of rows on one side), without
// allocating or sorting.
constexpr std::int64_t kFewRanges = 8;

}  // namespace

bool SharesMemory(const Plan& plan, const Image& a, const Image& b) {
  const Use aUsed{plan, true}, bUsed{plan, false};
  // A plane of rows each, the most common, the quickest.
  if (a.planeCount() == 1 && b.planeCount() == 1 && a.plane(0).kind == PlaneLayout::kRows &&
      b.plane(0).kind == PlaneLayout::kRows)
    return Overlap(PlaneOfRows(a, a.plane(0)), PlaneOfRows(b, b.plane(0)));
  if (AllRows(a) && AllRows(b)) {
    // A few planes of rows each.
    for (int i = 0; i < a.planeCount(); ++i)
      for (int j = 0; j < b.planeCount(); ++j)
        if (Overlap(PlaneOfRows(a, a.plane(i)), PlaneOfRows(b, b.plane(j))))
          return true;
    return false;
  }
  if (!Overlap(Hull(a, plan.sourceTiles), Hull(b, plan.destinationTiles)))
    return false;
  const std::int64_t na = RangeCount(a, aUsed), nb = RangeCount(b, bUsed);
  if (std::min(na, nb) <= kFewRanges) {
    Range few[kFewRanges];
    int count = 0;
    AnyRange(na <= nb ? a : b, na <= nb ? aUsed : bUsed, [&](const Range& r) {
      few[count++] = r;
      return false;
    });
    return AnyRange(na <= nb ? b : a, na <= nb ? bUsed : aUsed, [&](const Range& r) {
      for (int k = 0; k < count; ++k)
        if (Overlap(r, few[k]))
          return true;
      return false;
    });
  }
  // Both lists sorted by their starts: a range that ends before the other list's current one
  // starts meets none of that list's later ones.
  std::vector<Range> x, y;
  AnyRange(a, aUsed, [&](const Range& r) {
    x.push_back(r);
    return false;
  });
  AnyRange(b, bUsed, [&](const Range& r) {
    y.push_back(r);
    return false;
  });
  const auto byStart = [](const Range& p, const Range& q) { return p.lo < q.lo; };
  std::sort(x.begin(), x.end(), byStart);
  std::sort(y.begin(), y.end(), byStart);
  std::size_t i = 0, j = 0;
  while (i < x.size() && j < y.size()) {
    if (x[i].hi <= y[j].lo)
      ++i;
    else if (y[j].hi <= x[i].lo)
      ++j;
    else
      return true;
  }
  return false;
}

Plan PlanOverACopy(const Plan& plan, const Image& source,
                   std::vector<std::vector<unsigned char>>& store, Image& copy) {
  const int bpp = source.pixelBytes();
  const std::int64_t w = plan.readRight - plan.readLeft, h = plan.readBottom - plan.readTop;
  copy = Image(static_cast<int>(w), static_cast<int>(h), bpp);
  for (int i = 0; i < source.planeCount(); ++i) {
    store.emplace_back(Count(w * h, static_cast<std::size_t>(bpp)) * static_cast<std::size_t>(bpp));
    unsigned char* out = store.back().data();
    PlanePieces from(source, i);
    const RowCopier copier = CopierOf(bpp, from.pitch(), bpp, true, false, BestCopyLevel());
    for (std::int64_t y = plan.readTop; y < plan.readBottom; ++y) {
      for (std::int64_t x = plan.readLeft; x < plan.readRight;) {
        const Span s = from.At(x, y);
        const std::int64_t n = std::min(s.right, plan.readRight) - x;
        copier.Copy(
            s.row + static_cast<std::ptrdiff_t>(x - s.left) * from.pitch(),
            out + static_cast<std::ptrdiff_t>(((y - plan.readTop) * w + x - plan.readLeft) * bpp),
            &kFirstColumn, static_cast<std::ptrdiff_t>(n), 0);
        x += n;
      }
    }
    copy.AddPlane(out, static_cast<std::ptrdiff_t>(w * bpp));
  }
  Plan moved = plan;
  moved.sourceTiles = UsedTiles();  // the copy is a plane of rows
  moved.srcOriginX -= plan.readLeft;
  moved.srcOriginY -= plan.readTop;
  moved.readLeft = 0;
  moved.readTop = 0;
  moved.readRight = w;
  moved.readBottom = h;
  return moved;
}

BandStretch::BandStretch(const DirectCall& call)
    : call_(call), planes_(call.source.planeCount()), pieces_(nullptr), copiers_(inlineCopiers_) {
  // Rows copied whole (CopyRows) choose their copier where they need one, and are planes of
  // rows, which need no pieces.
  if (call.copiesRows)
    return;
  if (planes_ > kInlinePieces / 2) {
    moreCopiers_.resize(static_cast<std::size_t>(planes_));
    copiers_ = moreCopiers_.data();
  }
  const int bpp = call.pixelBytes;
  const Plan& plan = call.plan;
  for (int p = 0; p < planes_; ++p) {
    Copiers& c = copiers_[p];
    c.from = &call.source.plane(p);
    c.to = &call.destination.plane(p);
    const std::ptrdiff_t from = PixelPitch(*c.from, bpp);
    // Built in place (RowCopier is trivially destructible): a copier is a few words, which an
    // assignment would copy once more.
    new (&c.run) RowCopier(
        CopierOf(bpp, from, PixelPitch(*c.to, bpp), call.sameSize, call.streams, call.level));
    c.repeatChosen = false;
    c.staged = false;
    c.form.known = false;
    // Rows that skip source rows are a stream the hardware may not foresee: a row of rows asks
    // for the next packed source row's span (when it is at most a page) a row ahead, unless the
    // row takes so few of its pixels (a thumbnail) that the requests would cost more than they
    // save, or it is a plain copy that the hardware follows, or it is shorter than a cache line
    // (a thin image's), which is copied in less time than its request takes.
    const std::ptrdiff_t n =
        static_cast<std::ptrdiff_t>(std::int64_t{plan.rect.right} - plan.rect.left);
    const std::ptrdiff_t span = static_cast<std::ptrdiff_t>(plan.readRight - plan.readLeft) * bpp;
    c.prefetchBytes = from == bpp && !(call.sameSize && !call.streams) && n * bpp * 8 >= span &&
                              n * bpp >= static_cast<std::ptrdiff_t>(kLineBytes)
                          ? span
                          : 0;
  }
  // Rows between planes of rows, or from one column of listed tiles, are addressed from the
  // layouts alone.
  const int count = call.rowsOnly || call.oneTileColumn ? 0 : 2 * planes_;
  if (count <= kInlinePieces) {
    pieces_ = reinterpret_cast<PlanePieces*>(inline_);
    for (int i = 0; i < count; ++i)
      new (pieces_ + i) PlanePieces(i < planes_ ? call.source : call.destination, i % planes_);
  } else {
    heap_.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
      heap_.emplace_back(i < planes_ ? call.source : call.destination, i % planes_);
    pieces_ = heap_.data();
  }
  pieceCount_ = count;
  if (count == 0)
    return;
  const std::size_t planes = static_cast<std::size_t>(planes_);
  if (planes_ <= kInlinePieces / 2) {
    runs_ = reinterpret_cast<RunList*>(inlineRuns_);
    pointerRows_ = reinterpret_cast<PointerRows*>(inlinePointerRows_);
    runsKnown_ = inlineRunsKnown_;
    for (std::size_t p = 0; p < planes; ++p) {
      new (runs_ + p) RunList;
      new (pointerRows_ + p) PointerRows;
    }
  } else {
    moreRuns_.reset(new RunList[planes]);
    morePointerRows_.reset(new PointerRows[planes]);
    moreRunsKnown_.reset(new char[planes]);
    runs_ = moreRuns_.get();
    pointerRows_ = morePointerRows_.get();
    runsKnown_ = moreRunsKnown_.get();
  }
  std::fill_n(runsKnown_, planes, 0);
}

BandStretch::~BandStretch() {
  if (heap_.empty())
    for (int i = 0; i < pieceCount_; ++i)
      pieces_[i].~PlanePieces();
  if (pieceCount_ > 0 && !moreRuns_)
    for (int p = 0; p < planes_; ++p) {
      runs_[p].~RunList();
      pointerRows_[p].~PointerRows();
    }
}

void BandStretch::ChooseRepeatCopier(Copiers& c) {
  const std::ptrdiff_t to = PixelPitch(*c.to, call_.pixelBytes);
  new (&c.repeat) RowCopier(CopierOf(call_.pixelBytes, to, to, true, false, call_.level));
  c.repeatChosen = true;
}

void BandStretch::ReleaseAll() noexcept {
  for (int i = 0; i < pieceCount_; ++i)
    pieces_[i].Release();
  // A TileSource may hand out other pixels when its tiles are asked for again.
  for (int p = 0; pieceCount_ > 0 && p < planes_; ++p)
    pointerRows_[p].row = -1;
  std::fill(runsHeld_.begin(), runsHeld_.end(), -1);
}

void BandStretch::Run(qzxf_long top, qzxf_long bottom) {
  if (call_.copiesRows) {
    // Planes of rows only: nothing is acquired, nothing can fail.
    for (int p = 0; p < planes_; ++p)
      CopyRows(p, top, bottom);
    return;
  }
  if (call_.rowsOnly) {
    // Planes of rows only: nothing is acquired, nothing can fail.
    for (int p = 0; p < planes_; ++p)
      RowsOfRows(p, top, bottom);
    return;
  }
  if (call_.oneTileColumn) {
    // Listed tiles, checked before the call: nothing is acquired, nothing can fail.
    for (int p = 0; p < planes_; ++p)
      RowsOfTileColumn(p, top, bottom);
    return;
  }
  const qzxf_long* ys = call_.yTable;
  const std::int64_t first = std::int64_t{top} - call_.plan.rect.top;
  const std::int64_t last = std::int64_t{bottom} - call_.plan.rect.top;
  try {
    for (int p = 0; p < planes_; ++p) {
      for (std::int64_t r = first; r < last; ++r) {
        if (ByTileRows(p)) {
          // The rows that read the same row of tiles as this one, together.
          const std::int64_t th = call_.source.plane(p).tileHeight;
          const std::int64_t row = (ys[r] + call_.plan.srcOriginY) / th;
          std::int64_t k = r + 1;
          while (k < last && (ys[k] + call_.plan.srcOriginY) / th == row)
            ++k;
          TileRows(p, r, k, first);
          r = k - 1;
          continue;
        }
        const qzxf_long y = static_cast<qzxf_long>(r + call_.plan.rect.top);
        const bool repeats = r > first && ys[r] == ys[r - 1];
        if (repeats && copiers_[p].to->kind == PlaneLayout::kRows) {
          // This row and those after it that read the same source row, together.
          std::int64_t k = r + 1;
          while (k < last && ys[k] == ys[r])
            ++k;
          if (RepeatRowsOfRows(p, y, k - r)) {
            r = k - 1;
            continue;
          }
        }
        Row(p, y, repeats, NextSourceRow(ys, r, last, repeats));
      }
    }
  } catch (...) {
    ReleaseAll();
    throw;
  }
  ReleaseAll();
}

// The first pixel of the rectangle in destination row y of a plane of rows.
QZXF_ALWAYS_INLINE unsigned char* BandStretch::DestinationRow(const Copiers& c, qzxf_long y) const {
  const Plan& plan = call_.plan;
  return static_cast<unsigned char*>(c.to->rows) +
         static_cast<std::ptrdiff_t>(y + plan.dstOriginY) * c.to->stride +
         static_cast<std::ptrdiff_t>(plan.rect.left + plan.dstOriginX) * c.run.dstPitch;
}

// The row above has the same source row and was just written; the source shares no memory with
// the destination (SharesMemory), so it still holds what the source gave it.
QZXF_ALWAYS_INLINE bool BandStretch::CopiedFromAbove(int plane, unsigned char* out,
                                                     std::ptrdiff_t toStride, std::ptrdiff_t n,
                                                     std::ptrdiff_t pitch, bool copiesAbove,
                                                     PixelsAbove movesAbove) {
  if (copiesAbove) {
    RepeatCopier(plane).Copy(out - toStride, out, &kFirstColumn, n, 0);
    return true;
  }
  if (movesAbove != nullptr) {
    movesAbove(out - toStride, out, n, pitch);
    return true;
  }
  return false;
}

// Rows [top, bottom) of a plain copy between two planes of rows (copiesRows): destination pixel
// (x, y) of the rectangle takes the source pixel of the same coordinates.
void BandStretch::CopyRows(int plane, qzxf_long top, qzxf_long bottom) {
  const Plan& plan = call_.plan;
  const PlaneLayout& from = call_.source.plane(plane);
  const PlaneLayout& to = call_.destination.plane(plane);
  const int bpp = call_.pixelBytes;
  const std::ptrdiff_t fromPitch = PixelPitch(from, bpp), toPitch = PixelPitch(to, bpp);
  const std::ptrdiff_t n =
      static_cast<std::ptrdiff_t>(std::int64_t{plan.rect.right} - plan.rect.left);
  const std::ptrdiff_t rows = static_cast<std::ptrdiff_t>(bottom - top);
  const unsigned char* in =
      static_cast<const unsigned char*>(from.rows) +
      static_cast<std::ptrdiff_t>(top + plan.srcOriginY) * from.stride +
      static_cast<std::ptrdiff_t>(plan.rect.left + plan.srcOriginX) * fromPitch;
  unsigned char* out = static_cast<unsigned char*>(to.rows) +
                       static_cast<std::ptrdiff_t>(top + plan.dstOriginY) * to.stride +
                       static_cast<std::ptrdiff_t>(plan.rect.left + plan.dstOriginX) * toPitch;
  if (OneBlock(from, to, bpp, n)) {
    const std::size_t rowBytes = static_cast<std::size_t>(n) * static_cast<std::size_t>(bpp);
    // Bottom-up rows are one block too, from the last row on.
    if (from.stride < 0) {
      in += (rows - 1) * from.stride;
      out += (rows - 1) * to.stride;
    }
    std::memcpy(out, in, rowBytes * static_cast<std::size_t>(rows));
    return;
  }
  // A streaming destination's packed rows are copied above, in one block (CopiesRowsPlainly).
  CopyRowByRow(in, from.stride, out, to.stride, rows,
               CopierOf(bpp, fromPitch, toPitch, true, false, call_.level), n);
}

// Rows [top, bottom) between two planes of rows: each row one run over the whole rectangle.
void BandStretch::RowsOfRows(int plane, qzxf_long top, qzxf_long bottom) {
  const Plan& plan = call_.plan;
  Copiers& c = copiers_[plane];
  const PlaneLayout &from = *c.from, &to = *c.to;
  const std::ptrdiff_t n =
      static_cast<std::ptrdiff_t>(std::int64_t{plan.rect.right} - plan.rect.left);
  unsigned char* const firstOut = DestinationRow(c, top);
  // What every row reads is held here: the copies store through bytes that could alias the
  // records, which would otherwise be read again for each row. The routines count from the
  // leftmost column read, which every entry lies right of.
  const std::ptrdiff_t fromStride = from.stride, toStride = to.stride;
  const unsigned char* const rows = static_cast<unsigned char*>(from.rows);
  const std::ptrdiff_t left = static_cast<std::ptrdiff_t>(plan.readLeft) * c.run.srcPitch;
  const std::int64_t originY = plan.srcOriginY;
  const qzxf_long srcLeft = static_cast<qzxf_long>(plan.readLeft - plan.srcOriginX);
  const qzxf_long* const xs = call_.xTable;
  const std::ptrdiff_t prefetchBytes = c.prefetchBytes;
  const qzxf_long* ys = call_.yTable;
  const std::int64_t first = std::int64_t{top} - plan.rect.top;
  const std::int64_t last = std::int64_t{bottom} - plan.rect.top;
  // A repeated row is a block copy of the row above only where it is long: a short row, which
  // the gather wrote a pixel at a time, is copied a pixel at a time (PixelsAboveOf) or gathered
  // again, since a block copy would read across the stores just made and wait for them.
  const bool copiesAbove = n >= kShortRun;
  const PixelsAbove movesAbove = copiesAbove ? nullptr : PixelsAboveOf(call_.pixelBytes);
  for (std::int64_t r = first; r < last; ++r) {
    unsigned char* out = firstOut + static_cast<std::ptrdiff_t>(r - first) * toStride;
    const qzxf_long sy = ys[r];
    const bool repeats = r > first && sy == ys[r - 1];
    if (repeats &&
        CopiedFromAbove(plane, out, toStride, n, c.run.dstPitch, copiesAbove, movesAbove))
      continue;
    const unsigned char* row = rows + static_cast<std::ptrdiff_t>(sy + originY) * fromStride + left;
    c.run.CopyAgain(row, out, xs, n, srcLeft, c.form);
    if (prefetchBytes != 0 && !repeats) {
      const qzxf_long nextSy = NextSourceRow(ys, r, last, false);
      if (nextSy != sy) {
        const unsigned char* next = row + static_cast<std::ptrdiff_t>(nextSy - sy) * fromStride;
        PrefetchBytes(next, next + prefetchBytes);
      }
    }
  }
}

// Rows [top, bottom) from one column of listed tiles (oneTileColumn): RowsOfRows, each source row
// found in the tile of its row of tiles.
void BandStretch::RowsOfTileColumn(int plane, qzxf_long top, qzxf_long bottom) {
  const Plan& plan = call_.plan;
  Copiers& c = copiers_[plane];
  const PlaneLayout &from = *c.from, &to = *c.to;
  const std::ptrdiff_t n =
      static_cast<std::ptrdiff_t>(std::int64_t{plan.rect.right} - plan.rect.left);
  unsigned char* const firstOut = DestinationRow(c, top);
  // What every row reads is held here: the copies store through bytes that could alias the
  // records, which would otherwise be read again for each row. The routines count from the
  // leftmost column read, which every entry lies right of.
  const std::ptrdiff_t toStride = to.stride;
  const std::int64_t originY = plan.srcOriginY;
  const qzxf_long srcLeft = static_cast<qzxf_long>(plan.readLeft - plan.srcOriginX);
  const qzxf_long* const xs = call_.xTable;
  const std::ptrdiff_t prefetchBytes = c.prefetchBytes;
  const qzxf_long* ys = call_.yTable;
  const std::int64_t first = std::int64_t{top} - plan.rect.top;
  const std::int64_t last = std::int64_t{bottom} - plan.rect.top;
  // The column of tiles read, and the image rows [rowTop, rowBottom) of the row of tiles whose
  // tile `rows` (its first row) and fromStride now describe, found by a step up or down from the
  // last, a division only where the rows jump.
  const std::int64_t tw = from.tileWidth, th = from.tileHeight;
  const std::int64_t c0 = plan.readLeft / tw;
  const Tile* const column = from.tiles + c0;
  const std::size_t across = static_cast<std::size_t>(call_.source.TilesAcross(plane));
  const std::ptrdiff_t left = static_cast<std::ptrdiff_t>(plan.readLeft - c0 * tw) * c.run.srcPitch;
  const std::int64_t height = call_.source.height();
  std::int64_t tileRow = -2, rowTop = 0, rowBottom = 0;
  const unsigned char* rows = nullptr;
  std::ptrdiff_t fromStride = 0;
  // A repeated row is copied from the row above as in RowsOfRows.
  const bool copiesAbove = n >= kShortRun;
  const PixelsAbove movesAbove = copiesAbove ? nullptr : PixelsAboveOf(call_.pixelBytes);
  for (std::int64_t r = first; r < last; ++r) {
    unsigned char* out = firstOut + static_cast<std::ptrdiff_t>(r - first) * toStride;
    const qzxf_long sy = ys[r];
    const bool repeats = r > first && sy == ys[r - 1];
    if (repeats &&
        CopiedFromAbove(plane, out, toStride, n, c.run.dstPitch, copiesAbove, movesAbove))
      continue;
    const std::int64_t iy = sy + originY;
    if (iy < rowTop || iy >= rowBottom) {
      if (iy >= rowBottom && iy < rowBottom + th && tileRow >= 0)
        ++tileRow;
      else if (iy < rowTop && iy >= rowTop - th)
        --tileRow;
      else
        tileRow = iy / th;
      rowTop = tileRow * th;
      rowBottom = std::min<std::int64_t>(rowTop + th, height);
      const Tile& t = column[static_cast<std::size_t>(tileRow) * across];
      rows = static_cast<const unsigned char*>(t.pixels);
      fromStride = t.stride;
    }
    const unsigned char* row = rows + static_cast<std::ptrdiff_t>(iy - rowTop) * fromStride + left;
    c.run.CopyAgain(row, out, xs, n, srcLeft, c.form);
    if (prefetchBytes != 0 && !repeats) {
      const qzxf_long nextSy = NextSourceRow(ys, r, last, false);
      // Only within the tile, whose rows are fromStride apart.
      if (nextSy != sy && nextSy + originY >= rowTop && nextSy + originY < rowBottom) {
        const unsigned char* next = row + static_cast<std::ptrdiff_t>(nextSy - sy) * fromStride;
        PrefetchBytes(next, next + prefetchBytes);
      }
    }
  }
}

bool BandStretch::RepeatRowsOfRows(int plane, qzxf_long y, std::int64_t count) {
  const Plan& plan = call_.plan;
  const Copiers& c = copiers_[plane];
  const std::ptrdiff_t n =
      static_cast<std::ptrdiff_t>(std::int64_t{plan.rect.right} - plan.rect.left);
  const PixelsAbove movesAbove = n >= kShortRun ? nullptr : PixelsAboveOf(call_.pixelBytes);
  if (n < kShortRun && movesAbove == nullptr)
    return false;
  unsigned char* out = DestinationRow(c, y);
  const std::ptrdiff_t stride = c.to->stride;
  for (std::int64_t k = 0; k < count; ++k, out += stride) {
    if (movesAbove != nullptr)
      movesAbove(out - stride, out, n, c.run.dstPitch);
    else
      RepeatCopier(plane).Copy(out - stride, out, &kFirstColumn, n, 0);
  }
  return true;
}

void BandStretch::Row(int plane, qzxf_long y, bool repeatsRowAbove, qzxf_long nextSy) {
  const Plan& plan = call_.plan;
  PlanePieces& to = To(plane);
  const std::ptrdiff_t toPitch = to.pitch();
  const std::int64_t iy = y + plan.dstOriginY;
  const std::int64_t end = plan.rect.right + plan.dstOriginX;

  // A row of TileSource tiles given back is not asked for again: a row below one of them is
  // copied from the source instead.
  if (repeatsRowAbove && to.HoldsBoth(iy - 1, iy)) {
    // The row above has the same source row and was just written: copy it, piece by piece. The
    // source shares no memory with the destination (PlanOverACopy), so it still holds what the
    // source gave it.
    for (std::int64_t ix = plan.rect.left + plan.dstOriginX; ix < end;) {
      const Span d = to.At(ix, iy);
      const Span above = to.At(ix, iy - 1);
      const std::int64_t n = std::min(std::min(d.right, above.right), end) - ix;
      unsigned char* out = d.row + static_cast<std::ptrdiff_t>(ix - d.left) * toPitch;
      const unsigned char* in = above.row + static_cast<std::ptrdiff_t>(ix - above.left) * toPitch;
      RepeatCopier(plane).Copy(in, out, &kFirstColumn, static_cast<std::ptrdiff_t>(n), 0);
      ix += n;
    }
    return;
  }

  PlanePieces& from = From(plane);
  const std::ptrdiff_t fromPitch = from.pitch();
  const qzxf_long sy = call_.yTable[static_cast<std::size_t>(y - plan.rect.top)];
  const std::int64_t isy = sy + plan.srcOriginY;
  const std::int64_t width = call_.source.width();
  RunList& runs = runs_[static_cast<std::size_t>(plane)];
  const bool known = runsKnown_[static_cast<std::size_t>(plane)] != 0;
  if (!known)
    runs.clear();
  // Listed tiles whose runs are known are found from the runs' columns and the row's row of
  // tiles, without a search.
  const PlaneLayout& layout = call_.source.plane(plane);
  const bool listed = layout.kind == PlaneLayout::kTiles;
  const std::int64_t tw = layout.tileWidth, th = layout.tileHeight;
  if (known && Gathers(plane)) {
    const std::int64_t row = isy / th;
    GatherRow(plane, static_cast<int>(row), static_cast<std::ptrdiff_t>(isy - row * th), y);
    return;
  }
  const Tile* tiles = nullptr;
  std::int64_t rowTop = 0, rowBottom = 0;
  if (listed && known) {
    const std::int64_t row = isy / th;
    tiles = layout.tiles + static_cast<std::size_t>(row) *
                               static_cast<std::size_t>(call_.source.TilesAcross(plane));
    rowTop = row * th;
    rowBottom = std::min<std::int64_t>(rowTop + th, call_.source.height());
  }
  if (tiles != nullptr) {
    // Each run as found on the first row, in the tile of its column in this row of tiles: no
    // piece to look up, only the destination's.
    const std::ptrdiff_t inTile = static_cast<std::ptrdiff_t>(isy - rowTop);
    const std::int64_t nextIsy = nextSy + plan.srcOriginY;
    const bool ahead = nextSy != sy && nextIsy >= rowTop && nextIsy < rowBottom;
    const RowCopier& copier = copiers_[plane].run;
    const RunPiece* piece = runs.data();
    for (qzxf_long x = plan.rect.left; x < plan.rect.right; ++piece) {
      const qzxf_long* entries = call_.xTable + (x - plan.rect.left);
      const std::int64_t ix = x + plan.dstOriginX;
      const Tile& t = tiles[piece->column];
      const unsigned char* in =
          static_cast<const unsigned char*>(t.pixels) + inTile * t.stride + piece->inOffset;
      const Span d = to.At(ix, iy);
      const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(piece->n);
      copier.Copy(in, d.row + static_cast<std::ptrdiff_t>(ix - d.left) * toPitch, entries, n,
                  piece->srcLeft);
      if (ahead && piece->narrow)
        PrefetchAhead(in + static_cast<std::ptrdiff_t>(nextIsy - isy) * t.stride, entries, n,
                      piece->srcLeft, fromPitch);
      x = static_cast<qzxf_long>(x + n);
    }
    return;
  }
  std::size_t run = 0;
  for (qzxf_long x = plan.rect.left; x < plan.rect.right; ++run) {
    const qzxf_long* entries = call_.xTable + (x - plan.rect.left);
    const std::int64_t ix = x + plan.dstOriginX;
    const Span s = from.At(entries[0] + plan.srcOriginX, isy);
    const Span d = to.At(ix, iy);
    // The piece in table coordinates, held to the 32 bits that the entries and columns fit.
    const std::int64_t srcLeft = std::max<std::int64_t>(s.left - plan.srcOriginX, -0x7FFFFFFF - 1);
    std::ptrdiff_t n;
    if (known) {
      n = runs[run].n;
    } else {
      const std::int64_t srcRight = std::min<std::int64_t>(s.right - plan.srcOriginX, 0x7FFFFFFF);
      const std::int64_t dstRight =
          std::min<std::int64_t>(d.right - plan.dstOriginX, plan.rect.right);
      if (call_.sameSize) {
        // Consecutive entries: the run ends at the first edge.
        n = static_cast<std::ptrdiff_t>(std::min(srcRight - entries[0], dstRight - x));
      } else {
        const tagRECT sE{static_cast<qzxf_long>(srcLeft), 0, static_cast<qzxf_long>(srcRight), 1};
        const tagRECT dE{x, 0, static_cast<qzxf_long>(dstRight), 1};
        n = call_.runEnd->Length(entries, x, sE, dE);
      }
      runs.push_back(RunPiece{
          static_cast<qzxf_long>(n),
          layout.kind != PlaneLayout::kRows ? static_cast<int>((entries[0] + plan.srcOriginX) / tw)
                                            : 0,
          static_cast<qzxf_long>(srcLeft),
          static_cast<std::ptrdiff_t>(srcLeft + plan.srcOriginX - s.left) * fromPitch,
          s.right - s.left < width, RunForm{}});
    }
    unsigned char* out = d.row + static_cast<std::ptrdiff_t>(ix - d.left) * toPitch;
    // The pixel of coordinate sE.left, where the routines count from.
    const unsigned char* in =
        s.row + static_cast<std::ptrdiff_t>(srcLeft + plan.srcOriginX - s.left) * fromPitch;
    copiers_[plane].run.Copy(in, out, entries, n, static_cast<qzxf_long>(srcLeft));
    // The row below reads the same columns of another row of this piece: from a piece as
    // narrow as a tile that is a stream too short for the hardware to foresee, so ask for it a
    // row ahead.
    const std::int64_t nextIsy = nextSy + plan.srcOriginY;
    if (nextSy != sy && nextIsy >= s.top && nextIsy < s.bottom && s.right - s.left < width)
      PrefetchAhead(in + static_cast<std::ptrdiff_t>(nextIsy - isy) * s.stride, entries, n,
                    static_cast<qzxf_long>(srcLeft), fromPitch);
    x = static_cast<qzxf_long>(x + n);
  }
  runsKnown_[static_cast<std::size_t>(plane)] = 1;
  if (layout.kind != PlaneLayout::kRows)
    ChooseTiledPath(plane);
}

const Tile* BandStretch::RowTiles(int plane, int row) {
  const PlaneLayout& from = *copiers_[plane].from;
  if (from.kind == PlaneLayout::kTiles)
    return from.tiles + static_cast<std::size_t>(row) *
                            static_cast<std::size_t>(call_.source.TilesAcross(plane));
  PlanePieces& pieces = From(plane);
  // Every row of a row of tiles asks for the same tiles: held since the first of them, unless
  // the band has ended (ReleaseAll).
  if (runsHeld_.empty())
    runsHeld_.assign(static_cast<std::size_t>(planes_), -1);
  int& held = runsHeld_[static_cast<std::size_t>(plane)];
  if (held != row) {
    held = -1;
    for (const RunPiece& piece : runs_[static_cast<std::size_t>(plane)])
      pieces.Hold(piece.column, row);
    held = row;
  }
  return pieces.Held();
}

bool BandStretch::ByTileRows(int plane) const {
  const Copiers& c = copiers_[plane];
  return runsKnown_[static_cast<std::size_t>(plane)] != 0 && c.from->kind != PlaneLayout::kRows &&
         c.to->kind == PlaneLayout::kRows && !Gathers(plane);
}

// Run after run, each run's rows in turn: the rows of one listed tile are then read one after
// the other, as the hardware foresees, where a row at a time would read a few lines of every
// tile of the row, lines that lie a tile apart and so contend for the same sets of the caches.
void BandStretch::TileRows(int plane, std::int64_t first, std::int64_t last, std::int64_t band) {
  const Plan& plan = call_.plan;
  const Copiers& c = copiers_[plane];
  const PlaneLayout& from = *c.from;
  const PlaneLayout& to = *c.to;
  const qzxf_long* ys = call_.yTable;
  const std::int64_t th = from.tileHeight;
  const std::int64_t row = (ys[first] + plan.srcOriginY) / th;
  const Tile* tiles = RowTiles(plane, static_cast<int>(row));
  const std::int64_t rowTop = row * th;
  unsigned char* out =
      static_cast<unsigned char*>(to.rows) +
      static_cast<std::ptrdiff_t>(first + plan.rect.top + plan.dstOriginY) * to.stride +
      static_cast<std::ptrdiff_t>(plan.rect.left + plan.dstOriginX) * c.run.dstPitch;
  if (c.staged) {
    StagedRows(plane, first, last, band, tiles, rowTop, out);
    return;
  }
  std::ptrdiff_t x = 0;
  if (call_.sameSize && c.run.dstPitch == call_.pixelBytes) {
    // Packed pixels of the same size: each run's row is one block of bytes.
    for (const RunPiece& piece : runs_[static_cast<std::size_t>(plane)]) {
      const Tile& t = tiles[piece.column];
      const unsigned char* in = static_cast<const unsigned char*>(t.pixels) + piece.inOffset +
                                Column(call_.xTable[x], piece.srcLeft) * call_.pixelBytes;
      const std::size_t bytes =
          static_cast<std::size_t>(piece.n) * static_cast<std::size_t>(call_.pixelBytes);
      unsigned char* o = out + x * c.run.dstPitch;
      for (std::int64_t r = first; r < last; ++r, o += to.stride) {
        const unsigned char* src =
            in + static_cast<std::ptrdiff_t>(ys[r] + plan.srcOriginY - rowTop) * t.stride;
        // A destination that streams past the caches has its whole lines stored around them,
        // which the pieces of its rows, written run by run, would otherwise read in first.
        if (call_.streams)
          CopyStreamedPiece(o, src, bytes, call_.level);
        else
          std::memcpy(o, src, bytes);
      }
      x += static_cast<std::ptrdiff_t>(piece.n);
    }
    if (call_.streams)
      StreamedFence(call_.level);
    return;
  }
  for (RunPiece& piece : runs_[static_cast<std::size_t>(plane)]) {
    const Tile& t = tiles[piece.column];
    const unsigned char* in = static_cast<const unsigned char*>(t.pixels) + piece.inOffset;
    const qzxf_long* entries = call_.xTable + x;
    const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(piece.n);
    unsigned char* o = out + x * c.run.dstPitch;
    for (std::int64_t r = first; r < last; ++r, o += to.stride) {
      if (r > band && ys[r] == ys[r - 1])
        RepeatCopier(plane).Copy(o - to.stride, o, &kFirstColumn, n, 0);
      else
        c.run.CopyAgain(
            in + static_cast<std::ptrdiff_t>(ys[r] + plan.srcOriginY - rowTop) * t.stride, o,
            entries, n, piece.srcLeft, piece.form);
    }
    x += n;
  }
}

// The bytes of staged rows at a time: few enough to stay in the first-level cache until they are
// read; but at least kLeastStagedRows rows, so that each tile's rows are read a few at a time,
// one after the other, even where a row is long. Side by side with the packed plane, from 64 x 64
// tiles: 1920x1080 -> 1280x720, 1 B, 1.51 times with 128 KB at a time, 1.31 with 32 KB;
// 1280x720 -> 1920x1080, 1 B: 1.53, 1.14; 4096x4096 -> 3000x2000, 4 B, rows of 16 KB, as fast
// with 8 or 16 rows at a time as with 128 KB, slower with fewer; 4000x3000 -> 640x480, 1 B, from
// 256 x 256 tiles, 1.67 times with 8 rows of 4000 bytes at a time, 1.52 with 16.
// kLeastStagedRows rows are staged only as far as they fit kStageMostBytes (a second-level
// cache), so that very long rows do not take a large buffer.
constexpr std::int64_t kStageBytes = 32 * 1024;
constexpr std::int64_t kLeastStagedRows = 16;
constexpr std::int64_t kStageMostBytes = 512 * 1024;
// The least source read worth staging: below it the tiles' rows stay in the caches between the
// rows that read them, and the staging copy is only extra work (a 512 x 512 halving from 256 x 256
// tiles, 1 MB, took half again as many instructions staged).
constexpr std::int64_t kStageFrom = 1024 * 1024;

namespace {

// A piece of each of `rows` rows of a tile, `bytes` bytes each from in + at[k] * stride, into
// rows `span` bytes apart from `into`. Pieces of up to 64 bytes (a row of a 64-pixel tile of 1
// byte) are moved in words of 16 bytes, the first and last ones overlapping, without the call of
// memcpy, which costs as much as such a piece's moves; the choice is made once for the rows.
void StagePieces(unsigned char* into, std::ptrdiff_t span, const unsigned char* in,
                 const std::ptrdiff_t* at, std::ptrdiff_t stride, std::size_t rows,
                 std::size_t bytes) {
  if (bytes > 64) {
    for (std::size_t k = 0; k < rows; ++k, into += span)
      std::memcpy(into, in + at[k] * stride, bytes);
  } else if (bytes > 32) {
    for (std::size_t k = 0; k < rows; ++k, into += span) {
      const unsigned char* from = in + at[k] * stride;
      std::memcpy(into, from, 32);
      std::memcpy(into + bytes - 32, from + bytes - 32, 32);
    }
  } else if (bytes >= 16) {
    for (std::size_t k = 0; k < rows; ++k, into += span)
      MoveEnds<16>(into, in + at[k] * stride, bytes);
  } else {
    for (std::size_t k = 0; k < rows; ++k, into += span)
      CopyBlock(into, in + at[k] * stride, bytes);
  }
}

}  // namespace

void BandStretch::StagedRows(int plane, std::int64_t first, std::int64_t last, std::int64_t band,
                             const Tile* tiles, std::int64_t rowTop, unsigned char* out) {
  const Plan& plan = call_.plan;
  Copiers& c = copiers_[plane];
  const PlaneLayout& to = *c.to;
  const qzxf_long* ys = call_.yTable;
  const int bpp = call_.pixelBytes;
  const std::ptrdiff_t span = static_cast<std::ptrdiff_t>((plan.readRight - plan.readLeft) * bpp);
  const std::int64_t most = std::max<std::int64_t>(
      {std::int64_t{1}, kStageBytes / span, std::min(kLeastStagedRows, kStageMostBytes / span)});
  const std::size_t rows = static_cast<std::size_t>(std::min(most, last - first));
  if (stage_.size() < rows * static_cast<std::size_t>(span))
    stage_.resize(rows * static_cast<std::size_t>(span));
  if (stageRows_.size() < rows)
    stageRows_.resize(rows);
  const std::ptrdiff_t n =
      static_cast<std::ptrdiff_t>(std::int64_t{plan.rect.right} - plan.rect.left);
  for (std::int64_t top = first; top < last;) {
    // The distinct source rows from `top` on, at most `most` of them, as rows of their tile;
    // rows that repeat the one above are copies of it in the destination.
    std::int64_t end = top;
    std::size_t staged = 0;
    while (end < last) {
      if (!(end > band && ys[end] == ys[end - 1])) {
        if (staged == rows)
          break;
        stageRows_[staged++] = static_cast<std::ptrdiff_t>(ys[end] + plan.srcOriginY - rowTop);
      }
      ++end;
    }
    // Each run's columns, from the first that it reads to the last.
    std::ptrdiff_t x = 0;
    for (const RunPiece& piece : runs_[static_cast<std::size_t>(plane)]) {
      const Tile& t = tiles[piece.column];
      const qzxf_long a = call_.xTable[x], z = call_.xTable[x + piece.n - 1];
      const qzxf_long lo = std::min(a, z), hi = std::max(a, z);
      const unsigned char* in = static_cast<const unsigned char*>(t.pixels) + piece.inOffset +
                                Column(lo, piece.srcLeft) * bpp;
      unsigned char* into =
          stage_.data() + static_cast<std::ptrdiff_t>(lo + plan.srcOriginX - plan.readLeft) * bpp;
      const std::size_t bytes =
          static_cast<std::size_t>(hi - lo + 1) * static_cast<std::size_t>(bpp);
      StagePieces(into, span, in, stageRows_.data(), t.stride, staged, bytes);
      x += static_cast<std::ptrdiff_t>(piece.n);
    }
    const unsigned char* row = stage_.data();
    for (std::int64_t r = top; r < end; ++r) {
      unsigned char* o = out + static_cast<std::ptrdiff_t>(r - first) * to.stride;
      if (r > band && ys[r] == ys[r - 1]) {
        RepeatCopier(plane).Copy(o - to.stride, o, &kFirstColumn, n, 0);
        continue;
      }
      c.run.CopyAgain(row, o, call_.xTable, n,
                      static_cast<qzxf_long>(plan.readLeft - plan.srcOriginX), c.form);
      row += span;
    }
    top = end;
  }
}

// Runs of more pixels than this on average are not staged.
constexpr std::size_t kLongPiece = 200;
// Runs of fewer pixels than this on average are staged whatever the size of the read: their
// copier's setup in every row costs more than staging their tiles' rows (a 512 x 512 halving
// from 256 x 256 tiles, runs of 128 pixels, takes more instructions staged).
constexpr std::size_t kShortStagedPiece = 64;

// Runs of fewer pixels than this on average are gathered through pointers rather than each
// copied by a call of the copier: the copier moves a run shorter than kShortRun pixel by pixel
// through the table, after its call, which costs more than a pointer's load a pixel (a
// thumbnail from tiles of 256, some 12 pixels from each tile of a row).
constexpr std::size_t kShortPiece = static_cast<std::size_t>(kShortRun);

void BandStretch::ChooseTiledPath(int plane) {
  const RunList& runs = runs_[static_cast<std::size_t>(plane)];
  const Plan& plan = call_.plan;
  Copiers& c = copiers_[plane];
  const std::size_t n = static_cast<std::size_t>(std::int64_t{plan.rect.right} - plan.rect.left);
  if (c.to->kind != PlaneLayout::kRows)
    return;
  if (n >= kShortPiece * runs.size()) {
    // Staged where the row takes at least a quarter of the columns it reads, or runs long
    // enough for the copier's setup (kShortRun) and a pixel from every 32 bytes it spans:
    // copying those bytes costs less than a run's setup in each tile. Not where runs average
    // more than kLongPiece pixels, beside which a run's setup is small, nor below kStageFrom
    // unless the row is an enlargement (it reads fewer columns than it writes, and each source
    // row staged serves more than one row: 1280x720 -> 1920x1080, 1 B, from 64x64 tiles, 6.10M
    // instructions run by run, 3.92M staged) or its runs average fewer than kShortStagedPiece
    // pixels (1000x1000 -> 700x700, 1 B, from 64x64 tiles: 3.51M run by run, 1.77M staged).
    const std::int64_t readWidth = plan.readRight - plan.readLeft;
    c.staged =
        !call_.sameSize && runs.size() > 1 && n <= kLongPiece * runs.size() &&
        ((plan.readBottom - plan.readTop) * readWidth * call_.pixelBytes > kStageFrom ||
         n < kShortStagedPiece * runs.size() ||
         (readWidth < static_cast<std::int64_t>(n) &&
          plan.readBottom - plan.readTop < std::int64_t{plan.rect.bottom} - plan.rect.top)) &&
        (static_cast<std::int64_t>(n) * 4 >= plan.readRight - plan.readLeft ||
         (n >= static_cast<std::size_t>(kShortRun) * runs.size() &&
          static_cast<std::int64_t>(n) * 32 >=
              (plan.readRight - plan.readLeft) * call_.pixelBytes));
    return;
  }
  PointerRows& g = pointerRows_[static_cast<std::size_t>(plane)];
  g.offsets.resize(n);
  g.pointers.resize(n);
  const std::ptrdiff_t pitch = From(plane).pitch();
  std::size_t i = 0;
  for (const RunPiece& piece : runs)
    for (const std::size_t end = i + static_cast<std::size_t>(piece.n); i < end; ++i)
      g.offsets[i] = piece.inOffset + Column(call_.xTable[i], piece.srcLeft) * pitch;
}

void BandStretch::GatherRow(int plane, int row, std::ptrdiff_t inTile, qzxf_long y) {
  const Plan& plan = call_.plan;
  const Copiers& c = copiers_[plane];
  PointerRows& g = pointerRows_[static_cast<std::size_t>(plane)];
  const RunList& runs = runs_[static_cast<std::size_t>(plane)];
  const Tile* tiles = RowTiles(plane, row);
  const std::ptrdiff_t* offsets = g.offsets.data();
  const unsigned char** from = g.pointers.data();
  if (row != g.row) {
    // A new row of tiles: each column's pixel in the first row of its tile, and the parts of
    // one stride.
    // The part being made is kept in locals: the stores of the pointers could alias the list's
    // own fields, which would be loaded again for every column.
    g.parts.clear();
    std::ptrdiff_t i = 0;
    PointerRows::Part part{0, runs.empty() ? 0 : tiles[runs.begin()->column].stride};
    for (const RunPiece& piece : runs) {
      const Tile& t = tiles[piece.column];
      if (t.stride != part.stride) {
        part.end = i;
        g.parts.push_back(part);
        part = PointerRows::Part{i, t.stride};
      }
      const unsigned char* first = static_cast<const unsigned char*>(t.pixels);
      for (const std::ptrdiff_t end = i + static_cast<std::ptrdiff_t>(piece.n); i < end; ++i)
        from[i] = first + offsets[i];
    }
    part.end = i;
    if (i > 0)
      g.parts.push_back(part);
    g.row = row;
  }
  const PlaneLayout& to = *c.to;
  unsigned char* out =
      static_cast<unsigned char*>(to.rows) +
      static_cast<std::ptrdiff_t>(y + plan.dstOriginY) * to.stride +
      static_cast<std::ptrdiff_t>(plan.rect.left + plan.dstOriginX) * c.run.dstPitch;
  std::ptrdiff_t i = 0;
  for (const PointerRows::Part& part : g.parts) {
    c.run.Gather(from + i, inTile * part.stride, out + i * c.run.dstPitch, part.end - i);
    i = part.end;
  }
}

}  // namespace qzxf::detail
