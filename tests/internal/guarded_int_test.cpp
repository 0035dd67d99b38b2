// The overflow contracts of olong and uolong as matrices: a row of boundary values crossed with
// itself, each cell '.' when the exact result fits (and is then returned unchanged) or '+' when
// the operation throws its overflow class. Then the conversions and the internal helpers of the
// factor code (gcd, floor division, low 32 bits, floor and ceil of doubles).
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "qzxform/factor.h"
#include "rational/rational_detail.h"

namespace {

constexpr int kN = 9;
// The order fixes the meaning of each row and column in the matrices below, so changing a value
// means reworking their strings. 46341 is the least integer whose square, 2147488281, passes 2^31
// - 1, and 65536 squared is 2^32, whose low 32 bits are all zero.
const qzxf_long kRow[kN] = {INT32_MIN, INT32_MIN + 1, -65536, -1, 0, 1, 46341, 65536, INT32_MAX};

// Runs op on every pair of kRow and compares with the matrix; exact is the 64-bit result.
template <typename Op, typename Exact>
void CheckMatrix(const char* const (&want)[kN], Op op, Exact exact) {
  for (int i = 0; i < kN; ++i) {
    std::string got;
    for (int j = 0; j < kN; ++j) {
      const olong a(kRow[i]);
      const olong b(kRow[j]);
      try {
        const olong r = op(a, b);
        // Appended only once op has returned, so a throwing cell gets its '+' alone and the string
        // stays one character per column.
        got += '.';
        EXPECT_EQ(static_cast<std::int64_t>(static_cast<qzxf_long>(r)), exact(kRow[i], kRow[j]))
            << kRow[i] << ", " << kRow[j];
      } catch (const xfol_addoverflow&) {
        // Sums, differences and products all report overflow with this one class; an exception of
        // another class leaves the loop and fails the test.
        got += '+';
      }
      // Operands are values: nothing the operation did changed them.
      EXPECT_EQ(static_cast<qzxf_long>(a), kRow[i]);
      EXPECT_EQ(static_cast<qzxf_long>(b), kRow[j]);
    }
    // Comparing the whole row at once shows in a failure which columns changed.
    EXPECT_EQ(got, want[i]) << "row " << kRow[i];
  }
}

// The row is the left operand and the column the right. In the second row, -2147483647 + -1 is
// exactly -2^31 and fits, while -2147483647 + -65536 does not.
TEST(GuardedLong, AddMatrix) {
  // clang-format off
  const char* const want[kN] = {
      "++++.....",  // -2147483648
      "+++......",  // -2147483647
      "++.......",  // -65536
      "+........",  // -1
      ".........",  // 0
      "........+",  // 1
      "........+",  // 46341
      "........+",  // 65536
      ".....++++",  // 2147483647
  };
  // clang-format on
  CheckMatrix(
      want, [](const olong& a, const olong& b) { return a + b; },
      [](std::int64_t a, std::int64_t b) { return a + b; });
}

// The row is the minuend, so unlike the other two matrices this one is not symmetric.
TEST(GuardedLong, SubtractMatrix) {
  // 0 - (-2^31) fails; -1 - (2^31 - 1) = -2^31 succeeds.
  // clang-format off
  const char* const want[kN] = {
      ".....++++",  // -2147483648
      "......+++",  // -2147483647
      "........+",  // -65536
      ".........",  // -1
      "+........",  // 0
      "++.......",  // 1
      "++.......",  // 46341
      "++.......",  // 65536
      "++++.....",  // 2147483647
  };
  // clang-format on
  CheckMatrix(
      want, [](const olong& a, const olong& b) { return a - b; },
      [](std::int64_t a, std::int64_t b) { return a - b; });
}

// The first row has one '+' more than the second: -2^31 * -1 is 2^31, one too large, while
// -2147483647 * -1 is 2147483647 and fits. The largest exact product, 2^62, stays within the
// 64-bit reference.
TEST(GuardedLong, MultiplyMatrix) {
  // clang-format off
  const char* const want[kN] = {
      "++++..+++",  // -2147483648
      "+++...+++",  // -2147483647
      "+++...+++",  // -65536
      "+........",  // -1
      ".........",  // 0
      ".........",  // 1
      "+++...+++",  // 46341
      "+++...+++",  // 65536
      "+++...+++",  // 2147483647
  };
  // clang-format on
  CheckMatrix(
      want, [](const olong& a, const olong& b) { return a * b; },
      [](std::int64_t a, std::int64_t b) { return a * b; });
}

// Only -2^31 has no negative in 32 bits, and unary minus reports that with its own class, not the
// one used by the binary operators.
TEST(GuardedLong, NegateRow) {
  const char* const want = "+........";
  std::string got;
  for (qzxf_long v : kRow) {
    try {
      const olong r = -olong(v);
      got += '.';
      EXPECT_EQ(static_cast<std::int64_t>(static_cast<qzxf_long>(r)), -std::int64_t{v});
    } catch (const xfol_unaryminusoverflow&) {
      got += '+';
    }
  }
  EXPECT_EQ(got, want);
}

TEST(GuardedLong, ProductsAroundTwoToTheThirtyOne) {
  // The pairs sit on both sides of each limit. The range reaches one further down than up, so
  // 65536 * -32768 = -2^31 fits but 65536 * 32768 = 2^31 does not; -46340 * 46341 = -2147441940
  // fits, -46341 * 46341 = -2147488281 does not.
  struct Case {
    qzxf_long a, b;
    bool fits;
  };
  const Case cases[] = {
      {46341, 46341, false}, {46340, 46340, true},    {65536, -32768, true}, {65536, 32768, false},
      {-65536, 32768, true}, {-65536, -32768, false}, {INT32_MIN, 1, true},  {INT32_MIN, -1, false},
      {INT32_MAX, -1, true}, {-46341, 46341, false},  {-46340, 46341, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " * " << c.b);
    if (c.fits) {
      EXPECT_EQ(static_cast<qzxf_long>(olong(c.a) * olong(c.b)), std::int64_t{c.a} * c.b);
    } else {
      EXPECT_THROW(olong(c.a) * olong(c.b), xfol_addoverflow);
    }
  }
  // A plain integer on either side converts first.
  EXPECT_EQ(static_cast<qzxf_long>(0 - olong(INT32_MIN + 1)), INT32_MAX);
  EXPECT_EQ(static_cast<qzxf_long>(olong(-32768) * 65536), INT32_MIN);
  // The same value as -olong(INT32_MIN), but written as a subtraction it throws the binary
  // operators' class.
  EXPECT_THROW(0 - olong(INT32_MIN), xfol_addoverflow);
}

// The limit here is 2^32 - 1. 65535 * 65537 is exactly 4294967295 and fits, while 65536 * 65536 is
// 2^32 and throws. CheckMatrix is not used because its row and operands are signed.
TEST(GuardedUnsigned, MultiplyMatrix) {
  const qzxf_ulong row[kN] = {0u,     1u,          2u,          65535u,     65536u,
                              65537u, 2147483647u, 2147483648u, 4294967295u};
  // clang-format off
  const char* const want[kN] = {
      ".........",  // 0
      ".........",  // 1
      ".......++",  // 2
      "......+++",  // 65535
      "....+++++",  // 65536
      "....+++++",  // 65537
      "...++++++",  // 2147483647
      "..+++++++",  // 2147483648
      "..+++++++",  // 4294967295
  };
  // clang-format on
  for (int i = 0; i < kN; ++i) {
    std::string got;
    for (int j = 0; j < kN; ++j) {
      try {
        const uolong r = uolong(row[i]) * uolong(row[j]);
        got += '.';
        // One factor is widened before multiplying, so the expected product is exact; even (2^32 -
        // 1) squared fits in 64 unsigned bits.
        EXPECT_EQ(std::uint64_t{r.value()}, std::uint64_t{row[i]} * row[j]);
      } catch (const xfol_addoverflow&) {
        got += '+';
      }
    }
    EXPECT_EQ(got, want[i]) << "row " << row[i];
  }
}

TEST(GuardedConversions, UnsignedToSignedFailsAboveTwoToTheThirtyOneMinusOne) {
  struct Case {
    qzxf_ulong v;
    bool fits;
  };
  const Case cases[] = {{0u, true},           {1u, true},           {2147483647u, true},
                        {2147483648u, false}, {3333333333u, false}, {4294967295u, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v);
    const uolong u(c.v);
    // value() gives the unsigned number back even where the signed conversions below must throw.
    EXPECT_EQ(u.value(), c.v);
    if (c.fits) {
      EXPECT_EQ(static_cast<qzxf_long>(u), static_cast<qzxf_long>(c.v));
      EXPECT_EQ(static_cast<qzxf_long>(olong(u)), static_cast<qzxf_long>(c.v));
    } else {
      EXPECT_THROW((void)static_cast<qzxf_long>(u), xfol_castoverflow);
      EXPECT_THROW(olong{u}, xfol_castoverflow);
    }
  }
}

TEST(GuardedConversions, FamiliesStayApart) {
  // The overflow base catches all three; the argument family's base catches none.
  int caught = 0;
  // The three cases raise the add, unary minus and cast overflow classes in turn.
  for (int k = 0; k < 3; ++k) {
    try {
      try {
        if (k == 0) {
          (void)(olong(INT32_MAX) + olong(1));
        } else if (k == 1) {
          (void)(-olong(INT32_MIN));
        } else {
          (void)static_cast<qzxf_long>(uolong(2147483648u));
        }
      } catch (const xfexcept&) {
        // The inner handler is tried first, so an overflow class derived from xfexcept would stop
        // here and never reach the outer count.
        ADD_FAILURE() << "xfexcept caught an overflow, case " << k;
      }
    } catch (const xfol_overflow&) {
      ++caught;
    }
  }
  // A count below 3 also reveals an operation that threw nothing.
  EXPECT_EQ(caught, 3);
}

TEST(RationalHelpers, Gcd) {
  using qzxf::detail::Gcd;
  // With both arguments 0 the result is 1, not 0, so dividing by it stays defined.
  EXPECT_EQ(Gcd(0, 0), 1u);
  EXPECT_EQ(Gcd(0, 7), 7u);
  EXPECT_EQ(Gcd(7, 0), 7u);
  EXPECT_EQ(Gcd(12, 18), 6u);
  EXPECT_EQ(Gcd(2147483648u, 65536u), 65536u);
  EXPECT_EQ(Gcd(4294967295u, 65535u), 65535u);
  EXPECT_EQ(Gcd(4294967291u, 4294967279u), 1u);  // two primes
  // The magnitude of -2^31 is 2^31, which only the unsigned type can hold.
  EXPECT_EQ(qzxf::detail::Magnitude(INT32_MIN), 2147483648u);
  EXPECT_EQ(qzxf::detail::Magnitude(-5), 5u);
}

TEST(RationalHelpers, FloorDivisionLowBitsAndHalves) {
  using qzxf::detail::FloorDiv;
  EXPECT_EQ(FloorDiv(7, 2), 3);
  // C++ division truncates to -3 here; the floor is one lower. The exact quotient -8 / 2 below
  // must not be lowered.
  EXPECT_EQ(FloorDiv(-7, 2), -4);
  EXPECT_EQ(FloorDiv(-8, 2), -4);
  EXPECT_EQ(FloorDiv(-1, 3), -1);
  EXPECT_EQ(FloorDiv(0, 3), 0);
  EXPECT_EQ(FloorDiv(-(std::int64_t{1} << 62), 1), -(std::int64_t{1} << 62));
  // The quotient lies just under -2^31, so its floor needs more than 32 bits. A detour through
  // double would lose the final -1 of the dividend and give -2147483648.
  EXPECT_EQ(FloorDiv(-(std::int64_t{1} << 62) - 1, std::int64_t{1} << 31), -2147483649LL);

  using qzxf::detail::Low32;
  EXPECT_EQ(Low32(0), 0);
  EXPECT_EQ(Low32(std::int64_t{1} << 32), 0);
  EXPECT_EQ(Low32(2147483648LL), INT32_MIN);
  EXPECT_EQ(Low32(4294967295LL), -1);
  // -2147483649 is -2^32 + 2147483647, so the low 32 bits read as INT32_MAX.
  EXPECT_EQ(Low32(-2147483649LL), INT32_MAX);
  EXPECT_EQ(Low32(std::numeric_limits<std::int64_t>::min()), 0);

  using qzxf::detail::HalfFloor;
  EXPECT_EQ(HalfFloor(-3), -2);
  // Plain -1 / 2 would give 0; the floor of -0.5 is -1.
  EXPECT_EQ(HalfFloor(-1), -1);
  EXPECT_EQ(HalfFloor(-4), -2);
  EXPECT_EQ(HalfFloor(3), 1);
  EXPECT_EQ(HalfFloor(INT32_MIN), -(1 << 30));
  EXPECT_EQ(HalfFloor(INT32_MAX), (1 << 30) - 1);
}

TEST(RationalHelpers, FloorAndCeilOfDoubles) {
  struct Case {
    double x;
    // The expected values after the cut to 32 bits: for -4294967296.5 the floor -4294967297 leaves
    // -1 and the ceil -4294967296 leaves 0.
    qzxf_long floor, ceil;
  };
  const Case cases[] = {
      {-2.5, -3, -2},
      {-0.5, -1, 0},
      {2.5, 2, 3},
      {-0.0, 0, 0},
      {3.0, 3, 3},
      {-3.0, -3, -3},
      // Beyond 32 bits: the exact floor and ceil keep their low 32 bits; integral values too.
      {4294967296.0, 0, 0},
      {4294967296.5, 0, 1},
      {-4294967296.0, 0, 0},
      {-4294967296.5, -1, 0},
      {-2147483648.5, INT32_MAX, INT32_MIN},
      {2147483647.5, INT32_MAX, INT32_MIN},
      {-9223372036854775808.0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(qzxf::detail::FloorToLong(c.x), c.floor);
    EXPECT_EQ(qzxf::detail::CeilToLong(c.x), c.ceil);
  }
  const double inf = std::numeric_limits<double>::infinity();
  // The accepted doubles run from -2^63, the last case above, up to but not including 2^63. The
  // final value here is the next double below -2^63.
  const double bad[] = {inf, -inf, std::numeric_limits<double>::quiet_NaN(), 9223372036854775808.0,
                        -9223372036854777856.0};
  for (double x : bad) {
    SCOPED_TRACE(x);
    EXPECT_THROW(qzxf::detail::FloorToLong(x), xfol_castoverflow);
    EXPECT_THROW(qzxf::detail::CeilToLong(x), xfol_castoverflow);
  }
}

}  // namespace
