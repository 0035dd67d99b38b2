// The eight mapping members of XFFACT. Integer coordinates are mapped exactly in 64 bits and end
// in one floor division; docs/rounding.md shows why the half-steps below give the two rounding
// rules for every sign and parity.
#include <cstdint>

#include "qzxform/factor.h"
#include "rational/rational_detail.h"

using qzxf::detail::FloorDiv;
using qzxf::detail::HalfFloor;
using qzxf::detail::Low32;

namespace {

bool NearestMode(int mode) {
  return (mode & XFMODE_NEAREST) != 0;
}

bool RealRangeMode(int mode) {
  return mode == XFMODE_OUTWARD || mode == XFMODE_OUTWARD_ORDERED;
}

}  // namespace

// nearest: floor(f(v) + 1/2), a tie going up; centre: floor(f(v + 1/2)).
void XFFACT::XForm(qzxf_long& v, int mode) const {
  const qzxf_long den = static_cast<qzxf_long>(m_den);
  if (den == 0) {
    throw xfzerodivide();
  }
  const qzxf_long an = static_cast<qzxf_long>(m_anum);
  std::int64_t t = static_cast<std::int64_t>(an) * v;
  t += static_cast<qzxf_long>(m_bnum);
  if (NearestMode(mode)) {
    t += den >> 1;
  } else {
    // Rounded toward minus infinity: truncation would be one too large for some odd negative an.
    t += HalfFloor(an);
  }
  v = Low32(FloorDiv(t, den));
}

// g(v) = (den * v - bnum) / anum; the divisor is made positive by negating both parts, and the
// half-steps below are the ones under which the two rules still hold after that negation.
void XFFACT::RevXForm(qzxf_long& v, int mode) const {
  const qzxf_long den = static_cast<qzxf_long>(m_den);
  const qzxf_long an = static_cast<qzxf_long>(m_anum);
  if (an == 0) {
    throw xfzerodivide();
  }
  std::int64_t t = static_cast<std::int64_t>(den) * v;
  t -= static_cast<qzxf_long>(m_bnum);
  if (NearestMode(mode)) {
    t += an / 2;
  } else {
    t += den >> 1;
    if ((den & 1) != 0 && an < 0) {
      t += 1;
    }
  }
  std::int64_t q = an;
  if (an < 0) {
    q = -q;
    t = -t;
  }
  v = Low32(FloorDiv(t, q));
}

void XFFACT::XForm(double& v) const {
  const double den = static_cast<double>(static_cast<qzxf_long>(m_den));
  const double t = static_cast<double>(static_cast<qzxf_long>(m_anum)) * v;
  const double u = t + static_cast<double>(static_cast<qzxf_long>(m_bnum));
  v = u / den;
}

void XFFACT::RevXForm(double& v) const {
  const double den = static_cast<double>(static_cast<qzxf_long>(m_den));
  const double t = den * v;
  const double u = t - static_cast<double>(static_cast<qzxf_long>(m_bnum));
  v = u / static_cast<double>(static_cast<qzxf_long>(m_anum));
}

namespace {

// The outward rounding shared by both directions: the mapped ends ds and de become the smallest
// integer range holding them; both are converted before r is written.
void StoreOutward(QZ_RANGE& r, double ds, double de, int mode) {
  qzxf_long s;
  qzxf_long e;
  if (mode == XFMODE_OUTWARD_ORDERED && ds > de) {
    s = qzxf::detail::FloorToLong(de);
    e = qzxf::detail::CeilToLong(ds);
  } else {
    s = qzxf::detail::FloorToLong(ds);
    e = qzxf::detail::CeilToLong(de);
  }
  r.start = s;
  r.end = e;
}

}  // namespace

void XFFACT::XForm(QZ_RANGE& r, int mode) const {
  if (RealRangeMode(mode)) {
    double ds = static_cast<double>(r.start);
    double de = static_cast<double>(r.end);
    XForm(ds);
    XForm(de);
    StoreOutward(r, ds, de, mode);
    return;
  }
  // Each end by itself; the start is written only once the end cannot fail any more (the end
  // fails exactly when the start does, so this only keeps the range whole on an error).
  qzxf_long s = r.start;
  qzxf_long e = r.end;
  XForm(s, mode);
  XForm(e, mode);
  r.start = s;
  r.end = e;
}

void XFFACT::RevXForm(QZ_RANGE& r, int mode) const {
  if (RealRangeMode(mode)) {
    double ds = static_cast<double>(r.start);
    double de = static_cast<double>(r.end);
    RevXForm(ds);
    RevXForm(de);
    StoreOutward(r, ds, de, mode);
    return;
  }
  qzxf_long s = r.start;
  qzxf_long e = r.end;
  RevXForm(s, mode);
  RevXForm(e, mode);
  r.start = s;
  r.end = e;
}

void XFFACT::XForm(QZ_RANGED& r) const {
  XForm(r.start);
  XForm(r.end);
}

void XFFACT::RevXForm(QZ_RANGED& r) const {
  RevXForm(r.start);
  RevXForm(r.end);
}
