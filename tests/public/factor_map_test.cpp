// The eight mapping members of XFFACT on the factors whose rounding is easiest to get wrong: an
// odd den, a mirror, an odd negative anum, and an odd den with a negative anum; the range modes;
// and the errors of factors that have no divisor or an unreadable den.
#include <gtest/gtest.h>

#include <limits>

#include "qzxform/factor.h"
#include "support/factor_fields.h"

namespace {

using qzxf_test::Fields;
using qzxf_test::FieldsOf;

// The factors of the tables, built from ranges whose images are integers.
XFFACT Thirds() {
  return XFFACT(0, 3, 0, 4);
}  // 4, 0, 3
XFFACT Mirror() {
  return XFFACT(0, 4, 4, 0);
}  // -1, 4, 1
XFFACT OddNegative() {
  return XFFACT(0, 2, 5, 2);
}  // -3, 10, 2
XFFACT OddDenNegative() {
  return XFFACT(1, 4, 1, -1);
}  // -2, 5, 3

TEST(FactorMapping, TheTableFactorsAreWhatTheTablesAssume) {
  EXPECT_EQ(FieldsOf(Thirds()), (Fields{4, 0, 3}));
  EXPECT_EQ(FieldsOf(Mirror()), (Fields{-1, 4, 1}));
  EXPECT_EQ(FieldsOf(OddNegative()), (Fields{-3, 10, 2}));
  EXPECT_EQ(FieldsOf(OddDenNegative()), (Fields{-2, 5, 3}));
}

enum Direction { kForward, kReverse };

struct PointCase {
  const char* what;
  XFFACT f;
  Direction dir;
  qzxf_long v;
  int mode;
  qzxf_long want;
};

TEST(FactorMapping, SingleIntegerCoordinate) {
  const PointCase cases[] = {
      {"f(1) = 4/3", Thirds(), kForward, 1, XFMODE_NEAREST, 1},
      {"f(1.5) = 2 exactly", Thirds(), kForward, 1, XFMODE_CENTER, 2},
      {"f(2) = 8/3", Thirds(), kForward, 2, XFMODE_NEAREST, 3},
      {"f(2.5) = 10/3", Thirds(), kForward, 2, XFMODE_CENTER, 3},
      {"g(2) = 1.5, tie up", Thirds(), kReverse, 2, XFMODE_NEAREST, 2},
      {"g(2.5) = 1.875", Thirds(), kReverse, 2, XFMODE_CENTER, 1},
      {"mirror f(0) = 4", Mirror(), kForward, 0, XFMODE_NEAREST, 4},
      {"mirror cell 0 to cell 3", Mirror(), kForward, 0, XFMODE_CENTER, 3},
      {"f(1.5) = 2.75: anum / 2 rounds to -2", OddNegative(), kForward, 1, XFMODE_CENTER, 2},
      {"f(5) = -2.5, tie up", OddNegative(), kForward, 5, XFMODE_NEAREST, -2},
      {"f(3.5) = -0.25, floor not trunc", OddNegative(), kForward, 3, XFMODE_CENTER, -1},
      {"g(0.5) = 1.75: odd den, negative anum", OddDenNegative(), kReverse, 0, XFMODE_CENTER, 1},
      {"g(2) = -0.5, tie up", OddDenNegative(), kReverse, 2, XFMODE_NEAREST, 0},
      {"g(4) = -3.5, tie up", OddDenNegative(), kReverse, 4, XFMODE_NEAREST, -3},
      // Only bit 0x10 counts for a single coordinate.
      {"mode 0 is the centre rule", Thirds(), kForward, 1, 0, 2},
      {"mode 0x50 is the nearest rule", Thirds(), kForward, 1, 0x50, 1},
      {"mode 0x70 is the nearest rule", Thirds(), kForward, 1, 0x70, 1},
      {"mode 0x60 is the centre rule", Thirds(), kForward, 1, 0x60, 2},
      {"mode 0x80 is the centre rule", Thirds(), kForward, 1, 0x80, 2},
      {"mode 0x30 is the nearest rule", Thirds(), kReverse, 2, XFMODE_OUTWARD, 2},
      {"mode 0x40 is the centre rule", Thirds(), kReverse, 2, XFMODE_OUTWARD_ORDERED, 1},
      // The 64-bit result keeps its low 32 bits: 2^16 * 2^16 wraps to 0.
      {"wraps to the low 32 bits", XFFACT(0, 1, 0, 65536), kForward, 65536, XFMODE_NEAREST, 0},
      {"wraps past 2^31", XFFACT(0, 1, 0, 2), kForward, INT32_MAX, XFMODE_NEAREST, -2},
      {"extreme reverse", XFFACT(0, 1, 0, INT32_MIN), kReverse, INT32_MIN, XFMODE_NEAREST, 1},
  };
  for (const PointCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.what << ": " << (c.dir == kReverse ? "Rev" : "")
                                    << "XForm(" << c.v << ", " << c.mode << ")");
    qzxf_long v = c.v;
    if (c.dir == kReverse) {
      c.f.RevXForm(v, c.mode);
    } else {
      c.f.XForm(v, c.mode);
    }
    EXPECT_EQ(v, c.want);
  }
}

TEST(FactorMapping, SingleDoubleCoordinate) {
  double v = 1.0;
  Thirds().XForm(v);
  EXPECT_EQ(v, 4.0 / 3.0);
  v = 2.0;
  Thirds().RevXForm(v);
  EXPECT_EQ(v, 1.5);
  v = 0.5;
  OddDenNegative().RevXForm(v);
  EXPECT_EQ(v, 1.75);
  // Each step is rounded to double: 3 * (1/3) rounds to 1 before 1 is taken off, so both images
  // are exactly 0. A fused multiply-add, or an x87 register's extended precision, leaves -2^-54.
  const XFFACT three(3.0, -1.0);  // 3, -1, 1
  ASSERT_EQ(FieldsOf(three), (Fields{3, -1, 1}));
  v = 1.0 / 3.0;
  three.XForm(v);
  EXPECT_EQ(v, 0.0);
  const XFFACT third(-1, 2, 0, 1);  // 1, 1, 3
  ASSERT_EQ(FieldsOf(third), (Fields{1, 1, 3}));
  v = 1.0 / 3.0;
  third.RevXForm(v);
  EXPECT_EQ(v, 0.0);
}

struct RangeCase {
  const char* what;
  XFFACT f;
  Direction dir;
  QZ_RANGE r;
  int mode;
  QZ_RANGE want;
};

TEST(FactorMapping, IntegerRange) {
  const RangeCase cases[] = {
      {"[0, 3) onto [0, 4)", Thirds(), kForward, {0, 3}, XFMODE_NEAREST, {0, 4}},
      {"[0, 3) onto [0, 4)", Thirds(), kForward, {0, 3}, XFMODE_CENTER, {0, 4}},
      {"[0, 3) onto [0, 4)", Thirds(), kForward, {0, 3}, XFMODE_OUTWARD, {0, 4}},
      {"[0, 3) onto [0, 4)", Thirds(), kForward, {0, 3}, XFMODE_OUTWARD_ORDERED, {0, 4}},
      {"back, g(3) = 2.25", Thirds(), kReverse, {0, 3}, XFMODE_NEAREST, {0, 2}},
      {"back, g(3) = 2.25", Thirds(), kReverse, {0, 3}, XFMODE_CENTER, {0, 2}},
      {"back, g(3) = 2.25", Thirds(), kReverse, {0, 3}, XFMODE_OUTWARD, {0, 3}},
      {"back, g(3) = 2.25", Thirds(), kReverse, {0, 3}, XFMODE_OUTWARD_ORDERED, {0, 3}},
      {"(1, 2)", Thirds(), kForward, {1, 2}, XFMODE_NEAREST, {1, 3}},
      {"(1, 2)", Thirds(), kForward, {1, 2}, XFMODE_CENTER, {2, 3}},
      {"(1, 2)", Thirds(), kForward, {1, 2}, XFMODE_OUTWARD, {1, 3}},
      {"(1, 2)", Thirds(), kForward, {1, 2}, XFMODE_OUTWARD_ORDERED, {1, 3}},
      {"mirror", Mirror(), kForward, {0, 4}, XFMODE_NEAREST, {4, 0}},
      {"mirror", Mirror(), kForward, {0, 4}, XFMODE_CENTER, {3, -1}},
      {"mirror", Mirror(), kForward, {0, 4}, XFMODE_OUTWARD, {4, 0}},
      {"mirror, ordered", Mirror(), kForward, {0, 4}, XFMODE_OUTWARD_ORDERED, {0, 4}},
      {"mirror back, ordered", Mirror(), kReverse, {1, 3}, XFMODE_OUTWARD_ORDERED, {1, 3}},
      // Outward: the smallest integer range holding the real image, negative ends included.
      {"negative ends", OddNegative(), kForward, {4, 6}, XFMODE_OUTWARD, {-1, -4}},
      {"negative ends, ordered", OddNegative(), kForward, {4, 6}, XFMODE_OUTWARD_ORDERED, {-4, -1}},
      // Every other mode maps each end as a single coordinate under the same value.
      {"mode 0x50 per end", Thirds(), kForward, {1, 2}, 0x50, {1, 3}},
      {"mode 0 per end", Thirds(), kForward, {1, 2}, 0, {2, 3}},
      {"mode 0x70 per end", Thirds(), kReverse, {0, 3}, 0x70, {0, 2}},
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.what << ": " << (c.dir == kReverse ? "Rev" : "") << "XForm((" << c.r.start
                 << ", " << c.r.end << "), " << c.mode << ")");
    QZ_RANGE r = c.r;
    if (c.dir == kReverse) {
      c.f.RevXForm(r, c.mode);
    } else {
      c.f.XForm(r, c.mode);
    }
    EXPECT_EQ(r.start, c.want.start);
    EXPECT_EQ(r.end, c.want.end);
  }
}

TEST(FactorMapping, DoubleRangeIsNeverRoundedOrSwapped) {
  QZ_RANGED r(0.0, 4.0);
  Mirror().XForm(r);
  EXPECT_EQ(r.start, 4.0);
  EXPECT_EQ(r.end, 0.0);
  QZ_RANGED s(2.0, 3.0);
  Thirds().RevXForm(s);
  EXPECT_EQ(s.start, 1.5);
  EXPECT_EQ(s.end, 2.25);
}

TEST(FactorMapping, OutwardConversionsOfHalves) {
  // The identity leaves the doubles as they are, so the range modes show floor and ceil alone;
  // a map by 1/2 produces the halves.
  struct Case {
    qzxf_long v;
    qzxf_long floor_half, ceil_half;  // floor(v / 2) and ceil(v / 2)
  };
  const Case cases[] = {{-5, -3, -2}, {-1, -1, 0}, {5, 2, 3}, {0, 0, 0}, {-4, -2, -2}};
  const XFFACT half(0, 2, 0, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v);
    QZ_RANGE r(c.v, c.v);
    half.XForm(r, XFMODE_OUTWARD);
    EXPECT_EQ(r.start, c.floor_half);
    EXPECT_EQ(r.end, c.ceil_half);
  }
  // -0.0 (here (1 * 0 - 0) / -1) converts to 0 at both ends.
  QZ_RANGE z(0, 0);
  XFFACT(0, 1, 0, -1).RevXForm(z, XFMODE_OUTWARD);
  EXPECT_EQ(z.start, 0);
  EXPECT_EQ(z.end, 0);
}

// A factor whose den cannot be read: every member throws before it writes.
TEST(FactorMappingErrors, UnreadableDenLeavesTheArgumentUnchanged) {
  const XFFACT f(0.0000000003, 0.0000000004);  // 1, 1, 3333333333
  qzxf_long v = 7;
  EXPECT_THROW(f.XForm(v, XFMODE_NEAREST), xfol_castoverflow);
  EXPECT_THROW(f.RevXForm(v, XFMODE_CENTER), xfol_castoverflow);
  EXPECT_EQ(v, 7);
  double d = 7.5;
  EXPECT_THROW(f.XForm(d), xfol_castoverflow);
  EXPECT_THROW(f.RevXForm(d), xfol_castoverflow);
  EXPECT_EQ(d, 7.5);
  for (int mode : {XFMODE_NEAREST, XFMODE_CENTER, XFMODE_OUTWARD, XFMODE_OUTWARD_ORDERED, 0}) {
    SCOPED_TRACE(mode);
    QZ_RANGE r(3, 9);
    EXPECT_THROW(f.XForm(r, mode), xfol_castoverflow);
    EXPECT_THROW(f.RevXForm(r, mode), xfol_castoverflow);
    EXPECT_EQ(r.start, 3);
    EXPECT_EQ(r.end, 9);
  }
  QZ_RANGED rd(1.0, 2.0);
  EXPECT_THROW(f.XForm(rd), xfol_castoverflow);
  EXPECT_THROW(f.RevXForm(rd), xfol_castoverflow);
  EXPECT_EQ(rd.start, 1.0);
  EXPECT_EQ(rd.end, 2.0);
}

// The guarded read of den comes first: a constant map whose den cannot be read reports the den.
TEST(FactorMappingErrors, UnreadableDenIsReportedBeforeAMissingDivisor) {
  const XFFACT c(0.0, 3.0e-10);  // 0, 1, 3333333333
  ASSERT_EQ(FieldsOf(c), (Fields{0, 1, 3333333333u}));
  qzxf_long v = 3;
  EXPECT_THROW(c.RevXForm(v, XFMODE_NEAREST), xfol_castoverflow);
  EXPECT_EQ(v, 3);
  EXPECT_THROW(1 / c, xfzerodivide);  // the inverse tests anum before it reads anything else
}

// A constant map (anum 0) has no inverse: the integer reverse forms throw xfzerodivide; the
// double forms give the IEEE quotient, which the outward modes cannot convert.
TEST(FactorMappingErrors, ConstantMapHasNoIntegerInverse) {
  const XFFACT c(0.0, 5.0);  // 0, 5, 1
  ASSERT_EQ(FieldsOf(c), (Fields{0, 5, 1}));
  qzxf_long v = 3;
  c.XForm(v, XFMODE_NEAREST);
  EXPECT_EQ(v, 5);
  v = 3;
  EXPECT_THROW(c.RevXForm(v, XFMODE_NEAREST), xfzerodivide);
  EXPECT_THROW(c.RevXForm(v, XFMODE_CENTER), xfzerodivide);
  EXPECT_EQ(v, 3);
  QZ_RANGE r(1, 2);
  EXPECT_THROW(c.RevXForm(r, XFMODE_CENTER), xfzerodivide);
  EXPECT_THROW(c.RevXForm(r, XFMODE_OUTWARD), xfol_castoverflow);
  EXPECT_THROW(c.RevXForm(r, XFMODE_OUTWARD_ORDERED), xfol_castoverflow);
  EXPECT_EQ(r.start, 1);
  EXPECT_EQ(r.end, 2);
  double d = 1.0;
  c.RevXForm(d);
  EXPECT_EQ(d, -std::numeric_limits<double>::infinity());  // (1 - 5) / 0
  d = 5.0;
  c.RevXForm(d);
  EXPECT_NE(d, d);  // 0 / 0 is NaN
}

TEST(FactorMapping, OutwardEndsKeepTheirLowThirtyTwoBits) {
  // 65537 * 65535 = 2^32 - 1 and 65537 * 32768 = 2^31 + 2^15, exact in double and in 64 bits.
  const XFFACT big(0, 1, 0, 65537);
  QZ_RANGE r(65535, 32768);
  big.XForm(r, XFMODE_OUTWARD);
  EXPECT_EQ(r.start, -1);
  EXPECT_EQ(r.end, INT32_MIN + 32768);
}

}  // namespace
