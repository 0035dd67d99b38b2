// Internal: the end of a run inside a source block, found from the coordinate table itself.
#include "stretch/run_end.h"

#include <algorithm>

#include "stretch/rough_table.h"

namespace qzxf::detail {

bool TableIsMonotone(qzxf_long a, qzxf_long b, qzxf_long d, qzxf_long start, std::int64_t count) {
  if (count <= 0)
    return true;
  const std::int64_t first = ExactEntry(a, b, d, start);
  const std::int64_t last = ExactEntry(a, b, d, static_cast<qzxf_long>(start + count - 1));
  const std::int64_t lo = -0x7FFFFFFF - 1;
  const std::int64_t hi = 0x7FFFFFFF;
  return first >= lo && first <= hi && last >= lo && last <= hi;
}

std::ptrdiff_t RunLength(const qzxf_long* entries, std::ptrdiff_t avail, qzxf_long srcLeft,
                         qzxf_long srcRight, std::int64_t hint, bool monotone) {
  QZXF_ASSERT(avail >= 1 && entries[0] >= srcLeft && entries[0] < srcRight);
  auto inside = [srcLeft, srcRight](qzxf_long e) { return e >= srcLeft && e < srcRight; };
  if (!monotone) {
    std::ptrdiff_t n = 1;
    while (n < avail && inside(entries[n]))
      ++n;
    return n;
  }
  const std::ptrdiff_t h =
      static_cast<std::ptrdiff_t>(std::min<std::int64_t>(std::max<std::int64_t>(hint, 1), avail));
  // A good guess is off by a column or two at most: gallop from it, doubling the step, and
  // search only the last stretch passed over, so a near miss costs a few loads.
  if (!inside(entries[h - 1])) {
    // Too long: the first entry outside lies in [1, h - 1].
    std::ptrdiff_t hi = h - 1;  // outside
    std::ptrdiff_t step = 1;
    std::ptrdiff_t lo = hi - step;
    while (lo > 0 && !inside(entries[lo])) {
      hi = lo;
      step *= 2;
      lo = hi - step;
    }
    if (lo < 0)
      lo = 0;  // entries[0] lies inside
    return std::partition_point(entries + lo + 1, entries + hi, inside) - entries;
  }
  if (h < avail && inside(entries[h])) {
    // Too short: the run goes on past h.
    std::ptrdiff_t lo = h;  // inside
    std::ptrdiff_t step = 1;
    std::ptrdiff_t hi = lo + step;
    while (hi < avail && inside(entries[hi])) {
      lo = hi;
      step *= 2;
      hi = avail - lo > step ? lo + step : avail;
    }
    return std::partition_point(entries + lo + 1, entries + hi, inside) - entries;
  }
  return h;
}

RunEndGuess::RunEndGuess(qzxf_long a, qzxf_long b, qzxf_long d)
    : mirror_(a < 0),
      d_(d),
      offset_(a < 0 ? static_cast<std::int64_t>(b) + HalfFloor(a)
                    : -static_cast<std::int64_t>(b) - HalfFloor(a)),
      invA_(1.0 / (a < 0 ? -static_cast<double>(a) : static_cast<double>(a))) {
  QZXF_ASSERT(a != 0 && d >= 1);
}

RunEnd::RunEnd(const XFFACT& xFactor, const tagRECT& rect)
    : RunEnd(xFactor.anum(), xFactor.bnum(), static_cast<qzxf_long>(xFactor.den()), rect) {}

RunEnd::RunEnd(qzxf_long a, qzxf_long b, qzxf_long d, const tagRECT& rect)
    : right_(rect.right), constant_(a == 0), monotone_(true) {
  const std::int64_t width = static_cast<std::int64_t>(rect.right) - rect.left;
  if (width <= 0)
    return;
  monotone_ = TableIsMonotone(a, b, d, rect.left, width);
  if (!constant_)
    guess_ = RunEndGuess(a, b, d);
}

}  // namespace qzxf::detail
