// Internal helpers of the factor code: the greatest common divisor and the guarded conversions
// of doubles (the integer helpers it shares with the stretch are in int_math.h). None is
// exported.
#ifndef QZXFORM_SRC_RATIONAL_RATIONAL_DETAIL_H_
#define QZXFORM_SRC_RATIONAL_RATIONAL_DETAIL_H_

#include <cstdint>

#include "qzxform/factor.h"
#include "rational/int_math.h"

namespace qzxf::detail {

// Euclid by remainders; gcd(0, v) = v, gcd(u, 0) = u and gcd(0, 0) = 1, so the result can always
// divide.
qzxf_ulong Gcd(qzxf_ulong u, qzxf_ulong v);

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

}  // namespace qzxf::detail

#endif  // QZXFORM_SRC_RATIONAL_RATIONAL_DETAIL_H_
