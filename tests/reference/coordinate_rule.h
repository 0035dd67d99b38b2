// The tests' reference of the coordinate rule, written once and plainly: which source cell a
// destination cell takes. Destination cell v is the interval [v, v + 1); it takes the source
// cell that holds the image of its centre v + 1/2. Everything is integer arithmetic in 64 bits,
// without the library's helpers.
#ifndef QZXFORM_TESTS_REFERENCE_COORDINATE_RULE_H_
#define QZXFORM_TESTS_REFERENCE_COORDINATE_RULE_H_

#include <cstdint>

namespace qzxf_ref {

// n / d rounded toward minus infinity, for any d != 0.
inline std::int64_t FloorDiv(std::int64_t n, std::int64_t d) {
  const std::int64_t q = n / d;
  return (n % d != 0 && (n < 0) != (d < 0)) ? q - 1 : q;
}

// The low 32 bits of e as a signed value, as the library keeps source coordinates that leave
// the 32-bit range.
inline std::int32_t Wrap32(std::int64_t e) {
  const std::uint32_t u = static_cast<std::uint32_t>(static_cast<std::uint64_t>(e));
  return u <= 0x7FFFFFFFu ? static_cast<std::int32_t>(u)
                          : static_cast<std::int32_t>(u - 0x80000000u) - 0x7FFFFFFF - 1;
}

// floor(f(v + 1/2)) for f(x) = (a x + b) / d, with a, b, v of 32 bits and 1 <= d < 2^32: with
// a v + b = q d + r (0 <= r < d), the centre adds a / 2, that is floor((2 r + a) / (2 d)) more.
// No step leaves 64 bits; the result is exact and may lie outside the 32-bit range.
inline std::int64_t CentreEntry(std::int64_t a, std::int64_t b, std::int64_t d, std::int64_t v) {
  const std::int64_t t = a * v + b;
  const std::int64_t q = FloorDiv(t, d);
  return q + FloorDiv(2 * (t - q * d) + a, 2 * d);
}

// The same for a factor (anything with anum(), bnum() and den(), as XFFACT).
template <typename Factor>
std::int64_t CentreEntry(const Factor& f, std::int64_t v) {
  return CentreEntry(f.anum(), f.bnum(), static_cast<std::int64_t>(f.den()), v);
}

// The rule between two ranges: destination cells [d0, d1) over source cells [s0, s1), read
// backwards (s0 > s1, the source's edges swapped) on a mirrored axis; d0 < d1 and s0 != s1.
// Cell v takes floor(s0 + (v + 1/2 - d0) (s1 - s0) / (d1 - d0)). Exact for coordinates below
// 2^30 in magnitude.
inline std::int64_t SourceCell(std::int64_t v, std::int64_t d0, std::int64_t d1, std::int64_t s0,
                               std::int64_t s1) {
  const std::int64_t w = d1 - d0;
  return s0 + FloorDiv((2 * (v - d0) + 1) * (s1 - s0), 2 * w);
}

// Cell v of n destination cells over s source cells from 0, mirrored or not.
inline std::int64_t SourceCell(std::int64_t v, std::int64_t n, std::int64_t s, bool mirrored) {
  return mirrored ? SourceCell(v, 0, n, s, 0) : SourceCell(v, 0, n, 0, s);
}

}  // namespace qzxf_ref

#endif  // QZXFORM_TESTS_REFERENCE_COORDINATE_RULE_H_
