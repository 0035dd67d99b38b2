// Internal: the incremental fill of a coordinate table, and the end of a run inside a source
// block found from the table itself.
#include "stretch/rough_table.h"

#include <algorithm>

namespace qzxf {

namespace {

// The two's complement reading of 32 bits, without an out-of-range conversion.
qzxf_long ToSigned(std::uint32_t u) {
  if (u <= 0x7FFFFFFFu)
    return static_cast<qzxf_long>(u);
  return static_cast<qzxf_long>(u - 0x80000000u) - 0x7FFFFFFF - 1;
}

// a halved toward minus infinity: 3 gives 1, -3 gives -2, -1 gives -1.
std::int64_t HalfDown(qzxf_long a) {
  return a / 2 - ((a < 0 && a % 2 != 0) ? 1 : 0);
}

}  // namespace

void FillRoughTable(qzxf_long* table, qzxf_long start, qzxf_long count, qzxf_long a, qzxf_long b,
                    qzxf_long d) {
  if (count <= 0)
    return;
  const std::uint32_t ud = static_cast<std::uint32_t>(d);
  const std::int64_t n = static_cast<std::int64_t>(a) * start + b + HalfDown(a);
  // Floor division with 0 <= r < d; q keeps the low 32 bits of the quotient.
  std::uint32_t q;
  std::uint32_t r;
  if (n >= 0) {
    q = static_cast<std::uint32_t>(static_cast<std::uint64_t>(n / d));
    r = static_cast<std::uint32_t>(n % d);
  } else {
    const std::uint64_t m = static_cast<std::uint64_t>(-(n + 1));
    q = static_cast<std::uint32_t>(~(m / ud));  // -(m / d) - 1
    r = (ud - 1) - static_cast<std::uint32_t>(m % ud);
  }
  // a = qa * d + ra with 0 <= ra < d (floor division), found once: then each entry adds qa to
  // q and ra to r, and r + ra < 2 * d <= 2^32 - 2 needs at most one carry. This gives the same
  // q and r as adding a to r and dividing whenever r leaves [0, d), without any division in
  // the loop.
  std::uint32_t qa;
  std::uint32_t ra;
  if (a >= 0) {
    qa = static_cast<std::uint32_t>(a) / ud;
    ra = static_cast<std::uint32_t>(a) % ud;
  } else {
    const std::uint32_t m = static_cast<std::uint32_t>(-(a + 1));  // -a - 1 >= 0
    qa = ~(m / ud);                                                // -(m / d) - 1
    ra = (ud - 1) - m % ud;
  }
  for (qzxf_long i = 0; i < count; ++i) {
    table[i] = ToSigned(q);
    q += qa;
    r += ra;
    if (r >= ud) {
      ++q;
      r -= ud;
    }
  }
}

std::int64_t ExactEntry(qzxf_long a, qzxf_long b, qzxf_long d, qzxf_long v) {
  // |a * v| <= 2^62, so nothing overflows.
  const std::int64_t n = static_cast<std::int64_t>(a) * v + b + HalfDown(a);
  return n >= 0 ? n / d : -((-(n + 1)) / d) - 1;
}

int TableIsMonotone(qzxf_long a, qzxf_long b, qzxf_long d, qzxf_long start, std::int64_t count) {
  if (count <= 0)
    return 1;
  const std::int64_t first = ExactEntry(a, b, d, start);
  const std::int64_t last = ExactEntry(a, b, d, static_cast<qzxf_long>(start + count - 1));
  const std::int64_t lo = -0x7FFFFFFF - 1;
  const std::int64_t hi = 0x7FFFFFFF;
  return (first >= lo && first <= hi && last >= lo && last <= hi) ? 1 : 0;
}

std::ptrdiff_t RunLength(const qzxf_long* entries, std::ptrdiff_t avail, qzxf_long srcLeft,
                         qzxf_long srcRight, std::int64_t hint, int monotone) {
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

}  // namespace qzxf
