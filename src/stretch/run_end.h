// Internal: where a run ends. A run starts at destination column x, whose table entry lies in the
// source block; it goes on while the entries stay inside the block's columns and the columns stay
// inside the destination block and the rectangle. RunEnd holds the three parts of that answer:
// the limit set by the destination side, a first guess of the source side from the map alone
// (RunEndGuess) and the search of the table from that guess (RunLength), which alone decides.
#ifndef QZXFORM_SRC_STRETCH_RUN_END_H_
#define QZXFORM_SRC_STRETCH_RUN_END_H_

#include <cstddef>
#include <cstdint>

#include "qzxform/factor.h"
#include "qzxform/platform.h"
#include "rational/int_math.h"

namespace qzxf::detail {

// Whether every entry for the coordinates start .. start + count - 1 (all of them 32-bit
// coordinates) fits 32 bits, so that the table is monotone (never decreasing for a >= 0, never
// increasing for a < 0). The exact entries are monotone, so testing the two ends
// suffices. Requires 1 <= d <= 2^31 - 1.
bool TableIsMonotone(qzxf_long a, qzxf_long b, qzxf_long d, qzxf_long start, std::int64_t count);

// The length of the run that starts at entries[0]: the number n in [1, avail] of leading
// entries that lie in [srcLeft, srcRight), stopping at the first one outside. entries[0] must
// lie inside and avail must be at least 1. For a monotone table the entries inside form a
// prefix, so hint (any guess of n, such as the mapped block edge) is checked against its two
// neighbours and corrected by a gallop and a binary search; otherwise the entries are scanned
// one by one.
std::ptrdiff_t RunLength(const qzxf_long* entries, std::ptrdiff_t avail, qzxf_long srcLeft,
                         qzxf_long srcRight, std::int64_t hint, bool monotone);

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
  RunEndGuess(qzxf_long a, qzxf_long b, qzxf_long d);

  // The guessed length of the run that starts at destination coordinate x in a source block of
  // columns [srcLeft, srcRight), held to [1, avail] (avail >= 1).
  std::int64_t Length(qzxf_long x, qzxf_long srcLeft, qzxf_long srcRight,
                      std::ptrdiff_t avail) const {
    QZXF_ASSERT(avail >= 1);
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
  bool mirror_ = false;
  std::int64_t d_ = 1;
  std::int64_t offset_ = 0;
  double invA_ = 1.0;
};

// The end of every run of one stretch: made once for the x factor and the rectangle, whose
// x table it searches.
class RunEnd {
 public:
  // The factor's den must lie in 1 .. 2^31 - 1 (as for every factor of an engine).
  RunEnd(const XFFACT& xFactor, const tagRECT& rect);
  // The same for the map (a * x + b) / d, 1 <= d <= 2^31 - 1.
  RunEnd(qzxf_long a, qzxf_long b, qzxf_long d, const tagRECT& rect);

  // The length n >= 1 of the run that starts at column x of the rectangle, whose entries begin
  // at `entries` (xTable[x - rect.left]); sE is the source block, which contains entries[0],
  // and dE the destination block, which contains x. The run reads only columns of sE and writes
  // only columns of dE left of rect.right.
  std::ptrdiff_t Length(const qzxf_long* entries, qzxf_long x, const tagRECT& sE,
                        const tagRECT& dE) const {
    QZXF_ASSERT(x >= dE.left && x < dE.right && x < right_);
    QZXF_ASSERT(entries[0] >= sE.left && entries[0] < sE.right);
    const qzxf_long limit = dE.right < right_ ? dE.right : right_;
    const std::ptrdiff_t avail = static_cast<std::ptrdiff_t>(static_cast<std::int64_t>(limit) - x);
    // A constant map (anum 0) keeps every column in the block.
    const std::int64_t hint = constant_ ? avail : guess_.Length(x, sE.left, sE.right, avail);
    const std::ptrdiff_t n = RunLength(entries, avail, sE.left, sE.right, hint, monotone_);
    QZXF_ASSERT(n >= 1 && n <= avail);
    return n;
  }

 private:
  qzxf_long right_;
  bool constant_;
  // Wrapped entries (source columns beyond 32 bits) break the order that the search relies on;
  // such tables are searched entry by entry.
  bool monotone_;
  RunEndGuess guess_;
};

}  // namespace qzxf::detail

#endif  // QZXFORM_SRC_STRETCH_RUN_END_H_
