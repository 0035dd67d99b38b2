// Internal: the plan of one call of the one-call stretch, shared by the C++, C and Python faces.
// It checks the arguments once, building a message only when a check fails, and works out what
// the run needs: the exact per-axis maps counted from the rectangles' corners, the destination
// coordinates to fill, where those coordinates lie in both images, and the source pixels read.
#ifndef QZXF_SRC_IMAGE_PLAN_H_
#define QZXF_SRC_IMAGE_PLAN_H_

#include <cstdint>
#include <functional>
#include <string>

#include "qzxform/image.h"
#include "stretch/rough_table.h"

namespace qzxf::detail {

// What kind of argument failed a check; each face maps it to its own error.
enum class Problem {
  kNone,
  kInvalid,           // an argument that cannot work
  kDifferentFormats,  // the two images differ in pixel bytes or plane counts
};

// The arguments' names as the caller spells them, for the messages.
struct ArgumentNames {
  const char* source;           // the source image
  const char* destination;      // the destination image
  const char* sourceRect;       // the source rectangle
  const char* destinationRect;  // the destination rectangle (a plain stretch)
  const char* window;           // the window (a window of a whole stretch)
  const char* wholeSize;        // the whole destination's size
  const char* threads;          // the thread count
};
extern const ArgumentNames kCppNames;

// What a call asks for. A plain stretch fills destinationRect; a window fills `window` of the
// whole stretch of sourceRect onto wholeWidth x wholeHeight, the window's corner at the
// destination's pixel (0, 0).
struct Request {
  const Image* source = nullptr;
  const Image* destination = nullptr;
  tagRECT sourceRect{0, 0, 0, 0};
  tagRECT destinationRect{0, 0, 0, 0};
  bool isWindow = false;
  int wholeWidth = 0;
  int wholeHeight = 0;
  tagRECT window{0, 0, 0, 0};
  bool mirrorX = false;
  bool mirrorY = false;
  int threads = 1;
};

// One axis's map: destination coordinate v takes source coordinate
// floor((a * v + floor(a / 2)) / d), exact since both are counted from a corner of their
// rectangle (the source's far edge on a mirrored axis, where a < 0).
struct AxisMap {
  qzxf_long a = 1;
  qzxf_long d = 1;
};

// The bounds of the listed tiles of an image that a plan uses, found while they are checked
// (ListedTilesAreUsable), so that the overlap test bounds them without visiting them again: the
// lowest and highest tile pointers and the largest stride magnitude, of every plane of listed
// tiles (hi is 0 in an image without them).
struct UsedTiles {
  std::uintptr_t lo = 0, hi = 0;
  std::uint64_t stride = 0;
};

struct Plan {
  AxisMap x, y;
  // The destination coordinates to fill; destination image pixel = coordinate + dstOrigin.
  tagRECT rect{0, 0, 0, 0};
  std::int64_t dstOriginX = 0, dstOriginY = 0;
  // Source image pixel = source coordinate + srcOrigin.
  std::int64_t srcOriginX = 0, srcOriginY = 0;
  // The source pixels that the call reads, [left, right) x [top, bottom), in image pixels.
  std::int64_t readLeft = 0, readTop = 0, readRight = 0, readBottom = 0;
  int threads = 1;  // as asked (0: all there are); the run clamps it to what the work feeds
  // Of the listed tiles of the source and the destination, where they have such planes.
  UsedTiles sourceTiles, destinationTiles;
};

// Calls f(g0, g1) for each run [g0, g1] of the grid indices of tiles of `size` pixels, in
// increasing order, that hold a source pixel read along one axis: the pixels origin +
// ExactEntry(m.a, 0, m.d, v) for v in [v0, v1), which lie in [first, end). A reduction over small
// tiles reads a few of them: it then visits only those, one destination cell at a time, where
// steps of more than a tile may skip some; steps of at most a tile skip none.
template <typename F>
void ForEachTileRun(const AxisMap& m, std::int64_t v0, std::int64_t v1, std::int64_t origin,
                    std::int64_t first, std::int64_t end, std::int64_t size, F f) {
  const std::int64_t step = m.a < 0 ? -std::int64_t{m.a} : m.a;
  if (step <= std::int64_t{m.d} * size) {
    f(first / size, (end - 1) / size);
    return;
  }
  std::int64_t lo = -1, hi = -1;
  for (std::int64_t k = v0; k < v1; ++k) {
    // Increasing pixels: a mirrored axis is walked from its far end.
    const std::int64_t v = m.a < 0 ? v1 - 1 - (k - v0) : k;
    const std::int64_t g = (origin + ExactEntry(m.a, 0, m.d, static_cast<qzxf_long>(v))) / size;
    if (g <= hi + 1 && lo >= 0) {
      hi = g > hi ? g : hi;
      continue;
    }
    if (lo >= 0)
      f(lo, hi);
    lo = hi = g;
  }
  f(lo, hi);
}

// Calls f(c0, c1, r0, r1) for blocks of grid columns [c0, c1] and rows [r0, r1] of the tiles of
// `p` (tiles of a grid) that together hold every pixel that the plan reads (`reads`, of the
// source) or writes (of the destination), and no tile that it leaves alone.
template <typename F>
void ForEachTileBlock(const Plan& plan, const PlaneLayout& p, bool reads, F f) {
  if (!reads) {
    f((plan.rect.left + plan.dstOriginX) / p.tileWidth,
      (plan.rect.right + plan.dstOriginX - 1) / p.tileWidth,
      (plan.rect.top + plan.dstOriginY) / p.tileHeight,
      (plan.rect.bottom + plan.dstOriginY - 1) / p.tileHeight);
    return;
  }
  const auto columns = [&](const auto& g) {
    ForEachTileRun(plan.x, plan.rect.left, plan.rect.right, plan.srcOriginX, plan.readLeft,
                   plan.readRight, p.tileWidth, g);
  };
  // The runs of columns are walked once and kept for every run of rows, up to a few of them (a
  // longer list, of a reduction over tiles narrower than its step, is walked again for each).
  constexpr int kKept = 64;
  std::int64_t kept[kKept][2];
  int count = 0;
  bool all = true;
  columns([&](std::int64_t c0, std::int64_t c1) {
    if (count == kKept) {
      all = false;
      return;
    }
    kept[count][0] = c0;
    kept[count++][1] = c1;
  });
  ForEachTileRun(plan.y, plan.rect.top, plan.rect.bottom, plan.srcOriginY, plan.readTop,
                 plan.readBottom, p.tileHeight, [&](std::int64_t r0, std::int64_t r1) {
                   if (!all) {
                     columns([&](std::int64_t c0, std::int64_t c1) { f(c0, c1, r0, r1); });
                     return;
                   }
                   for (int k = 0; k < count; ++k)
                     f(kept[k][0], kept[k][1], r0, r1);
                 });
}

struct PlanFailure {
  Problem problem = Problem::kNone;
  const char* argument = nullptr;  // the failing argument's name, from ArgumentNames
  std::string message;
};

// Fills `plan` and returns true, or fills `failure` and returns false. Nothing is allocated
// unless a check fails.
bool MakePlan(const Request& request, const ArgumentNames& names, Plan& plan, PlanFailure& failure);

// The source rectangle, in sourceRect's coordinates, that `window` of the whole stretch of
// sourceRect onto wholeWidth x wholeHeight reads (the bounds of every pixel MakePlan's window
// reads), after the checks of these arguments that need no image: true and `reads`, or false
// and `failure`.
bool FindWindowSource(const tagRECT& sourceRect, int wholeWidth, int wholeHeight,
                      const tagRECT& window, bool mirrorX, bool mirrorY, const ArgumentNames& names,
                      tagRECT& reads, PlanFailure& failure);

// Image::Check without the exception: true when `image` can be used, else the message (starting
// with `name`) in *message. Without everyTile the entries of listed tiles are left to
// TilesAreUsable.
bool ImageIsUsable(const Image& image, const char* name, std::string* message,
                   bool everyTile = true);
// The checks of ImageIsUsable of the listed tiles of `image` (which passed it without everyTile)
// that `plan` reads (`reads`, of its source) or writes (of its destination): a call looks only at
// the tiles that it uses, and notes their bounds in *used when they pass. Inline, so that a call
// with no listed tiles (most) pays a test a plane.
bool ListedTilesAreUsable(const Image& image, const Plan& plan, bool reads, const char* name,
                          std::string* message, UsedTiles* used);
inline bool TilesAreUsable(const Image& image, const Plan& plan, bool reads, const char* name,
                           std::string* message, UsedTiles* used) {
  for (int i = 0; i < image.planeCount(); ++i) {
    if (image.plane(i).kind == PlaneLayout::kTiles)
      return ListedTilesAreUsable(image, plan, reads, name, message, used);
  }
  return true;
}

// Throws TileError unless `tile`, the tile at (column, row) of `plane` that a TileSource
// answered, can be used: pixels not null, its rows of rowBytes bytes `stride` apart not
// overlapping, the end of its last row within a std::ptrdiff_t of the pointer, and not
// `changed` (other pixels or another stride than an acquisition of it that is still held).
void CheckTile(const Tile& tile, int plane, int column, int row, int rows, std::int64_t rowBytes,
               bool changed);

// The bytes from the start of a row of plane p to the end of its last pixel.
std::int64_t PlaneRowBytes(const PlaneLayout& p, int width, int pixelBytes);

// Runs a checked plan: the bands of rows on one or more threads (on `workers` when it is not
// null, else on threads of the call's own), progress between them. Throws std::bad_alloc,
// Cancelled and what a TileSource throws, after every thread has stopped.
void RunPlan(const Plan& plan, const Image& source, const Image& destination,
             const std::function<bool(double)>& progress, Workers* workers);

}  // namespace qzxf::detail

#endif  // QZXF_SRC_IMAGE_PLAN_H_
