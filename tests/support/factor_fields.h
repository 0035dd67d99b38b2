// The three fields of a factor as one comparable, printable value, for the factor tests.
#ifndef QZXFORM_TESTS_SUPPORT_FACTOR_FIELDS_H_
#define QZXFORM_TESTS_SUPPORT_FACTOR_FIELDS_H_

#include <cstring>
#include <ostream>

#include "qzxform/factor.h"

namespace qzxf_test {

struct Fields {
  qzxf_long anum;
  qzxf_long bnum;
  qzxf_ulong den;
  bool operator==(const Fields& o) const {
    return anum == o.anum && bnum == o.bnum && den == o.den;
  }
};

inline std::ostream& operator<<(std::ostream& os, const Fields& f) {
  return os << "(" << f.anum << ", " << f.bnum << ", " << f.den << ")";
}

// The fields as stored. `den()` throws above 2^31 - 1, yet such dens are results worth checking
// too, so the den is copied from the object's representation (the class has no virtual functions
// and holds two signed and one unsigned 32-bit value, in that order) and, where it is readable,
// confirmed by `den()`.
inline Fields FieldsOf(const XFFACT& f) {
  static_assert(sizeof(XFFACT) == 12, "XFFACT holds exactly three 32-bit fields");
  Fields out{f.anum(), f.bnum(), 0};
  std::memcpy(&out.den, reinterpret_cast<const unsigned char*>(&f) + 8, sizeof(out.den));
  if (out.den <= 2147483647u && f.den() != out.den) {
    out.den = 0;  // cannot happen while the layout is as above; shows up as a wrong den
  }
  return out;
}

}  // namespace qzxf_test

#endif  // QZXFORM_TESTS_SUPPORT_FACTOR_FIELDS_H_
