// Internal: the incremental fill of a coordinate table.
#include "stretch/rough_table.h"

#include "rational/int_math.h"

namespace qzxf::detail {

void FillRoughTable(qzxf_long* table, qzxf_long start, qzxf_long count, qzxf_long a, qzxf_long b,
                    qzxf_long d) {
  QZXF_ASSERT(d >= 1);
  if (count <= 0)
    return;
  const std::uint32_t ud = static_cast<std::uint32_t>(d);
  // q keeps the low 32 bits of the first entry's quotient, 0 <= r < d its remainder.
  std::uint32_t q;
  std::uint32_t r;
  FloorDivLow32(static_cast<std::int64_t>(a) * start + b + HalfFloor(a), ud, q, r);
  // a = qa * d + ra with 0 <= ra < d (floor division), found once: then each entry adds qa to
  // q and ra to r, and r + ra < 2 * d <= 2^32 - 2 needs at most one carry. This gives the same
  // q and r as adding a to r and dividing whenever r leaves [0, d), without any division in
  // the loop.
  std::uint32_t qa;
  std::uint32_t ra;
  FloorDivLow32(a, ud, qa, ra);
  for (qzxf_long i = 0; i < count; ++i) {
    table[i] = Low32(q);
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
  return FloorDiv(static_cast<std::int64_t>(a) * v + b + HalfFloor(a), d);
}

}  // namespace qzxf::detail
