// Internal: the incremental fill of a coordinate table. Kept apart from the engine so that it
// can be tested and tuned on its own.
#ifndef QZXFORM_SRC_STRETCH_ROUGH_TABLE_H_
#define QZXFORM_SRC_STRETCH_ROUGH_TABLE_H_

#include <cstdint>

#include "qzxform/platform.h"

namespace qzxf::detail {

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

}  // namespace qzxf::detail

#endif  // QZXFORM_SRC_STRETCH_ROUGH_TABLE_H_
