// XFFACT through the shared library, as a caller uses it: construction from ranges and from
// doubles, the accessors, and the error classes that construction and reading raise.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "qzxform/factor.h"
#include "support/factor_fields.h"

namespace {

using qzxf_test::Fields;
using qzxf_test::FieldsOf;

TEST(FactorFromRanges, ExactResultsInLowestTerms) {
  struct Case {
    qzxf_long s0, s1, d0, d1;
    Fields want;
  };
  const Case cases[] = {
      {0, 3, 0, 4, {4, 0, 3}},
      {0, 6, 0, 8, {4, 0, 3}},
      {0, 640, 0, 480, {3, 0, 4}},
      {0, 1, 0, 1, {1, 0, 1}},
      {100, 300, 0, 50, {1, -100, 4}},
      {0, 3, 1, 5, {4, 3, 3}},
      {-1, 1, 0, 1, {1, 1, 2}},
      {0, 4, 4, 0, {-1, 4, 1}},
      {10, 0, 0, 5, {-1, 10, 2}},  // source ends reversed: den stays positive
      {0, 2, 0, -3, {-3, 0, 2}},
      {0, -2, 0, 3, {-3, 0, 2}},
      {40000, 40003, 50000, 50007, {7, -130000, 3}},  // products near 2^31 still fit
      {0, 3, 5, -1, {-2, 5, 1}},
      {0, 40000, 7, 40000, {39993, 280000, 40000}},
      {0, 100001, 0, 100000, {100000, 0, 100001}},
      {0, 46341, 0, 1, {1, 0, 46341}},
      {0, 1, 0, -65536, {-65536, 0, 1}},
      {0, 1, 1, 32769, {32768, 1, 1}},
      {0, 65535, 0, 65536, {65536, 0, 65535}},
      {0, 1, 0, INT32_MIN, {INT32_MIN, 0, 1}},
      // A difference of exactly -2^31 fits, in either order of the source ends; its negation
      // would not, and the approximation would not give the same factor.
      {0, 3, 0, INT32_MIN, {INT32_MIN, 0, 3}},
      {3, 0, INT32_MIN, 0, {INT32_MIN, 0, 3}},
      // The widest exact results: both differences reach +-(2^31 - 1) without overflowing.
      {0, INT32_MAX, 0, INT32_MAX, {1, 0, 1}},
      {-1, INT32_MAX - 1, 0, 1, {1, 1, INT32_MAX}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "XFFACT(" << c.s0 << ", " << c.s1 << ", " << c.d0 << ", " << c.d1 << ")");
    EXPECT_EQ(FieldsOf(XFFACT(c.s0, c.s1, c.d0, c.d1)), c.want);
  }
}

TEST(FactorFromRanges, EqualEndsThrowZeroDivide) {
  EXPECT_THROW(XFFACT(5, 5, 0, 1), xfzerodivide);
  EXPECT_THROW(XFFACT(0, 1, 7, 7), xfzerodivide);
  // Tested before anything is computed, even where the computation would overflow.
  EXPECT_THROW(XFFACT(INT32_MIN, INT32_MIN, INT32_MIN, INT32_MAX), xfzerodivide);
}

TEST(FactorFromRanges, OverflowFallsBackToTheDoubleApproximation) {
  struct Case {
    const char* what;
    qzxf_long s0, s1, d0, d1;
    Fields want;
  };
  const Case cases[] = {
      {"50003 * 60000 overflows", 50000, 50003, 60000, 60007, {65536, -1591596667, 28087}},
      // Offset 0 in the approximation: the scale alone picks the denominator.
      {"120000 * 50000 overflows, offset 0", 60000, 120000, 50000, 100000, {54613, 0, 65536}},
      {"d1 - d0 = 2^32 - 1 overflows", 0, 4, INT32_MIN, INT32_MAX, {1073741824, INT32_MIN, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(FieldsOf(XFFACT(c.s0, c.s1, c.d0, c.d1)), c.want);
  }
  qzxf_long v = 50000;
  XFFACT(50000, 50003, 60000, 60007).XForm(v, XFMODE_NEAREST);
  EXPECT_EQ(v, 59999);  // about 59999.4
}

TEST(FactorFromRanges, ApproximationOutsideTheIntegerRangeThrowsCastOverflow) {
  // The scale 2^32 - 1 and the offset about -2^62 do not fit a 32-bit numerator at any den.
  EXPECT_THROW(XFFACT(0, 1, INT32_MIN, INT32_MAX), xfol_castoverflow);
  EXPECT_THROW(XFFACT(INT32_MAX - 1, INT32_MAX, 0, INT32_MAX), xfol_castoverflow);
}

TEST(FactorFromDoubles, DenominatorFromTheSmallerMagnitude) {
  struct Case {
    double a, b;
    Fields want;
  };
  const Case cases[] = {
      {1.5, 0.25, {6, 1, 4}},
      {2.0, 3.0, {2, 3, 1}},
      {0.75, 1000.0, {3, 4000, 4}},
      {-1.0, 5.0, {-1, 5, 1}},
      {1.0, 1.0, {1, 1, 1}},
      {1.0 / 3.0, 1.0 / 3.0, {21845, 21845, 65536}},
      {0.001, 0.002, {66, 131, 65536}},
      {1.5, 2.5, {65537, 109228, 43691}},  // 65536.5 rounded away from zero
      {-2.5, -7.25, {-65535, -190052, 26214}},
      {100000.0, 200000.0, {100000, 200000, 1}},
      {0.000001, 0.000002, {1, 2, 1000000}},
      {0.000003, 0.000002, {2, 1, 500000}},
      {0.0000000003, 0.0000000004, {1, 1, 3333333333u}},
      // A zero value: the other magnitude picks the denominator.
      {0.5, 0.0, {1, 0, 2}},
      {0.0, 0.5, {0, 1, 2}},
      {0.0, -3.0, {0, -3, 1}},
      {-0.0, 100000.0, {0, 100000, 1}},
      {0.0, 0.0, {0, 0, 1}},
      // The larger value would leave 32 bits at the table's den: den is lowered to fit.
      {1.0, 100000.0, {1, 100000, 1}},
      {2.0, 1.0e9, {2, 1000000000, 1}},
      {1.0e-6, 3000.0, {1, 2147481000, 715827}},
      {1.0e-300, 1.0, {0, 1, 1}},
      {-2147483648.0, -65536.0, {INT32_MIN, -65536, 1}},
      {2147483647.0, 1.0, {INT32_MAX, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "XFFACT(" << c.a << ", " << c.b << ")");
    EXPECT_EQ(FieldsOf(XFFACT(c.a, c.b)), c.want);
  }
}

TEST(FactorFromDoubles, ValuesOutsideTheIntegerRangeThrowCastOverflow) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double bad[] = {2147483648.0, -2147483649.0, 1.0e300, inf, -inf, nan};
  for (double v : bad) {
    SCOPED_TRACE(v);
    EXPECT_THROW(XFFACT(v, 1.0), xfol_castoverflow);
    EXPECT_THROW(XFFACT(1.0, v), xfol_castoverflow);
  }
  EXPECT_NO_THROW(XFFACT(-2147483648.0, 2147483647.0));
}

TEST(FactorAccessors, ReadTheFields) {
  const XFFACT def;
  EXPECT_EQ(FieldsOf(def), (Fields{1, 1, 1}));
  EXPECT_EQ(def.geta(), 1.0);
  EXPECT_EQ(def.getb(), 1.0);
  EXPECT_EQ(XFFACT(0, 3, 0, 4).geta(), 4.0 / 3.0);
  EXPECT_EQ(XFFACT(100, 300, 0, 50).getb(), -25.0);
}

TEST(FactorAccessors, DenAboveTheSignedRangeThrowsOnEveryRead) {
  const XFFACT f(0.0000000003, 0.0000000004);  // den 3333333333
  EXPECT_EQ(f.anum(), 1);
  EXPECT_EQ(f.bnum(), 1);
  EXPECT_THROW(f.den(), xfol_castoverflow);
  EXPECT_THROW(f.geta(), xfol_castoverflow);
  EXPECT_THROW(f.getb(), xfol_castoverflow);
}

TEST(FactorCopy, CopiesTheThreeFields) {
  XFFACT f(0, 3, 1, 5);
  const XFFACT g(f);
  EXPECT_EQ(FieldsOf(g), (Fields{4, 3, 3}));
  XFFACT h;
  XFFACT& back = (h = XFFACT(10, 0, 0, 5));
  EXPECT_EQ(&back, &h);
  EXPECT_EQ(FieldsOf(h), (Fields{-1, 10, 2}));
  // Allocated through the library's base.
  XFFACT* p = new XFFACT(0, 640, 0, 480);
  EXPECT_EQ(FieldsOf(*p), (Fields{3, 0, 4}));
  delete p;
}

}  // namespace
