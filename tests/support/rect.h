// A rectangle from its four edges in one expression, for the tests: R(left, top, right, bottom).
#ifndef QZXFORM_TESTS_SUPPORT_RECT_H_
#define QZXFORM_TESTS_SUPPORT_RECT_H_

#include "qzxform/platform.h"

namespace qzxf_test {

inline tagRECT R(qzxf_long l, qzxf_long t, qzxf_long r, qzxf_long b) {
  tagRECT x;
  x.left = l;
  x.top = t;
  x.right = r;
  x.bottom = b;
  return x;
}

}  // namespace qzxf_test

#endif  // QZXFORM_TESTS_SUPPORT_RECT_H_
