// XFFACT: construction from two ranges, the approximation from doubles, and the accessors.
#include <cmath>
#include <cstdint>

#include "qzxform/factor.h"
#include "rational/rational_detail.h"

using qzxf::detail::Gcd;
using qzxf::detail::Magnitude;

XFFACT::XFFACT() : m_anum(1), m_bnum(1), m_den(1u) {}

XFFACT::XFFACT(olong anum, olong bnum, uolong den) : m_anum(anum), m_bnum(bnum), m_den(den) {}

XFFACT::XFFACT(qzxf_long s0, qzxf_long s1, qzxf_long d0, qzxf_long d1)
    : m_anum(0), m_bnum(0), m_den(1u) {
  if (s0 == s1 || d0 == d1) {
    throw xfzerodivide();
  }
  try {
    // Ordered so that Z > 0; X / Z is the scale and Y / Z the offset either way.
    const olong os0(s0), os1(s1), od0(d0), od1(d1);
    olong x(0), y(0), z(0);
    if (s0 > s1) {
      x = od0 - od1;
      y = os0 * od1 - od0 * os1;
      z = os0 - os1;
    } else {
      x = od1 - od0;
      y = od0 * os1 - os0 * od1;
      z = os1 - os0;
    }
    const qzxf_long xv = static_cast<qzxf_long>(x);
    const qzxf_long yv = static_cast<qzxf_long>(y);
    const qzxf_ulong zv = static_cast<qzxf_ulong>(static_cast<qzxf_long>(z));
    const qzxf_ulong g = Gcd(Gcd(Magnitude(xv), zv), Gcd(Magnitude(yv), zv));
    m_anum = olong(static_cast<qzxf_long>(xv / static_cast<std::int64_t>(g)));
    m_bnum = olong(static_cast<qzxf_long>(yv / static_cast<std::int64_t>(g)));
    m_den = uolong(zv / g);
  } catch (const xfol_overflow&) {
    // The same map from doubles; s0 - s1 and d0 - d1 are exact, the products are rounded.
    const double q = static_cast<double>(s0) - static_cast<double>(s1);
    const double a = (static_cast<double>(d0) - static_cast<double>(d1)) / q;
    const double p0 = static_cast<double>(s0) * static_cast<double>(d1);
    const double p1 = static_cast<double>(s1) * static_cast<double>(d0);
    const double b = (p0 - p1) / q;
    SetFromDouble(a, b);
  }
}

XFFACT::XFFACT(double a, double b) : m_anum(0), m_bnum(0), m_den(1u) {
  SetFromDouble(a, b);
}

XFFACT& XFFACT::operator=(const XFFACT& other) {
  m_anum = other.m_anum;
  m_bnum = other.m_bnum;
  m_den = other.m_den;
  return *this;
}

namespace {

bool FitsLong(double v) {
  return std::isfinite(v) && v >= -2147483648.0 && v <= 2147483647.0;
}

// Rounds half away from zero; |v| is at most 2^31 + 0.5 here, so the conversion is in range.
std::int64_t RoundAway(double v) {
  return static_cast<std::int64_t>(v < 0.0 ? v - 0.5 : v + 0.5);
}

}  // namespace

// The denominator comes from the smaller magnitude m, so that the smaller value still becomes a
// numerator of magnitude about 1 or more; it is then lowered where the larger value times it
// would leave the 32-bit range. See docs/rounding.md.
void XFFACT::SetFromDouble(double a, double b) {
  if (!FitsLong(a) || !FitsLong(b)) {
    throw xfol_castoverflow();
  }
  const double big_a = std::fabs(a);
  const double big_b = std::fabs(b);
  const double larger = big_a > big_b ? big_a : big_b;
  double m = big_a > big_b ? big_b : big_a;
  if (m == 0.0) {
    // A zero value says nothing about the denominator: the other one decides.
    m = larger;
    if (m == 0.0) {
      m_anum = olong(0);
      m_bnum = olong(0);
      m_den = uolong(1u);
      return;
    }
  }
  double dd;
  if (m > 65536.0) {
    dd = 1.0;
  } else if (m > 1.0) {
    dd = 65536.0 / m + 0.5;
  } else if (m > 1.0 / 65536.0) {
    dd = 65536.0;
  } else {
    dd = 1.0 / m + 0.5;  // may be infinite for a subnormal m; capped below
  }
  if (dd > 4294967295.0) {
    dd = 4294967295.0;
  }
  qzxf_ulong d = static_cast<qzxf_ulong>(dd);
  if (d > 1 && larger * static_cast<double>(d) > 2147483647.0) {
    const double lowered = 2147483647.0 / larger;
    d = lowered < 1.0 ? 1u : static_cast<qzxf_ulong>(lowered);
  }
  const double dv = static_cast<double>(d);
  const std::int64_t p = RoundAway(a * dv);
  const std::int64_t q = RoundAway(b * dv);
  const qzxf_ulong pm = Magnitude(static_cast<qzxf_long>(p));
  const qzxf_ulong qm = Magnitude(static_cast<qzxf_long>(q));
  const qzxf_ulong g = Gcd(Gcd(pm, d), Gcd(qm, d));
  m_anum = olong(static_cast<qzxf_long>(p / static_cast<std::int64_t>(g)));
  m_bnum = olong(static_cast<qzxf_long>(q / static_cast<std::int64_t>(g)));
  m_den = uolong(d / g);
}

qzxf_long XFFACT::anum() const {
  return static_cast<qzxf_long>(m_anum);
}

qzxf_long XFFACT::bnum() const {
  return static_cast<qzxf_long>(m_bnum);
}

qzxf_ulong XFFACT::den() const {
  return static_cast<qzxf_ulong>(static_cast<qzxf_long>(m_den));
}

double XFFACT::geta() const {
  const qzxf_long d = static_cast<qzxf_long>(m_den);
  return static_cast<double>(static_cast<qzxf_long>(m_anum)) / static_cast<double>(d);
}

double XFFACT::getb() const {
  const qzxf_long d = static_cast<qzxf_long>(m_den);
  return static_cast<double>(static_cast<qzxf_long>(m_bnum)) / static_cast<double>(d);
}
