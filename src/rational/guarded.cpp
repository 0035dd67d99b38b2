// The overflow-guarded 32-bit integers `olong` and `uolong`, and the small integer helpers of the
// factor code. Every operation computes exactly in 64 bits and tests the result against the
// 32-bit type before it is stored.
#include <cmath>
#include <cstdint>

#include "qzxform/factor.h"
#include "rational/rational_detail.h"

namespace {

constexpr std::int64_t kMin32 = INT32_MIN;
constexpr std::int64_t kMax32 = INT32_MAX;
constexpr std::uint64_t kMaxU32 = UINT32_MAX;

olong Checked(std::int64_t r) {
  if (r > kMax32 || r < kMin32) {
    throw xfol_addoverflow();
  }
  return olong(static_cast<qzxf_long>(r));
}

}  // namespace

olong::olong(qzxf_long v) : m_v(v) {}

olong::olong(const uolong& u) : m_v(static_cast<qzxf_long>(u)) {}

olong::operator qzxf_long() const {
  return m_v;
}

olong olong::operator-() const {
  if (m_v == INT32_MIN) {
    throw xfol_unaryminusoverflow();
  }
  return olong(-m_v);
}

olong operator+(const olong& a, const olong& b) {
  return Checked(static_cast<std::int64_t>(static_cast<qzxf_long>(a)) + static_cast<qzxf_long>(b));
}

// a + (-b) with the negation done on the widened value, so only a true difference out of range
// fails: -1 - 2147483647 gives -2^31.
olong operator-(const olong& a, const olong& b) {
  return Checked(static_cast<std::int64_t>(static_cast<qzxf_long>(a)) +
                 -static_cast<std::int64_t>(static_cast<qzxf_long>(b)));
}

olong operator*(const olong& a, const olong& b) {
  return Checked(static_cast<std::int64_t>(static_cast<qzxf_long>(a)) * static_cast<qzxf_long>(b));
}

uolong::uolong(qzxf_ulong v) : m_v(v) {}

uolong::operator qzxf_long() const {
  if (m_v > static_cast<qzxf_ulong>(INT32_MAX)) {
    throw xfol_castoverflow();
  }
  return static_cast<qzxf_long>(m_v);
}

qzxf_ulong uolong::value() const {
  return m_v;
}

uolong operator*(const uolong& a, const uolong& b) {
  const std::uint64_t r = static_cast<std::uint64_t>(a.value()) * b.value();
  if (r > kMaxU32) {
    throw xfol_addoverflow();
  }
  return uolong(static_cast<qzxf_ulong>(r));
}

namespace qzxf::detail {

qzxf_ulong Gcd(qzxf_ulong u, qzxf_ulong v) {
  if (u == 0 && v == 0) {
    return 1;
  }
  while (v != 0) {
    const qzxf_ulong r = u % v;
    // A remainder of 1 ends it (coprime sizes, the most common): spare the last division.
    if (r == 1)
      return 1;
    u = v;
    v = r;
  }
  return u;
}

namespace {

// x truncated toward zero to 64 bits, after the range test that makes the conversion defined.
std::int64_t Trunc64(double x) {
  // 2^63 is exact in double; the range is [-2^63, 2^63).
  constexpr double kTwo63 = 9223372036854775808.0;
  if (!std::isfinite(x) || x < -kTwo63 || x >= kTwo63) {
    throw xfol_castoverflow();
  }
  return static_cast<std::int64_t>(x);
}

}  // namespace

qzxf_long FloorToLong(double x) {
  std::int64_t t = Trunc64(x);
  // Only a negative non-integral x has its truncation above it; such an x lies above -2^53, so
  // the subtraction cannot overflow.
  if (static_cast<double>(t) > x) {
    --t;
  }
  return Low32(t);
}

qzxf_long CeilToLong(double x) {
  std::int64_t t = Trunc64(x);
  if (static_cast<double>(t) < x) {
    ++t;
  }
  return Low32(t);
}

}  // namespace qzxf::detail
