// qzxform/factor.h
//
// The base of the library: the allocation base `Qzxf_nd`, the error classes, the overflow-guarded
// 32-bit integers and the exact one-dimensional coordinate map `XFFACT`.
//
// Errors come in two families that share no base. `xfexcept` and the five classes derived from
// it report bad arguments, formats and numbers. `xfol_overflow` and its three classes report
// 32-bit overflow of the guarded integers; the factor operations catch them and approximate, so
// of that family only `xfol_castoverflow` (a denominator above 2^31 - 1 being read) reaches a
// caller. Every error is an empty object: its class is the whole report.

#ifndef QZXFORM_FACTOR_H_
#define QZXFORM_FACTOR_H_

#include <cstddef>

#include "qzxform/platform.h"

// Qzxf_nd
//
// The allocation base of the library's value classes and of the interfaces that callers
// implement. Objects of derived classes are allocated and freed through this one pair of
// operators, defined in the library, so a block that the caller creates with `new` may be
// deleted by the library. Copy assignment copies nothing.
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
// A factor built from a range whose two ends are equal, or a mapping with no divisor.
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

#endif  // QZXFORM_FACTOR_H_
