// Internal: the incremental fill of a coordinate table and the search for the end of a run.
// Kept apart from the engine so that they can be tested and tuned on their own.
#ifndef QZXFORM_SRC_STRETCH_ROUGH_TABLE_H_
#define QZXFORM_SRC_STRETCH_ROUGH_TABLE_H_

#include <cstddef>
#include <cstdint>

#include "qzxform/platform.h"

namespace qzxf {

// Writes count entries (none when count <= 0): entry i = floor((a * v + b + floor(a / 2)) / d)
// with v = start + i, which is floor(f(v + 1/2)) for f(x) = (a * x + b) / d: the source cell
// that contains the image of the centre of destination cell v. One 64-bit division for the first
// entry and one 32-bit division of a by d, then two additions per entry and no division. Each entry
// is the exact value reduced to 32 bits in two's complement. Requires 1 <= d <= 2^31 - 1.
void FillRoughTable(qzxf_long* table, qzxf_long start, qzxf_long count, qzxf_long a, qzxf_long b,
                    qzxf_long d);

// The exact entry for destination coordinate v, as FillRoughTable would compute it before the
// reduction to 32 bits. Requires 1 <= d <= 2^31 - 1.
std::int64_t ExactEntry(qzxf_long a, qzxf_long b, qzxf_long d, qzxf_long v);

// 1 when every entry for the coordinates start .. start + count - 1 (all of them 32-bit
// coordinates) fits 32 bits, so that the
// table is monotone (never decreasing for a >= 0, never increasing for a < 0); else 0. The exact
// entries are monotone, so testing the two ends suffices.
int TableIsMonotone(qzxf_long a, qzxf_long b, qzxf_long d, qzxf_long start, std::int64_t count);

// The length of the run that starts at entries[0]: the number n in [1, avail] of leading
// entries that lie in [srcLeft, srcRight), stopping at the first one outside. entries[0] must
// lie inside and avail must be at least 1. For a monotone table the entries inside form a
// prefix, so hint (any guess of n, such as the mapped block edge) is checked against its two
// neighbours and corrected by binary search; otherwise the entries are scanned one by one.
std::ptrdiff_t RunLength(const qzxf_long* entries, std::ptrdiff_t avail, qzxf_long srcLeft,
                         qzxf_long srcRight, std::int64_t hint, int monotone);

// The end of a run guessed from the map alone, without a division: for an increasing factor
// the first coordinate whose entry reaches the block's right edge R is ceil((R * d - b - h) / a),
// for a mirroring one the first whose entry falls below the left edge L is
// floor((b + h - L * d) / |a|) + 1 (h = floor(a / 2)); both divisions become a multiplication by
// 1 / |a| in double, which can miss by a column near an exact quotient. Only RunLength's first
// guess: it corrects any error, so nothing but speed depends on it.
class RunEndGuess {
 public:
  RunEndGuess() = default;
  // Requires a != 0 and 1 <= d <= 2^31 - 1.
  RunEndGuess(qzxf_long a, qzxf_long b, qzxf_long d)
      : mirror_(a < 0),
        d_(d),
        offset_(a < 0 ? static_cast<std::int64_t>(b) + HalfFloor(a)
                      : -static_cast<std::int64_t>(b) - HalfFloor(a)),
        invA_(1.0 / (a < 0 ? -static_cast<double>(a) : static_cast<double>(a))) {}

  // The guessed length of the run that starts at destination coordinate x in a source block of
  // columns [srcLeft, srcRight), held to [1, avail] (avail >= 1).
  std::int64_t Length(qzxf_long x, qzxf_long srcLeft, qzxf_long srcRight,
                      std::ptrdiff_t avail) const {
    // |edge * d| < 2^62: exact in 64 bits; the double keeps it to about 2^-52 relative.
    const std::int64_t num = mirror_ ? offset_ - static_cast<std::int64_t>(srcLeft) * d_
                                     : static_cast<std::int64_t>(srcRight) * d_ + offset_;
    const double q = static_cast<double>(num) * invA_;
    // Held to the answer's range before the conversion, which is then always in range.
    const double lo = static_cast<double>(x);
    const double hi = lo + static_cast<double>(avail);
    if (q <= lo)
      return 1;
    if (q >= hi)
      return avail;
    std::int64_t end = static_cast<std::int64_t>(q);  // toward zero
    if (mirror_) {
      if (static_cast<double>(end) > q)
        --end;  // floor
      ++end;
    } else if (static_cast<double>(end) < q) {
      ++end;  // ceil
    }
    const std::int64_t n = end - x;
    return n < 1 ? 1 : (n > avail ? avail : n);
  }

 private:
  static std::int64_t HalfFloor(qzxf_long a) { return a / 2 - ((a < 0 && a % 2 != 0) ? 1 : 0); }

  bool mirror_ = false;
  std::int64_t d_ = 1;
  std::int64_t offset_ = 0;
  double invA_ = 1.0;
};

}  // namespace qzxf

#endif  // QZXFORM_SRC_STRETCH_ROUGH_TABLE_H_
