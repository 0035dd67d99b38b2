// The algebra of XFFACT through the shared library: composition, inversion, shift and equality,
// the exact results and the fallbacks, and the errors that reach the caller.
#include <gtest/gtest.h>

#include "qzxform/factor.h"
#include "support/factor_fields.h"

namespace {

using qzxf_test::Fields;
using qzxf_test::FieldsOf;

XFFACT A() {
  return XFFACT(0, 3, 0, 4);
}  // 4, 0, 3
XFFACT B() {
  return XFFACT(0, 4, 4, 0);
}  // -1, 4, 1
XFFACT C() {
  return XFFACT(100, 300, 0, 50);
}  // 1, -100, 4
XFFACT Q() {
  return XFFACT(0, 40000, 7, 40000);
}  // 39993, 280000, 40000
XFFACT G() {
  return XFFACT(0, 100001, 0, 100000);
}  // 100000, 0, 100001
XFFACT P() {
  return XFFACT(0, 46341, 0, 1);
}  // 1, 0, 46341
XFFACT Tiny() {
  return XFFACT(0.0000000003, 0.0000000004);
}  // 1, 1, 3333333333

struct ProductCase {
  const char* what;
  XFFACT l, r;
  Fields want;
};

TEST(FactorProduct, ExactAndApproximated) {
  const ProductCase cases[] = {
      {"A x B", A(), B(), {-4, 16, 3}},
      {"B x A", B(), A(), {-4, 12, 3}},
      {"A x C", A(), C(), {1, -100, 3}},
      {"C x A", C(), A(), {1, -75, 3}},
      {"A x A", A(), A(), {16, 0, 9}},
      {"B x B", B(), B(), {1, 0, 1}},
      {"C x 1/C", C(), 1 / C(), {1, 0, 1}},
      {"1/C x C", 1 / C(), C(), {1, 0, 1}},
      {"P x P: the uolong product fits", P(), P(), {1, 0, 2147488281u}},
      // Fallbacks.
      {"Q x Q: 39993 * 280000 overflows", Q(), Q(), {65513, 917424, 65536}},
      {"|A| = 2^31 fails in the magnitude",
       XFFACT(0, 1, 0, -65536),
       XFFACT(0, 1, 1, 32769),
       {INT32_MIN, -65536, 1}},
      {"P' x P': 65536^2 overflows, offset 0",
       XFFACT(0, 65535, 0, 65536),
       XFFACT(0, 65535, 0, 65536),
       {32768, 0, 32767}},
  };
  for (const ProductCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(FieldsOf(c.l * c.r), c.want);
    XFFACT l = c.l;
    const XFFACT& back = (l *= c.r);
    EXPECT_EQ(&back, &l);
    EXPECT_EQ(FieldsOf(l), c.want);
  }
}

TEST(FactorProduct, SelfCompositionReadsBeforeWriting) {
  XFFACT a = A();
  a *= a;
  EXPECT_EQ(FieldsOf(a), (Fields{16, 0, 9}));
  XFFACT q = Q();
  q *= q;
  EXPECT_EQ(FieldsOf(q), (Fields{65513, 917424, 65536}));
}

TEST(FactorProduct, UnreadableDenReachesTheCallerAndLeavesTheFactor) {
  const XFFACT pp = P() * P();  // den 2147488281
  XFFACT a = A();
  EXPECT_THROW(a * pp, xfol_castoverflow);  // r's den read in the exact steps and again after
  EXPECT_THROW(a *= pp, xfol_castoverflow);
  EXPECT_EQ(FieldsOf(a), (Fields{4, 0, 3}));
  // A left operand with such a den fails only when the fallback reads it: here 3333333333 * 3
  // overflows the uolong product, and the fallback's geta() of the left operand throws.
  XFFACT t = Tiny();
  EXPECT_THROW(t *= A(), xfol_castoverflow);
  EXPECT_EQ(FieldsOf(t), (Fields{1, 1, 3333333333u}));
}

TEST(FactorProduct, ApproximationOutsideTheIntegerRangeLeavesTheFactor) {
  // 65536^2 overflows; the fallback's scale 2^32 does not fit any numerator.
  XFFACT f(0, 1, 0, 65536);
  EXPECT_THROW(f *= f, xfol_castoverflow);
  EXPECT_EQ(FieldsOf(f), (Fields{65536, 0, 1}));
  EXPECT_THROW(f * f, xfol_castoverflow);
}

TEST(FactorInverse, ExactAndApproximated) {
  struct Case {
    const char* what;
    XFFACT f;
    Fields want;
  };
  const Case cases[] = {
      {"1/A", A(), {3, 0, 4}},
      {"1/B", B(), {-1, 4, 1}},
      {"1/C", C(), {4, 100, 1}},
      {"den stays positive", XFFACT(0, 3, 5, -1), {-1, 5, 2}},
      {"default factor", XFFACT(), {1, -1, 1}},
      // anum -2^31: its negation overflows; the offset is 0 and the scale -2^-31 gives den 2^31.
      {"anum -2^31", XFFACT(0, 1, 0, INT32_MIN), {-1, 0, 2147483648u}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(FieldsOf(1 / c.f), c.want);
  }
}

TEST(FactorInverse, Errors) {
  EXPECT_THROW(2 / A(), xfbadnumber);
  EXPECT_THROW(0 / A(), xfbadnumber);
  EXPECT_THROW(-1 / A(), xfbadnumber);
  const XFFACT constant(0.0, 5.0);  // 0, 5, 1
  EXPECT_THROW(1 / constant, xfzerodivide);
  EXPECT_THROW(2 / constant, xfbadnumber);  // n is tested first
  EXPECT_THROW(1 / Tiny(), xfol_castoverflow);
  EXPECT_THROW(1 / (P() * P()), xfol_castoverflow);
  // x - 2^31 has the inverse y + 2^31, whose offset no factor can hold: 0 - (-2^31) overflows
  // and the fallback's offset 2^31 is out of range.
  const XFFACT down(1.0, -2147483648.0);
  ASSERT_EQ(FieldsOf(down), (Fields{1, INT32_MIN, 1}));
  EXPECT_THROW(1 / down, xfol_castoverflow);
}

TEST(FactorShift, ExactAndApproximated) {
  struct Case {
    const char* what;
    XFFACT f;
    qzxf_long n;
    Fields want;
    int exact;
  };
  const Case cases[] = {
      {"A by 3", A(), 3, {4, -12, 3}, 1},
      {"C by -100", C(), -100, {1, 0, 4}, 1},
      {"B by 1", B(), 1, {-1, 5, 1}, 1},
      {"bnum reaches -2^31 exactly", XFFACT(1.0, -2147483647.0), 1, {1, INT32_MIN, 1}, 1},
      {"unreadable den, exact path", Tiny(), 1, {1, 0, 3333333333u}, 1},
      {"G by 30000 overflows", G(), 30000, {65535, -1966060339, 65536}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    XFFACT f = c.f;
    EXPECT_EQ(f.shift(c.n), c.exact);
    EXPECT_EQ(FieldsOf(f), c.want);
  }
}

TEST(FactorShift, FailedApproximationLeavesTheFactor) {
  // The new offset -2^31 - 1 cannot be held at any den.
  XFFACT g(0, 1, 0, 1);
  ASSERT_EQ(g.shift(INT32_MAX), 1);  // bnum -2^31 + 1
  EXPECT_THROW(g.shift(2), xfol_castoverflow);
  EXPECT_EQ(FieldsOf(g), (Fields{1, -INT32_MAX, 1}));
  // The fallback reads the den: 3333333333 cannot be read.
  XFFACT t(0.0000000003, 0.0000000004);
  EXPECT_THROW(t.shift(INT32_MIN), xfol_castoverflow);
  EXPECT_EQ(FieldsOf(t), (Fields{1, 1, 3333333333u}));
}

TEST(FactorEquality, ComparesFieldsInOrder) {
  struct Case {
    const char* what;
    XFFACT p, q;
    int equal;
  };
  const Case cases[] = {
      {"same map from other ranges", XFFACT(0, 3, 0, 4), XFFACT(0, 6, 0, 8), 1},
      {"bnum differs", XFFACT(0, 3, 0, 4), XFFACT(0, 3, 1, 5), 0},
      {"default equals (1.0, 1.0)", XFFACT(), XFFACT(1.0, 1.0), 1},
      {"times the identity (1.0, 0.0)", XFFACT(0, 3, 0, 4), XFFACT(0, 3, 0, 4) * XFFACT(1.0, 0.0),
       1},
      {"den alone differs", XFFACT(0, 3, 0, 1), XFFACT(0, 4, 0, 1), 0},
      {"anum differs without reading dens", P() * P(), A(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.p == c.q, c.equal);
    EXPECT_EQ(c.p != c.q, 1 - c.equal);
  }
}

TEST(FactorEquality, UnreadableDenWithEqualNumeratorsThrows) {
  const XFFACT pp = P() * P();
  EXPECT_THROW((void)(pp == pp), xfol_castoverflow);
  EXPECT_THROW((void)(pp != pp), xfol_castoverflow);
  // Equal numerators reach the dens; either one unreadable throws.
  const XFFACT half(0, 2, 0, 1);  // 1, 0, 2
  EXPECT_THROW((void)(pp == half), xfol_castoverflow);
  EXPECT_THROW((void)(half == pp), xfol_castoverflow);
  // bnum is compared before the dens: a difference there answers 0 with both dens unreadable.
  XFFACT moved = pp;
  ASSERT_EQ(moved.shift(1), 1);  // 1, -1, 2147488281
  EXPECT_EQ(pp == moved, 0);
  EXPECT_EQ(pp != moved, 1);
}

}  // namespace
