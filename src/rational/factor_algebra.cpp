// The algebra of XFFACT: composition, inversion, shift and equality. Each works exactly in the
// guarded integers and, when an intermediate value overflows, builds the same map from doubles.
// Only the exact steps are guarded by the catch: an xfol_castoverflow raised by the approximation
// itself (a den above 2^31 - 1 read again, or a scale or offset outside the 32-bit range) passes
// to the caller.
#include <cstdint>

#include "qzxform/factor.h"
#include "rational/rational_detail.h"

using qzxf::detail::Gcd;

namespace {

// |v| through the guarded negation, so that -2^31 fails like any other overflow.
qzxf_ulong GuardedMagnitude(const olong& v) {
  const olong m = static_cast<qzxf_long>(v) > 0 ? v : -v;
  return static_cast<qzxf_ulong>(static_cast<qzxf_long>(m));
}

qzxf_long DivExact(const olong& v, qzxf_ulong g) {
  return static_cast<qzxf_long>(static_cast<qzxf_long>(v) / static_cast<std::int64_t>(g));
}

}  // namespace

XFFACT operator*(const XFFACT& l, const XFFACT& r) {
  try {
    const olong a = l.m_anum * r.m_anum;
    const olong b1 = l.m_anum * r.m_bnum;
    const olong t(r.m_den);
    const olong b2 = l.m_bnum * t;
    const olong b = b2 + b1;
    const uolong d = l.m_den * r.m_den;
    const qzxf_ulong am = GuardedMagnitude(a);
    const qzxf_ulong bm = GuardedMagnitude(b);
    const qzxf_ulong g = Gcd(Gcd(am, d.value()), Gcd(bm, d.value()));
    return XFFACT(olong(DivExact(a, g)), olong(DivExact(b, g)), uolong(d.value() / g));
  } catch (const xfol_overflow&) {
  }
  // Scale l.a * r.a and offset l.b + l.a * r.b, in this order of rounding.
  const double s = l.geta();
  const double c = r.getb() * s;
  const double offset = l.getb() + c;
  const double scale = r.geta() * s;
  return XFFACT(scale, offset);
}

const XFFACT& XFFACT::operator*=(const XFFACT& r) {
  // Reads r in full before writing, so f *= f works and a throw leaves this factor as it was.
  *this = *this * r;
  return *this;
}

XFFACT operator/(int n, const XFFACT& f) {
  if (n != 1) {
    throw xfbadnumber();
  }
  const qzxf_long an = static_cast<qzxf_long>(f.m_anum);
  if (an == 0) {
    // A constant map has no inverse.
    throw xfzerodivide();
  }
  try {
    // g(y) = (den * y - bnum) / anum, both parts negated when anum < 0 to keep den positive.
    if (an > 0) {
      const olong a(f.m_den);
      const olong b = 0 - f.m_bnum;
      return XFFACT(a, b, uolong(static_cast<qzxf_ulong>(an)));
    }
    const olong a = -olong(f.m_den);
    const olong b = f.m_bnum;
    const olong d = 0 - f.m_anum;
    return XFFACT(a, b, uolong(static_cast<qzxf_ulong>(static_cast<qzxf_long>(d))));
  } catch (const xfol_overflow&) {
  }
  const double den = static_cast<double>(static_cast<qzxf_long>(f.m_den));
  const double a = static_cast<double>(an);
  const double scale = den / a;
  const double offset = -static_cast<double>(static_cast<qzxf_long>(f.m_bnum)) / a;
  return XFFACT(scale, offset);
}

int XFFACT::shift(qzxf_long n) {
  try {
    const olong t = m_anum * olong(n);
    const olong b = m_bnum - t;
    m_bnum = b;
    return 1;
  } catch (const xfol_overflow&) {
  }
  const double s = geta();
  const double offset = getb() - static_cast<double>(n) * s;
  SetFromDouble(s, offset);
  return 0;
}

int operator==(const XFFACT& p, const XFFACT& q) {
  if (static_cast<qzxf_long>(p.m_anum) != static_cast<qzxf_long>(q.m_anum)) {
    return 0;
  }
  if (static_cast<qzxf_long>(p.m_bnum) != static_cast<qzxf_long>(q.m_bnum)) {
    return 0;
  }
  const qzxf_long pd = static_cast<qzxf_long>(p.m_den);
  const qzxf_long qd = static_cast<qzxf_long>(q.m_den);
  return pd == qd ? 1 : 0;
}

int operator!=(const XFFACT& p, const XFFACT& q) {
  return (p == q) ? 0 : 1;
}
