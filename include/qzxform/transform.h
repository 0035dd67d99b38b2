// qzxform/transform.h
//
// Two-dimensional coordinate transforms. A `QZXFORM` is separable: one `XFFACT` maps x
// coordinates, a second one maps y coordinates, and the axes never mix. It is built from a source
// rectangle and a destination rectangle, maps integer points and rectangles with a per-axis
// mapping mode chosen by an option word, maps points and rectangles of doubles exactly as the
// factors' double forms do, and composes, inverts, shifts and compares axis by axis through the
// factor algebra. `QZ_POINTD` and `QZ_RECTD` are the double records of its signatures.

#ifndef QZXFORM_TRANSFORM_H_
#define QZXFORM_TRANSFORM_H_

#include "qzxform/factor.h"
#include "qzxform/platform.h"

// A point of doubles.
struct QZXF_API QZ_POINTD {
  double x;
  double y;
};

// A rectangle of doubles, with the field order of tagRECT. Never normalised: a mirroring map
// leaves left > right (or top > bottom).
struct QZXF_API QZ_RECTD {
  double left;
  double top;
  double right;
  double bottom;
};

// QZXFORM
//
// A separable map of the plane: x' = X(x), y' = Y(y), where X and Y are factors. Built from two
// rectangles it takes src's left and right edges onto dst's, and its top and bottom edges onto
// dst's; edges are mapped as edges, so the half-open src becomes the half-open dst. `XForm` maps
// forwards (source to destination), `RevXForm` backwards. The stretch engine expects a transform
// that runs from its destination to its source, so build that one with the destination first.
//
// The option word of the integer point and rectangle members picks each axis's mapping mode:
// if any of bits 0x70 is set, (option & 0x70) is the mode of both axes; otherwise bits 0-1 pick
// the x mode and bits 2-3 the y mode, 0 -> XFMODE_NEAREST, 1 -> XFMODE_CENTER,
// 2 -> XFMODE_OUTWARD, 3 -> XFMODE_OUTWARD_ORDERED. Bits from 0x80 up are ignored, so 0 selects
// XFMODE_NEAREST on both axes and 0x0D selects XFMODE_CENTER on x and XFMODE_OUTWARD_ORDERED
// on y.
//
// Errors come from the factors: xfol_castoverflow wherever a factor's den above 2^31 - 1 has to
// be read (such factors arise from products), xfzerodivide where a reverse integer mapping or an
// inversion meets a constant axis (anum 0, which only an approximation gives: a product, or an
// overflowing axis whose scale is tiny beside its offset). Results outside the 32-bit range are
// not detected. Each factor keeps the invariants of XFFACT (lowest terms, den >= 1). A transform
// is a plain value; copy it freely.
//
//   tagRECT src = {0, 0, 640, 480}, dst = {0, 0, 320, 240};
//   QZXFORM t(src, dst);               // both factors 1/2
//   tagRECT r = {10, 10, 21, 21};
//   t.XForm(r, XFMODE_OUTWARD);        // r becomes {5, 5, 11, 11}
class QZXF_API QZXFORM : public Qzxf_nd {
 public:
  // The identity on both axes. Throws nothing.
  QZXFORM();
  // Maps src onto dst, x factor first. Throws xfzerodivide when src or dst has zero width or
  // height, and xfol_castoverflow when an axis whose exact factor overflows has a scale or offset
  // outside the 32-bit range.
  QZXFORM(const tagRECT& src, const tagRECT& dst);
  // Copies both factors. Throws nothing.
  QZXFORM(const QZXFORM& other) = default;
  // Assigns the x factor, then the y factor. Throws nothing.
  QZXFORM& operator=(const QZXFORM& other);

  // Composes in place: x = x * other.x, then y = y * other.y (other is applied first). Throws
  // xfol_castoverflow from a product's fallback (a den above 2^31 - 1 read, or an approximation
  // out of range); a failure of the y product leaves the x factor already changed.
  const QZXFORM& operator*=(const QZXFORM& other);

  // The factors, for callers that map one axis by itself. Throw nothing.
  const XFFACT& GetXFactor() const;
  const XFFACT& GetYFactor() const;

  // Move the source origin: afterwards dx (dy) goes where 0 went. Each returns 1 when the
  // shifted factor is exact and 0 when it was approximated. Throw xfol_castoverflow when the
  // approximation reads a den above 2^31 - 1 or its offset leaves the 32-bit range; the factor is
  // then unchanged.
  int shiftx(qzxf_long dx);
  int shifty(qzxf_long dy);
  // Shifts x by dx, then y by dy (always both); 1 when both are exact. If the x shift throws,
  // nothing is shifted; if the y shift throws, x is already shifted.
  int shift(qzxf_long dx, qzxf_long dy);

  // Integer points: x by the x factor, then y by the y factor, each in its axis's mode (a single
  // coordinate only looks at bit 0x10 of the mode). Throw xfol_castoverflow for a den above
  // 2^31 - 1, and xfzerodivide for den 0 (XForm) or anum 0 (RevXForm); when y fails, the
  // point's x has already been written.
  void XForm(tagPOINT& p, int option) const;
  void RevXForm(tagPOINT& p, int option) const;
  // Points of doubles: x, then y, in double arithmetic. Throw xfol_castoverflow for a den above
  // 2^31 - 1 (x already written when y fails).
  void XForm(QZ_POINTD& p) const;
  void RevXForm(QZ_POINTD& p) const;

  // Integer rectangles: (left, right) as an x range and (top, bottom) as a y range, each mapped
  // in its axis's mode; the rectangle is written only after both have been mapped, so on any
  // error it is unchanged. Throw xfol_castoverflow for a den above 2^31 - 1 or, in modes 0x30 and
  // 0x40, for an edge whose image is not finite or not a 64-bit value (RevXForm on a constant
  // axis); xfzerodivide for den 0 (XForm) or anum 0 (RevXForm) in the other modes.
  void XForm(tagRECT& r, int option) const;
  void RevXForm(tagRECT& r, int option) const;
  // Rectangles of doubles, mapped edge by edge in double arithmetic and never reordered. Throw
  // xfol_castoverflow for a den above 2^31 - 1; the rectangle is then unchanged.
  void XForm(QZ_RECTD& r) const;
  void RevXForm(QZ_RECTD& r) const;

 private:
  // Copies the two factors as they are.
  QZXFORM(const XFFACT& x, const XFFACT& y);

  // Splits an option word into the x and the y mapping mode.
  static void ExtractOptions(int option, int& xmode, int& ymode);

  friend QZXFORM operator*(const QZXFORM& a, const QZXFORM& b);
  friend QZXFORM operator/(int n, const QZXFORM& t);

  XFFACT m_x, m_y;
};

// The free operators, declared after the class so that mingw keeps their dllimport (GCC ignores
// it on a declaration that follows the friend one).

// The product: maps by b first, then by a. The y product is computed first. Throws
// xfol_castoverflow from a product's fallback (a den above 2^31 - 1 read, or an approximation out
// of range).
QZXF_API QZXFORM operator*(const QZXFORM& a, const QZXFORM& b);
// The inverse 1 / t, which maps t's destination back onto its source; the y factor is inverted
// first. Throws xfbadnumber when n is not 1; xfzerodivide when an axis is constant (anum 0);
// xfol_castoverflow when an inversion's fallback reads a den above 2^31 - 1 or is out of range.
QZXF_API QZXFORM operator/(int n, const QZXFORM& t);
// 1 when both pairs of factors have equal fields, else 0; the y factors are compared only when
// the x factors are equal. Throws xfol_castoverflow when a compared pair has equal numerators and
// a den above 2^31 - 1.
QZXF_API int operator==(const QZXFORM& a, const QZXFORM& b);
// 1 exactly when operator== gives 0; throws as operator== does.
QZXF_API int operator!=(const QZXFORM& a, const QZXFORM& b);

#endif  // QZXFORM_TRANSFORM_H_
