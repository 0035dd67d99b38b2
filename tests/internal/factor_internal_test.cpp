// Factors that no public operation builds: a den of 0 (only the unreduced private constructor
// could hold one). The integer forward mapping must refuse to divide by it and leave its argument
// alone; the factor is forged here by overwriting the den's bytes with those of a zero uolong.
#include <gtest/gtest.h>

#include <cstring>

#include "qzxform/factor.h"

namespace {

XFFACT WithZeroDen(const XFFACT& from) {
  static_assert(sizeof(XFFACT) == 12, "XFFACT holds exactly three 32-bit fields");
  XFFACT f = from;
  const uolong zero(0u);
  std::memcpy(reinterpret_cast<unsigned char*>(&f) + 8, &zero, sizeof(zero));
  return f;
}

TEST(FactorZeroDen, ForwardIntegerMappingThrowsZeroDivide) {
  const XFFACT f = WithZeroDen(XFFACT(0, 3, 0, 4));  // 4, 0, 0
  ASSERT_EQ(f.den(), 0u);
  for (int mode : {XFMODE_NEAREST, XFMODE_CENTER, 0, 0x50}) {
    SCOPED_TRACE(mode);
    qzxf_long v = 5;
    EXPECT_THROW(f.XForm(v, mode), xfzerodivide);
    EXPECT_EQ(v, 5);
    QZ_RANGE r(1, 2);
    EXPECT_THROW(f.XForm(r, mode), xfzerodivide);
    EXPECT_EQ(r.start, 1);
    EXPECT_EQ(r.end, 2);
  }
  // Through doubles the quotient is infinite, which the outward modes cannot round.
  for (int mode : {XFMODE_OUTWARD, XFMODE_OUTWARD_ORDERED}) {
    SCOPED_TRACE(mode);
    QZ_RANGE r(1, 2);
    EXPECT_THROW(f.XForm(r, mode), xfol_castoverflow);
    EXPECT_EQ(r.start, 1);
    EXPECT_EQ(r.end, 2);
  }
  // The reverse map divides by anum, which is 4: g(y) = (0 * y - 0) / 4.
  qzxf_long v = 7;
  f.RevXForm(v, XFMODE_NEAREST);
  EXPECT_EQ(v, 0);
}

}  // namespace
