// qzxform/factor.h
//
// The base of the library: the allocation base `Qzxf_nd`, the error classes, the overflow-guarded
// 32-bit integers, the exact one-dimensional coordinate map `XFFACT`, the ranges it maps and the
// mapping modes.
//
// A factor is computed exactly in guarded 32-bit integers and reduced to lowest terms; where an
// intermediate value would overflow, the operation approximates the same map from doubles.
// Integer coordinates are mapped exactly, in 64-bit integers, with one rounding chosen by the
// mode. docs/rounding.md explains the two rounding rules and the floor division.
//
// Errors come in two families that share no base. `xfexcept` and the five classes derived from
// it report bad arguments, formats and numbers. `xfol_overflow` and its three classes report
// 32-bit overflow of the guarded integers; the factor operations catch them and approximate, so
// of that family only `xfol_castoverflow` reaches a caller: a denominator above 2^31 - 1 being
// read, or a double too large for the integer it would become. Every error is an empty object: its
// class is the whole report.

#ifndef QZXFORM_FACTOR_H_
#define QZXFORM_FACTOR_H_

#include <cstddef>

#include "qzxform/platform.h"

// Qzxf_nd
//
// The allocation base of the library's value classes and of the interfaces that callers
// implement. Objects of derived classes are allocated and freed through this one pair of
// operators, defined in the library, so a block that the caller creates with `new` may be
// deleted by the library. Copy assignment copies nothing. On ELF platforms (not on Windows, not
// in sanitizer builds, not with -DQZXF_SMALL_OBJECT_CACHE=OFF) blocks of up to 256 bytes that a
// thread frees are kept on that thread's free list for its next allocations of that size; an
// object may be created on one thread and deleted on another.
class QZXF_API Qzxf_nd {
 public:
  // Takes `size` bytes from the standard heap; throws std::bad_alloc when there are none.
  static void* operator new(std::size_t size);
  // Returns memory taken by operator new; a null pointer is allowed.
  static void operator delete(void* p);

  Qzxf_nd() = default;
  Qzxf_nd(const Qzxf_nd&) = default;
  Qzxf_nd& operator=(const Qzxf_nd&) { return *this; }
};

// The error classes. Catch them by class; each is empty and thrown by value.

// Thrown by the stretch when a step makes no progress; base of the argument errors below.
class QZXF_API xfexcept {};
// A cursor needs its current plane or block and has none.
class QZXF_API xfbadparams : public xfexcept {};
// A factor built from a range whose two ends are equal, an integer mapping with no divisor (den 0
// forwards, anum 0 backwards), or the inverse of a constant map.
class QZXF_API xfzerodivide : public xfexcept {};
// The numerator of a factor or transform inversion is not 1.
class QZXF_API xfbadnumber : public xfexcept {};
// Source and destination of a stretch differ in plane count or row format.
class QZXF_API xfsrcdstdiffmt : public xfexcept {};
// The row format of a plane to be stretched is not valid.
class QZXF_API xfbadformat : public xfexcept {};

// Base of the overflow family; never thrown by itself.
class QZXF_API xfol_overflow {};
// An unsigned value above 2147483647 converted to the signed type (a denominator read), or a
// double that does not fit the integer it is converted to.
class QZXF_API xfol_castoverflow : public xfol_overflow {};
// The negation of -2147483648.
class QZXF_API xfol_unaryminusoverflow : public xfol_overflow {};
// A sum, difference or product that does not fit its 32-bit type.
class QZXF_API xfol_addoverflow : public xfol_overflow {};

// The guarded integers
//
// `olong` holds a signed and `uolong` an unsigned 32-bit integer. Every operation computes the
// exact result in 64 bits and throws an `xfol_overflow` error when it does not fit the 32-bit
// type, so a factor's integer steps either succeed exactly or fail before they produce anything.
// They appear here only because `XFFACT` stores its fields in them: their operations are internal
// to the library and not exported, so a caller's program cannot use them.
class uolong;
namespace qzxf::detail {
struct FactorFields;
}

class olong {
 public:
  olong(qzxf_long v);  // implicit, so that plain integers mix in; throws nothing
  // Throws xfol_castoverflow when u exceeds 2147483647.
  explicit olong(const uolong& u);
  explicit operator qzxf_long() const;  // throws nothing

  // Throws xfol_unaryminusoverflow for -2147483648.
  olong operator-() const;

 private:
  qzxf_long m_v;
};

// Each throws xfol_addoverflow when the exact result lies outside [-2^31, 2^31 - 1].
olong operator+(const olong& a, const olong& b);
olong operator-(const olong& a, const olong& b);
olong operator*(const olong& a, const olong& b);

class uolong {
 public:
  uolong(qzxf_ulong v);  // throws nothing
  // Throws xfol_castoverflow when the value exceeds 2147483647.
  explicit operator qzxf_long() const;
  // The stored value, unchecked.
  qzxf_ulong value() const;

 private:
  qzxf_ulong m_v;
};

// Throws xfol_addoverflow when the exact product exceeds 4294967295.
uolong operator*(const uolong& a, const uolong& b);

// The mapping modes of the integer forms of `XForm` and `RevXForm`. A single coordinate tests
// only bit 0x10: set, it is rounded to the nearest integer with a tie going up; clear, it names
// the cell [v, v + 1) whose centre is mapped and floored. A `QZ_RANGE` is mapped through doubles
// and rounded outward only for the exact values 0x30 and 0x40; any other value maps each end as
// a single coordinate. docs/rounding.md works an example of each rule.
constexpr int XFMODE_NEAREST = 0x10;
constexpr int XFMODE_CENTER = 0x20;
constexpr int XFMODE_OUTWARD = 0x30;          // start rounded down, end up
constexpr int XFMODE_OUTWARD_ORDERED = 0x40;  // as XFMODE_OUTWARD, ends swapped if reversed

// QZ_RANGE, QZ_RANGED
//
// Two coordinates on one axis, start then end, of integers or doubles. Neither order nor
// inclusion is implied: for a rectangle, start is its left (top) edge and end its right (bottom)
// edge, which lies outside it.
struct QZ_RANGE {
  qzxf_long start;
  qzxf_long end;
  QZ_RANGE(qzxf_long s, qzxf_long e) : start(s), end(e) {}
};

struct QZ_RANGED {
  double start;
  double end;
  QZ_RANGED(double s, double e) : start(s), end(e) {}
};

// XFFACT
//
// An exact affine map f(x) = (anum * x + bnum) / den between two integer axes, and its inverse
// g(y) = (den * y - bnum) / anum. A factor built from ranges, from doubles or by the algebra is
// held in lowest terms with den >= 1, so two factors stand for the same map exactly when their
// fields are equal. Built from a source and a destination range it maps one onto the other
// exactly; where an intermediate value overflows 32 bits it approximates the map from doubles,
// choosing the denominator from the smaller of the magnitudes of scale and offset.
//
//   XFFACT f(0, 640, 0, 480);      // 3/4: anum 3, bnum 0, den 4
//   qzxf_long x = 100;
//   f.XForm(x, XFMODE_NEAREST);    // x becomes 75
//
// An approximation can have a den above 2147483647 (from tiny scales and offsets); every read of
// such a den as a number (den, geta, getb, the mapping members, the equality test and the
// fallbacks of the algebra) throws xfol_castoverflow. An operation that throws leaves the factor
// it was to change with its old fields.
class QZXF_API XFFACT : public Qzxf_nd {
 public:
  // anum 1, bnum 1, den 1: the map x -> x + 1, not the identity (that is XFFACT(0, 1, 0, 1)).
  // Throws nothing.
  XFFACT();
  // The map taking s0 to d0 and s1 to d1, so [s0, s1) onto [d0, d1). Throws xfzerodivide when
  // s0 == s1 or d0 == d1; xfol_castoverflow when the exact steps overflow and the approximation's
  // scale or offset lies outside [-2^31, 2^31 - 1].
  XFFACT(qzxf_long s0, qzxf_long s1, qzxf_long d0, qzxf_long d1);
  // The approximation of f(x) = a * x + b. Its den comes from the smaller magnitude (from the
  // other one when a value is 0; both 0 give 0, 0, 1), is at most 2^32 - 1, and is lowered where
  // the larger value times it would leave 31 bits. Throws xfol_castoverflow when a or b is not
  // finite or lies outside [-2^31, 2^31 - 1].
  XFFACT(double a, double b);
  // Copy the three fields; throw nothing.
  XFFACT(const XFFACT& other) = default;
  XFFACT& operator=(const XFFACT& other);

  // The numerators as stored; never throw.
  qzxf_long anum() const;
  qzxf_long bnum() const;
  // Throws xfol_castoverflow when den exceeds 2147483647 (as do geta and getb).
  qzxf_ulong den() const;
  double geta() const;  // anum / den
  double getb() const;  // bnum / den

  // The mapping members change only their argument, and leave it unchanged when they throw.
  // All throw xfol_castoverflow when den exceeds 2147483647, before anything else.

  // v becomes f(v) rounded by the mode; the low 32 bits of the exact result are kept. Throws
  // xfzerodivide when den is 0.
  void XForm(qzxf_long& v, int mode) const;
  // v becomes g(v) rounded by the mode. Throws xfzerodivide when anum is 0.
  void RevXForm(qzxf_long& v, int mode) const;
  // v becomes f(v) (or g(v)) in double arithmetic, rounded at each step.
  void XForm(double& v) const;
  void RevXForm(double& v) const;
  // Both ends mapped as the mode says. In modes XFMODE_OUTWARD and XFMODE_OUTWARD_ORDERED throws
  // xfol_castoverflow when a mapped end is not finite or lies outside the signed 64-bit range;
  // in other modes throws as the single coordinate form does.
  void XForm(QZ_RANGE& r, int mode) const;
  void RevXForm(QZ_RANGE& r, int mode) const;
  // Both ends mapped by the double form; never swapped.
  void XForm(QZ_RANGED& r) const;
  void RevXForm(QZ_RANGED& r) const;

  // This factor becomes the map x -> f(r(x)); throws as operator* does.
  const XFFACT& operator*=(const XFFACT& r);
  // This factor becomes x -> f(x - n). Returns 1 when exact, 0 when approximated; throws
  // xfol_castoverflow when the approximation reads a den above 2147483647 or its offset leaves
  // the 32-bit range.
  int shift(qzxf_long n);

  friend XFFACT operator*(const XFFACT& l, const XFFACT& r);
  friend XFFACT operator/(int n, const XFFACT& f);
  friend int operator==(const XFFACT& p, const XFFACT& q);
  // The library's C interface carries factors as plain records of the three fields.
  friend struct qzxf::detail::FactorFields;

 private:
  // Stores the three values as they are, unreduced.
  XFFACT(olong anum, olong bnum, uolong den);
  // Replaces all three fields by the approximation of a * x + b; throws xfol_castoverflow (with
  // the fields unchanged) when a or b is not finite or lies outside [-2^31, 2^31 - 1].
  void SetFromDouble(double a, double b);

  olong m_anum;
  olong m_bnum;
  uolong m_den;
};

// The free operators. They are declared after the class because GCC ignores dllimport on a friend
// declaration that follows an imported declaration of the same function.

// Composition: the map x -> l(r(x)), r applied first. Exact when every guarded step fits, else
// approximated from doubles. Throws xfol_castoverflow when the approximation reads a den above
// 2147483647 (always so when r's den is above it) or its scale or offset leaves the 32-bit range.
QZXF_API XFFACT operator*(const XFFACT& l, const XFFACT& r);
// Inversion: 1 / f is the inverse map. Throws xfbadnumber when n is not 1, then xfzerodivide when
// f.anum() is 0 (a constant map has no inverse), and xfol_castoverflow as operator* does.
QZXF_API XFFACT operator/(int n, const XFFACT& f);
// 1 when the three fields are equal, else 0. Throws xfol_castoverflow when the numerators are
// equal and a den exceeds 2147483647.
QZXF_API int operator==(const XFFACT& p, const XFFACT& q);
// 1 when operator== gives 0, else 0; throws as operator== does.
QZXF_API int operator!=(const XFFACT& p, const XFFACT& q);

#endif  // QZXFORM_FACTOR_H_
