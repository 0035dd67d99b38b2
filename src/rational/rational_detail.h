// Internal helpers of the factor code: the greatest common divisor, the floor division, the
// reduction of 64-bit results to their low 32 bits and the guarded conversions of doubles. None
// is exported.
#ifndef QZXFORM_SRC_RATIONAL_RATIONAL_DETAIL_H_
#define QZXFORM_SRC_RATIONAL_RATIONAL_DETAIL_H_

#include <cstdint>

#include "qzxform/factor.h"

namespace qzxf_detail {

// Euclid by remainders; gcd(0, v) = v, gcd(u, 0) = u and gcd(0, 0) = 1, so the result can always
// divide.
qzxf_ulong Gcd(qzxf_ulong u, qzxf_ulong v);

// The magnitude of a signed 32-bit value as an unsigned one; -2^31 gives 2^31.
qzxf_ulong Magnitude(qzxf_long v);

// The quotient t / q rounded toward minus infinity, for q > 0.
std::int64_t FloorDiv(std::int64_t t, std::int64_t q);

// The low 32 bits of v as a signed value (two's complement wrap-around, without relying on
// implementation-defined conversions).
qzxf_long Low32(std::int64_t v);

// anum / 2 rounded toward minus infinity: -3 gives -2, -1 gives -1.
std::int64_t HalfFloor(qzxf_long v);

// floor(x) and ceil(x) as 32-bit values: computed exactly in 64 bits, then the low 32 bits.
// Throw xfol_castoverflow when x is not finite or lies outside [-2^63, 2^63).
qzxf_long FloorToLong(double x);
qzxf_long CeilToLong(double x);

// A factor's three fields as they are stored, both ways, unchecked and unreduced: the C
// interface's plain record of a factor.
struct FactorFields {
  static XFFACT Make(qzxf_long anum, qzxf_long bnum, qzxf_ulong den) {
    return XFFACT(olong(anum), olong(bnum), uolong(den));
  }
  static qzxf_ulong Den(const XFFACT& f) { return f.m_den.value(); }
};

}  // namespace qzxf_detail

#endif  // QZXFORM_SRC_RATIONAL_RATIONAL_DETAIL_H_
