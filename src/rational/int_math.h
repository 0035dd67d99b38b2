// Internal: the integer helpers that the factor code and the stretch share (floor divisions,
// halving toward minus infinity, the low 32 bits of a wider value, magnitudes) and the assertion
// of internal preconditions. Everything here is inline and nothing is exported.
#ifndef QZXFORM_SRC_RATIONAL_INT_MATH_H_
#define QZXFORM_SRC_RATIONAL_INT_MATH_H_

#include <cstdint>
#include <cstdlib>

#include "qzxform/platform.h"

// QZXF_ASSERT(cond): a precondition that the library's own code must meet. Checked in builds
// without NDEBUG (debug and sanitizer builds) and where QZXF_ASSERTIONS is defined; a failure
// aborts, since it is a fault of the library and nothing may log. Free in release builds.
#if !defined(NDEBUG) || defined(QZXF_ASSERTIONS)
#define QZXF_ASSERT(cond) ((cond) ? static_cast<void>(0) : std::abort())
#else
#define QZXF_ASSERT(cond) static_cast<void>(0)
#endif

namespace qzxf::detail {

// The quotient t / q rounded toward minus infinity, for q > 0.
inline std::int64_t FloorDiv(std::int64_t t, std::int64_t q) {
  QZXF_ASSERT(q > 0);
  return t >= 0 ? t / q : -((-(t + 1)) / q) - 1;
}

// The floor division of t by 1 <= d <= 2^32 - 1, as the low 32 bits of the quotient (two's
// complement) and the remainder 0 <= r < d.
inline void FloorDivLow32(std::int64_t t, std::uint32_t d, std::uint32_t& q, std::uint32_t& r) {
  QZXF_ASSERT(d > 0);
  if (t >= 0 && static_cast<std::uint64_t>(t) <= 0xFFFFFFFF) {
    // In 32 bits, which processors divide several times faster than 64 (every table of an
    // image below 4 gigapixels a side starts here).
    q = static_cast<std::uint32_t>(t) / d;
    r = static_cast<std::uint32_t>(t) % d;
  } else if (t >= 0) {
    q = static_cast<std::uint32_t>(static_cast<std::uint64_t>(t) / d);
    r = static_cast<std::uint32_t>(static_cast<std::uint64_t>(t) % d);
  } else {
    const std::uint64_t m = static_cast<std::uint64_t>(-(t + 1));  // -t - 1 >= 0
    q = static_cast<std::uint32_t>(~(m / d));                      // -(m / d) - 1
    r = (d - 1) - static_cast<std::uint32_t>(m % d);
  }
}

// The low 32 bits of v as a signed value (two's complement wrap-around, without relying on
// implementation-defined conversions).
inline qzxf_long Low32(std::int64_t v) {
  const std::uint32_t u = static_cast<std::uint32_t>(static_cast<std::uint64_t>(v));
  if (u <= 0x7FFFFFFFu)
    return static_cast<qzxf_long>(u);
  // u - 2^32, written so that no step leaves the signed range.
  return -static_cast<qzxf_long>(~u) - 1;
}

// v / 2 rounded toward minus infinity: 3 gives 1, -3 gives -2, -1 gives -1.
inline std::int64_t HalfFloor(qzxf_long v) {
  return FloorDiv(v, 2);
}

// The magnitude of a signed 32-bit value as an unsigned one; -2^31 gives 2^31.
inline qzxf_ulong Magnitude(qzxf_long v) {
  return v < 0 ? static_cast<qzxf_ulong>(-static_cast<std::int64_t>(v))
               : static_cast<qzxf_ulong>(v);
}

}  // namespace qzxf::detail

#endif  // QZXFORM_SRC_RATIONAL_INT_MATH_H_
