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

}  // namespace qzxf

#endif  // QZXFORM_SRC_STRETCH_ROUGH_TABLE_H_
