// Internal: the plan of one call of the one-call stretch (plan.h): the checks of its arguments
// and the maps, origins and source pixels read that follow from them.
#include "image/plan.h"

#include <cstdint>
#include <string>
#include <utility>

#include "int_helpers.h"
#include "platform_internal.h"
#include "rational/rational_detail.h"

namespace qzxf::detail {

// The entries are matched by position to the fields of ArgumentNames, so their order must follow
// that struct. MakePlan takes the table as a parameter and builds its messages from it, so the
// wording of a refusal depends on the table passed in.
const ArgumentNames kCppNames = {"source",          "destination", "sourceRect",
                                 "destinationRect", "window",      "wholeWidth x wholeHeight",
                                 "threads"};

namespace {

std::string RectText(const tagRECT& r) {
  return "(" + Text(r.left) + ", " + Text(r.top) + ", " + Text(r.right) + ", " + Text(r.bottom) +
         ")";
}

// An inverted rectangle counts as empty too, so one that passes has a width and height of at least
// 1. The divisions in SourceCells and MapOf rely on that.
bool IsEmpty(const tagRECT& r) {
  return r.left >= r.right || r.top >= r.bottom;
}

// The message is taken by value because MakePlan passes failure.message itself after ImageIsUsable
// has written to it: the text moves out into the parameter before it is assigned back.
bool Refuse(PlanFailure& failure, Problem problem, const char* argument, std::string message) {
  failure.problem = problem;
  failure.argument = argument;
  failure.message = std::move(message);
  return false;
}

// a / b for 0 <= a < 2^63 and 1 <= b < 2^32: in 32 bits where a fits them (every image below
// 4 gigapixels a side), which processors divide several times faster than 64.
std::int64_t Quotient(std::int64_t a, std::int64_t b) {
  if (static_cast<std::uint64_t>(a) <= 0xFFFFFFFF)
    return static_cast<std::uint32_t>(a) / static_cast<std::uint32_t>(b);
  return a / b;
}

// The first and last source cell (inclusive) that destination cells [d0, d1) of n take from s
// cells from `start`: cell v takes start + floor((2v + 1) s / 2n), or, mirrored,
// start + s - ceil((2v + 1) s / 2n). With v, n < 2^31 and s < 2^31, (2v + 1) s < 2^63.
std::pair<std::int64_t, std::int64_t> SourceCells(std::int64_t start, std::int64_t s,
                                                  std::int64_t n, std::int64_t d0, std::int64_t d1,
                                                  bool mirrored) {
  // One source cell (a thin image's short axis): every destination cell takes it, no division.
  if (s == 1)
    return {start, start};
  const std::int64_t lo = (2 * d0 + 1) * s, hi = (2 * (d1 - 1) + 1) * s;
  if (!mirrored)
    return {start + Quotient(lo, 2 * n), start + Quotient(hi, 2 * n)};
  return {start + s - Quotient(hi + 2 * n - 1, 2 * n), start + s - Quotient(lo + 2 * n - 1, 2 * n)};
}

// sourceRect not empty, inside `plainSource` when that is set (a plain stretch), and at most
// 2^31 - 1 wide and tall. In 64 bits: a window's source rectangle may reach far outside a
// source that holds only the part of it that the window reads.
// The message of a source rectangle that fails one of SourceRectIsUsable's tests, out of the way
// of every call's path.
QZXF_NOINLINE bool RefuseSourceRect(const tagRECT& sr, const Image* plainSource, bool empty,
                                    bool outside, const ArgumentNames& names,
                                    PlanFailure& failure) {
  if (empty)
    return Refuse(failure, Problem::kInvalid, names.sourceRect,
                  std::string(names.sourceRect) + " " + RectText(sr) + " is empty");
  if (outside)
    return Refuse(failure, Problem::kInvalid, names.sourceRect,
                  std::string(names.sourceRect) + " " + RectText(sr) + " is not inside the " +
                      Text(plainSource->width()) + "x" + Text(plainSource->height()) + " " +
                      names.source);
  return Refuse(
      failure, Problem::kInvalid, names.sourceRect,
      std::string(names.sourceRect) + " " + RectText(sr) + " is wider or taller than 2^31 - 1");
}

bool SourceRectIsUsable(const tagRECT& sr, const Image* plainSource, const ArgumentNames& names,
                        PlanFailure& failure) {
  const bool empty = IsEmpty(sr);
  const bool outside =
      plainSource != nullptr && (sr.left < 0 || sr.top < 0 || sr.right > plainSource->width() ||
                                 sr.bottom > plainSource->height());
  const bool huge = std::int64_t{sr.right} - sr.left > 0x7FFFFFFF ||
                    std::int64_t{sr.bottom} - sr.top > 0x7FFFFFFF;
  return (!empty && !outside && !huge) ||
         RefuseSourceRect(sr, plainSource, empty, outside, names, failure);
}

// A window: a whole of at least 1x1 and a rectangle inside it that is not empty.
bool WindowIsUsable(std::int64_t wholeW, std::int64_t wholeH, const tagRECT& rect,
                    const ArgumentNames& names, PlanFailure& failure) {
  if (wholeW < 1 || wholeH < 1)
    return Refuse(failure, Problem::kInvalid, names.wholeSize,
                  std::string(names.wholeSize) + " " + Text(wholeW) + "x" + Text(wholeH) +
                      " is empty: width and height must be at least 1");
  if (IsEmpty(rect))
    return Refuse(failure, Problem::kInvalid, names.window,
                  std::string(names.window) + " " + RectText(rect) + " is empty");
  if (rect.left < 0 || rect.top < 0 || rect.right > wholeW || rect.bottom > wholeH)
    return Refuse(failure, Problem::kInvalid, names.window,
                  std::string(names.window) + " " + RectText(rect) + " is not inside the " +
                      Text(wholeW) + "x" + Text(wholeH) + " whole");
  return true;
}

// The source columns and rows, each (first, last) inclusive, that cells `rect` of a whole of
// wholeW x wholeH read from sr.
struct Cells {
  std::pair<std::int64_t, std::int64_t> cols, rows;
};
QZXF_ALWAYS_INLINE Cells CellsRead(const tagRECT& sr, std::int64_t wholeW, std::int64_t wholeH,
                                   const tagRECT& rect, bool mirrorX, bool mirrorY) {
  return {SourceCells(sr.left, std::int64_t{sr.right} - sr.left, wholeW, rect.left, rect.right,
                      mirrorX),
          SourceCells(sr.top, std::int64_t{sr.bottom} - sr.top, wholeH, rect.top, rect.bottom,
                      mirrorY)};
}

// s and n lie in [1, 2^31 - 1]. An axis of the same size, and sizes with no common factor, the
// most common, divide nothing; nor does an axis of one cell on either side, which has none.
AxisMap MapOf(std::int64_t s, std::int64_t n, bool mirrored) {
  qzxf_ulong a = static_cast<qzxf_ulong>(s), d = static_cast<qzxf_ulong>(n);
  if (a == d) {
    a = d = 1;
  } else if (a != 1 && d != 1) {
    const qzxf_ulong g = Gcd(a, d);
    if (g != 1) {
      a /= g;
      d /= g;
    }
  }
  AxisMap m;
  m.a = static_cast<qzxf_long>(a) * (mirrored ? -1 : 1);
  m.d = static_cast<qzxf_long>(d);
  return m;
}

}  // namespace

bool MakePlan(const Request& q, const ArgumentNames& names, Plan& plan, PlanFailure& failure) {
  const Image& src = *q.source;
  const Image& dst = *q.destination;
  // The entries of listed tiles are checked once the pixels read and written are known.
  if (!ImageIsUsable(src, names.source, &failure.message, false))
    return Refuse(failure, Problem::kInvalid, names.source, std::move(failure.message));
  if (!ImageIsUsable(dst, names.destination, &failure.message, false))
    return Refuse(failure, Problem::kInvalid, names.destination, std::move(failure.message));
  if (src.pixelBytes() != dst.pixelBytes())
    return Refuse(failure, Problem::kDifferentFormats, names.destination,
                  std::string(names.source) + " pixels of " + Text(src.pixelBytes()) +
                      " bytes differ from " + names.destination + " pixels of " +
                      Text(dst.pixelBytes()) + " bytes");
  if (src.planeCount() != dst.planeCount())
    return Refuse(failure, Problem::kDifferentFormats, names.destination,
                  std::string(names.source) + " has " + Text(src.planeCount()) + " planes, " +
                      names.destination + " " + Text(dst.planeCount()));
  const tagRECT& sr = q.sourceRect;
  if (!SourceRectIsUsable(sr, q.isWindow ? nullptr : &src, names, failure))
    return false;
  const std::int64_t sw = std::int64_t{sr.right} - sr.left;
  const std::int64_t sh = std::int64_t{sr.bottom} - sr.top;

  std::int64_t wholeW, wholeH;
  tagRECT rect;
  if (q.isWindow) {
    wholeW = q.wholeWidth;
    wholeH = q.wholeHeight;
    rect = q.window;
    if (!WindowIsUsable(wholeW, wholeH, rect, names, failure))
      return false;
    const std::int64_t ww = rect.right - rect.left, wh = rect.bottom - rect.top;
    if (ww > dst.width() || wh > dst.height())
      return Refuse(failure, Problem::kInvalid, names.window,
                    std::string(names.window) + " " + RectText(rect) + " of " + Text(ww) + "x" +
                        Text(wh) + " does not fit the " + Text(dst.width()) + "x" +
                        Text(dst.height()) + " " + names.destination);
    plan.dstOriginX = -std::int64_t{rect.left};
    plan.dstOriginY = -std::int64_t{rect.top};
  } else {
    const tagRECT& dr = q.destinationRect;
    if (IsEmpty(dr))
      return Refuse(failure, Problem::kInvalid, names.destinationRect,
                    std::string(names.destinationRect) + " " + RectText(dr) + " is empty");
    if (dr.left < 0 || dr.top < 0 || dr.right > dst.width() || dr.bottom > dst.height())
      return Refuse(failure, Problem::kInvalid, names.destinationRect,
                    std::string(names.destinationRect) + " " + RectText(dr) +
                        " is not inside the " + Text(dst.width()) + "x" + Text(dst.height()) + " " +
                        names.destination);
    wholeW = dr.right - dr.left;
    wholeH = dr.bottom - dr.top;
    rect = tagRECT{0, 0, dr.right - dr.left, dr.bottom - dr.top};
    plan.dstOriginX = dr.left;
    plan.dstOriginY = dr.top;
  }
  const Cells cells = CellsRead(sr, wholeW, wholeH, rect, q.mirrorX, q.mirrorY);
  const auto& cols = cells.cols;
  const auto& rows = cells.rows;
  if (cols.first < 0 || rows.first < 0 || cols.second >= src.width() || rows.second >= src.height())
    return Refuse(failure, Problem::kInvalid, names.sourceRect,
                  std::string(names.sourceRect) + " " + RectText(sr) + ": " + names.window + " " +
                      RectText(rect) + " reads " + names.source + " columns [" + Text(cols.first) +
                      ", " + Text(cols.second + 1) + ") and rows [" + Text(rows.first) + ", " +
                      Text(rows.second + 1) + "), not all inside the " + Text(src.width()) + "x" +
                      Text(src.height()) + " " + names.source);
  if (q.threads < 0)
    return Refuse(failure, Problem::kInvalid, names.threads,
                  std::string(names.threads) + " " + Text(q.threads) +
                      " must be 0 (the hardware's count) or more");

  // Both axes count from a corner of their rectangle (the source's far edge on a mirrored axis),
  // so each map has no offset and its terms fit 32 bits for every size and place.
  plan.x = MapOf(sw, wholeW, q.mirrorX);
  plan.y = MapOf(sh, wholeH, q.mirrorY);
  plan.rect = rect;
  plan.srcOriginX = q.mirrorX ? sr.right : sr.left;
  plan.srcOriginY = q.mirrorY ? sr.bottom : sr.top;
  plan.readLeft = cols.first;
  plan.readRight = cols.second + 1;
  plan.readTop = rows.first;
  plan.readBottom = rows.second + 1;
  plan.threads = q.threads;
  // Only the tiles that the call reads or writes are looked at: a large tiled image costs a
  // small call nothing for the tiles that it leaves alone.
  if (!TilesAreUsable(src, plan, true, names.source, &failure.message, &plan.sourceTiles))
    return Refuse(failure, Problem::kInvalid, names.source, std::move(failure.message));
  if (!TilesAreUsable(dst, plan, false, names.destination, &failure.message,
                      &plan.destinationTiles))
    return Refuse(failure, Problem::kInvalid, names.destination, std::move(failure.message));
  return true;
}

bool FindWindowSource(const tagRECT& sourceRect, int wholeWidth, int wholeHeight,
                      const tagRECT& window, bool mirrorX, bool mirrorY, const ArgumentNames& names,
                      tagRECT& reads, PlanFailure& failure) {
  if (!SourceRectIsUsable(sourceRect, nullptr, names, failure) ||
      !WindowIsUsable(wholeWidth, wholeHeight, window, names, failure))
    return false;
  // Inside sourceRect, so each edge fits 32 bits.
  const Cells c = CellsRead(sourceRect, wholeWidth, wholeHeight, window, mirrorX, mirrorY);
  reads =
      tagRECT{static_cast<qzxf_long>(c.cols.first), static_cast<qzxf_long>(c.rows.first),
              static_cast<qzxf_long>(c.cols.second + 1), static_cast<qzxf_long>(c.rows.second + 1)};
  return true;
}

}  // namespace qzxf::detail
