// QZXFORM: the separable two-dimensional transform, one factor per axis. Every member hands its
// axes to the factors in a fixed order (x before y, except the free product and inverse, which do
// y first); that order decides which error a caller sees and what is already written when an
// axis fails, so keep it.
#include "qzxform/transform.h"

QZXFORM::QZXFORM() : m_x(0, 1, 0, 1), m_y(0, 1, 0, 1) {}

QZXFORM::QZXFORM(const tagRECT& src, const tagRECT& dst)
    : m_x(src.left, src.right, dst.left, dst.right),
      m_y(src.top, src.bottom, dst.top, dst.bottom) {}

QZXFORM::QZXFORM(const XFFACT& x, const XFFACT& y) : m_x(x), m_y(y) {}

QZXFORM& QZXFORM::operator=(const QZXFORM& other) {
  Qzxf_nd::operator=(other);
  m_x = other.m_x;
  m_y = other.m_y;
  return *this;
}

const QZXFORM& QZXFORM::operator*=(const QZXFORM& other) {
  m_x *= other.m_x;
  m_y *= other.m_y;
  return *this;
}

const XFFACT& QZXFORM::GetXFactor() const {
  return m_x;
}

const XFFACT& QZXFORM::GetYFactor() const {
  return m_y;
}

int QZXFORM::shiftx(qzxf_long dx) {
  return m_x.shift(dx);
}

int QZXFORM::shifty(qzxf_long dy) {
  return m_y.shift(dy);
}

int QZXFORM::shift(qzxf_long dx, qzxf_long dy) {
  // Both axes are shifted whatever the first result was.
  const int exact_x = m_x.shift(dx);
  const int exact_y = m_y.shift(dy);
  return (exact_x == 1 && exact_y == 1) ? 1 : 0;
}

void QZXFORM::ExtractOptions(int option, int& xmode, int& ymode) {
  if ((option & 0x70) != 0) {
    xmode = option & 0x70;
    ymode = option & 0x70;
  } else {
    xmode = 0x10 * (1 + (option & 0x03));
    ymode = 0x10 * (1 + ((option & 0x0C) >> 2));
  }
}

void QZXFORM::XForm(tagPOINT& p, int option) const {
  int xmode = 0;
  int ymode = 0;
  ExtractOptions(option, xmode, ymode);
  m_x.XForm(p.x, xmode);
  m_y.XForm(p.y, ymode);
}

void QZXFORM::RevXForm(tagPOINT& p, int option) const {
  int xmode = 0;
  int ymode = 0;
  ExtractOptions(option, xmode, ymode);
  m_x.RevXForm(p.x, xmode);
  m_y.RevXForm(p.y, ymode);
}

void QZXFORM::XForm(QZ_POINTD& p) const {
  m_x.XForm(p.x);
  m_y.XForm(p.y);
}

void QZXFORM::RevXForm(QZ_POINTD& p) const {
  m_x.RevXForm(p.x);
  m_y.RevXForm(p.y);
}

// The rectangle forms map into local ranges and write back only when both axes succeeded.

void QZXFORM::XForm(tagRECT& r, int option) const {
  int xmode = 0;
  int ymode = 0;
  ExtractOptions(option, xmode, ymode);
  QZ_RANGE x(r.left, r.right);
  QZ_RANGE y(r.top, r.bottom);
  m_x.XForm(x, xmode);
  m_y.XForm(y, ymode);
  r.left = x.start;
  r.right = x.end;
  r.top = y.start;
  r.bottom = y.end;
}

void QZXFORM::RevXForm(tagRECT& r, int option) const {
  int xmode = 0;
  int ymode = 0;
  ExtractOptions(option, xmode, ymode);
  QZ_RANGE x(r.left, r.right);
  QZ_RANGE y(r.top, r.bottom);
  m_x.RevXForm(x, xmode);
  m_y.RevXForm(y, ymode);
  r.left = x.start;
  r.right = x.end;
  r.top = y.start;
  r.bottom = y.end;
}

void QZXFORM::XForm(QZ_RECTD& r) const {
  QZ_RANGED x(r.left, r.right);
  QZ_RANGED y(r.top, r.bottom);
  m_x.XForm(x);
  m_y.XForm(y);
  r.left = x.start;
  r.right = x.end;
  r.top = y.start;
  r.bottom = y.end;
}

void QZXFORM::RevXForm(QZ_RECTD& r) const {
  QZ_RANGED x(r.left, r.right);
  QZ_RANGED y(r.top, r.bottom);
  m_x.RevXForm(x);
  m_y.RevXForm(y);
  r.left = x.start;
  r.right = x.end;
  r.top = y.start;
  r.bottom = y.end;
}

QZXFORM operator*(const QZXFORM& a, const QZXFORM& b) {
  const XFFACT y = a.m_y * b.m_y;
  const XFFACT x = a.m_x * b.m_x;
  return QZXFORM(x, y);
}

QZXFORM operator/(int n, const QZXFORM& t) {
  const XFFACT y = n / t.m_y;
  const XFFACT x = n / t.m_x;
  return QZXFORM(x, y);
}

int operator==(const QZXFORM& a, const QZXFORM& b) {
  if ((a.GetXFactor() == b.GetXFactor()) == 0) {
    return 0;
  }
  return (a.GetYFactor() == b.GetYFactor()) ? 1 : 0;
}

int operator!=(const QZXFORM& a, const QZXFORM& b) {
  return (a == b) ? 0 : 1;
}
