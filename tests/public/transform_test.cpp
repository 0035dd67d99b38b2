// QZXFORM as a caller sees it: construction from rectangles, point and rectangle mapping under
// option words, the algebra, the order in which the axes are handled when one fails, and a
// seeded comparison with the two factors applied axis by axis (seeds: tests/support/seed.h).
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>

#include "qzxform/factor.h"
#include "qzxform/transform.h"
#include "support/factor_fields.h"
#include "support/rect.h"
#include "support/seed.h"

namespace {

using qzxf_test::R;

// Builds the point in place, so that table rows and expected values can be written as expressions.
tagPOINT Point(qzxf_long x, qzxf_long y) {
  tagPOINT p;
  p.x = x;
  p.y = y;
  return p;
}

// The Str overloads turn values into text so that one EXPECT_EQ covers all the fields of a value
// and a failure prints them together, as in "(0, 0, 4, 4)".
std::string Str(const tagRECT& r) {
  std::ostringstream s;
  s << "(" << r.left << ", " << r.top << ", " << r.right << ", " << r.bottom << ")";
  return s.str();
}

std::string Str(const tagPOINT& p) {
  std::ostringstream s;
  s << "(" << p.x << ", " << p.y << ")";
  return s.str();
}

// anum, bnum, den as stored, a den above 2^31 - 1 included.
std::string Str(const XFFACT& f) {
  std::ostringstream s;
  s << qzxf_test::FieldsOf(f);
  return s.str();
}

// Writes an expected factor in the layout that Str(const XFFACT&) gets from FieldsOf. The two must
// stay identical down to the spaces, since the tests compare the strings. The den is unsigned, so
// 2147488281 can be written as it is stored.
std::string Str(qzxf_long a, qzxf_long b, qzxf_ulong d) {
  std::ostringstream s;
  s << "(" << a << ", " << b << ", " << d << ")";
  return s.str();
}

// What a call did: 0 returned, otherwise the class of the error it threw.
enum Outcome { kOk, kZeroDivide, kBadNumber, kCastOverflow, kOther };

// Runs fn and turns the way it ended into a value, so that two calls can be compared by outcome
// even when both throw. Whatever fn wrote before it threw stays written; the tests for partly
// mapped points rely on that.
template <class Fn>
Outcome Try(Fn fn) {
  try {
    fn();
    return kOk;
  } catch (const xfzerodivide&) {
    return kZeroDivide;
  } catch (const xfbadnumber&) {
    return kBadNumber;
  } catch (const xfol_castoverflow&) {
    return kCastOverflow;
  } catch (...) {
    // An exception of another type still becomes a value, so it shows up as a mismatch instead of
    // ending the test.
    return kOther;
  }
}

// Transform from (0, 0, 3, 2) to (0, 0, 4, 4): x is 4/3, y is 2.
QZXFORM Scale() {
  return QZXFORM(R(0, 0, 3, 2), R(0, 0, 4, 4));
}
// The mirror of [0, 4) on x, the identity on y.
QZXFORM Mirror() {
  // The destination has left 4 and right 0, so edge 0 goes to 4 and edge 4 to 0: x becomes 4 - x,
  // the factor (-1, 4, 1).
  return QZXFORM(R(0, 0, 4, 4), R(4, 0, 0, 4));
}

// ---------------------------------------------------------------------------------------------
// Construction

TEST(QzxformConstruct, BuildsOneFactorPerAxisFromTheEdges) {
  // The factors are expected as (anum, bnum, den), which maps v to (anum * v + bnum) / den. For
  // "offset", x runs from 100..300 to 0..50, so v goes to (v - 100) / 4 and the fields are (1,
  // -100, 4).
  struct Case {
    const char* name;
    tagRECT src, dst;
    std::string x, y;
  };
  const Case cases[] = {
      {"scale", R(0, 0, 3, 2), R(0, 0, 4, 4), Str(4, 0, 3), Str(2, 0, 1)},
      {"mirror x", R(0, 0, 4, 4), R(4, 0, 0, 4), Str(-1, 4, 1), Str(1, 0, 1)},
      {"mirror y, reversed source", R(0, 10, 4, 0), R(0, 0, 4, 5), Str(1, 0, 1), Str(-1, 10, 2)},
      {"halving for a stretch", R(0, 0, 320, 240), R(0, 0, 640, 480), Str(2, 0, 1), Str(2, 0, 1)},
      {"offset", R(100, -1, 300, 1), R(0, 0, 50, 1), Str(1, -100, 4), Str(1, 1, 2)},
      // 50003 * 60000 overflows: the x factor is approximated, exactly as a lone factor is.
      {"approximated x", R(50000, 0, 50003, 1), R(60000, 0, 60007, 1),
       Str(65536, -1591596667, 28087), Str(1, 0, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QZXFORM t(c.src, c.dst);
    EXPECT_EQ(Str(t.GetXFactor()), c.x);
    EXPECT_EQ(Str(t.GetYFactor()), c.y);
  }
  // A default transform is the identity on both axes, stored as (1, 0, 1).
  EXPECT_EQ(Str(QZXFORM().GetXFactor()), Str(1, 0, 1));
  EXPECT_EQ(Str(QZXFORM().GetYFactor()), Str(1, 0, 1));
}

// An axis of zero length is refused on either side. An empty source would divide by zero, and an
// empty destination is rejected with the same error although it could be read as a constant map.
TEST(QzxformConstruct, RejectsEmptyExtents) {
  struct Case {
    const char* name;
    tagRECT src, dst;
  };
  const Case cases[] = {
      {"source width", R(5, 0, 5, 1), R(0, 0, 1, 1)},
      {"source height", R(0, 7, 1, 7), R(0, 0, 1, 1)},
      {"destination width", R(0, 0, 1, 1), R(3, 0, 3, 1)},
      {"destination height", R(0, 0, 1, 1), R(0, -2, 1, -2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(QZXFORM(c.src, c.dst), xfzerodivide);
  }
  // An overflowing axis whose scale does not fit 32 bits cannot even be approximated.
  EXPECT_THROW(QZXFORM(R(0, 0, 1, 1), R(INT32_MIN, 0, INT32_MAX, 1)), xfol_castoverflow);
}

// ---------------------------------------------------------------------------------------------
// Points and rectangles

TEST(QzxformMap, Points) {
  // The rows differ in how they round. For Scale() and the point (1, 1), x lands on 4/3: nearest
  // gives 1. Center maps the middle of the cell instead, 1.5 * 4/3 = 2, and takes the cell that
  // holds it. Backwards, x = 2 gives 2 * 3/4 = 1.5, a tie that goes up to 2.
  struct Case {
    const char* name;
    QZXFORM t;
    bool reverse;
    tagPOINT in;
    int option;
    tagPOINT out;
  };
  const Case cases[] = {
      {"nearest", Scale(), false, Point(1, 1), 0x00, Point(1, 2)},
      {"center", Scale(), false, Point(1, 1), 0x20, Point(2, 3)},
      {"x center, y nearest", Scale(), false, Point(1, 1), 0x01, Point(2, 2)},
      // A single coordinate only looks at bit 0x10 of its mode.
      {"outward is nearest", Scale(), false, Point(1, 1), 0x30, Point(1, 2)},
      {"ordered is center", Scale(), false, Point(1, 1), 0x40, Point(2, 3)},
      {"reverse nearest, tie up", Scale(), true, Point(2, 2), 0x00, Point(2, 1)},
      {"reverse center", Scale(), true, Point(2, 2), 0x20, Point(1, 1)},
      {"reverse x nearest, y center", Scale(), true, Point(2, 2), 0x04, Point(2, 1)},
      {"mirror cell", Mirror(), false, Point(0, 3), 0x01, Point(3, 3)},
      {"identity", QZXFORM(), false, Point(5, -7), 0x00, Point(5, -7)},
      {"identity center", QZXFORM(), false, Point(5, -7), 0x20, Point(5, -7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The maps work in place, so a copy is passed and the table row stays as written.
    tagPOINT p = c.in;
    if (c.reverse) {
      c.t.RevXForm(p, c.option);
    } else {
      c.t.XForm(p, c.option);
    }
    EXPECT_EQ(Str(p), Str(c.out));
  }
}

TEST(QzxformMap, IdentityKeepsEveryPointUnderEveryOptionWord) {
  const QZXFORM id;
  // The two 32-bit limits are here because adding half a cell or rounding in too narrow a type
  // would wrap there first.
  const tagPOINT points[] = {Point(5, -7), Point(0, 0), Point(INT32_MIN, INT32_MAX)};
  for (int option = 0; option < 0x100; ++option) {
    for (const tagPOINT& in : points) {
      SCOPED_TRACE(option);
      tagPOINT p = in;
      id.XForm(p, option);
      EXPECT_EQ(Str(p), Str(in));
      // p is not reset: the forward map has just been checked to leave it as it was, so the
      // reverse map starts from the same point.
      id.RevXForm(p, option);
      EXPECT_EQ(Str(p), Str(in));
    }
  }
}

TEST(QzxformMap, Rectangles) {
  // For the reverse of Scale(), x edges 1 and 3 fall on 0.75 and 2.25, y edges on 0.5 and 1.5.
  // Nearest gives (1, 1, 2, 2); outward takes the floor of the start and the ceiling of the end,
  // (0, 0, 3, 2). Under a mirror the ends come back swapped unless the mode is the ordered one:
  // column 1 to 2 gives 3 and 2, stored as 2 and 3.
  struct Case {
    const char* name;
    QZXFORM t;
    bool reverse;
    tagRECT in;
    int option;
    tagRECT out;
  };
  const Case cases[] = {
      {"source onto destination", Scale(), false, R(0, 0, 3, 2), 0x00, R(0, 0, 4, 4)},
      {"destination back", Scale(), true, R(0, 0, 4, 4), 0x00, R(0, 0, 3, 2)},
      {"reverse nearest", Scale(), true, R(1, 1, 3, 3), 0x00, R(1, 1, 2, 2)},
      {"reverse outward", Scale(), true, R(1, 1, 3, 3), 0x30, R(0, 0, 3, 2)},
      {"reverse center", Scale(), true, R(1, 1, 3, 3), 0x20, R(1, 0, 2, 1)},
      {"reverse x center, y outward", Scale(), true, R(1, 1, 3, 3), 0x09, R(1, 0, 2, 2)},
      {"mirror keeps order", Mirror(), false, R(0, 0, 4, 4), 0x00, R(4, 0, 0, 4)},
      {"mirror outward keeps order", Mirror(), false, R(0, 0, 4, 4), 0x30, R(4, 0, 0, 4)},
      {"mirror ordered", Mirror(), false, R(0, 0, 4, 4), 0x40, R(0, 0, 4, 4)},
      {"mirror column 1 to 2", Mirror(), false, R(1, 0, 2, 1), 0x40, R(2, 0, 3, 1)},
      {"mirror center", Mirror(), false, R(1, 0, 2, 1), 0x20, R(2, 0, 1, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tagRECT r = c.in;
    if (c.reverse) {
      c.t.RevXForm(r, c.option);
    } else {
      c.t.XForm(r, c.option);
    }
    EXPECT_EQ(Str(r), Str(c.out));
  }
}

TEST(QzxformMap, Doubles) {
  // The double maps take no option word. The inputs are picked so that the results are exact in
  // binary, such as 1.5 * 4 / 3 = 2, which is why EXPECT_EQ can be used without a tolerance.
  const QZXFORM t = Scale();
  QZ_POINTD p = {1.5, 0.25};
  t.XForm(p);
  EXPECT_EQ(p.x, 2.0);
  EXPECT_EQ(p.y, 0.5);
  t.RevXForm(p);
  EXPECT_EQ(p.x, 1.5);
  EXPECT_EQ(p.y, 0.25);

  QZ_RECTD r = {0.75, 0.25, 3.0, 2.0};
  t.XForm(r);
  EXPECT_EQ(r.left, 1.0);
  EXPECT_EQ(r.top, 0.5);
  EXPECT_EQ(r.right, 4.0);
  EXPECT_EQ(r.bottom, 4.0);
  t.RevXForm(r);
  EXPECT_EQ(r.left, 0.75);
  EXPECT_EQ(r.top, 0.25);
  EXPECT_EQ(r.right, 3.0);
  EXPECT_EQ(r.bottom, 2.0);

  // Never reordered, and never rounded.
  QZ_RECTD m = {1.0, 0.5, 2.5, 1.0};
  // 4 - 1.0 = 3.0 and 4 - 2.5 = 1.5, so left ends up greater than right and has to stay that way.
  Mirror().XForm(m);
  EXPECT_EQ(m.left, 3.0);
  EXPECT_EQ(m.top, 0.5);
  EXPECT_EQ(m.right, 1.5);
  EXPECT_EQ(m.bottom, 1.0);
}

// ---------------------------------------------------------------------------------------------
// Option words

// A transform on which the four modes give four different results on each axis, for the
// rectangle (1, 1, 2, 3): x is the mirror (-4, 12, 3), y the mirror (-7, 35, 5).
class QzxformOptions : public ::testing::Test {
 protected:
  // The destination runs backwards on both axes: x takes 0 to 4 and 3 to 0, y takes 0 to 7 and 5
  // to 0. The axes have different factors, so a mode applied to the wrong axis changes the result.
  const QZXFORM t_{R(0, 0, 3, 5), R(4, 7, 0, 0)};
  const tagRECT rect_ = R(1, 1, 2, 3);
  const tagPOINT point_ = Point(1, 1);

  // The rectangle mapped by the factors alone, with the given mode on each axis.
  tagRECT ByFactors(int xmode, int ymode) const {
    // Each axis is mapped as a range rather than as two separate coordinates, because the outward
    // modes round the two ends differently and the ordered one may swap them.
    QZ_RANGE x(rect_.left, rect_.right);
    QZ_RANGE y(rect_.top, rect_.bottom);
    t_.GetXFactor().XForm(x, xmode);
    t_.GetYFactor().XForm(y, ymode);
    return R(x.start, y.start, x.end, y.end);
  }
};

// Guards the fixture: if two modes agreed on this rectangle, SelectModesPerAxis could pass with
// the wrong mode chosen. On x the edges 1 and 2 land on 8/3 and 4/3, so nearest gives (3, 1),
// while center maps 1.5 and 2.5 to 2 and 2/3 and gives (2, 0).
TEST_F(QzxformOptions, FourModesAreTellApartOnBothAxes) {
  EXPECT_EQ(Str(t_.GetXFactor()), Str(-4, 12, 3));
  EXPECT_EQ(Str(t_.GetYFactor()), Str(-7, 35, 5));
  const int modes[] = {XFMODE_NEAREST, XFMODE_CENTER, XFMODE_OUTWARD, XFMODE_OUTWARD_ORDERED};
  for (int i = 0; i < 4; ++i) {
    for (int j = i + 1; j < 4; ++j) {
      const tagRECT a = ByFactors(modes[i], modes[i]);
      const tagRECT b = ByFactors(modes[j], modes[j]);
      EXPECT_FALSE(a.left == b.left && a.right == b.right) << modes[i] << " " << modes[j];
      EXPECT_FALSE(a.top == b.top && a.bottom == b.bottom) << modes[i] << " " << modes[j];
    }
  }
}

TEST_F(QzxformOptions, SelectModesPerAxis) {
  // The expected modes follow from the low seven bits. A nonzero value in bits 4 to 6 is the mode
  // of both axes and hides the bits below it, so 0x4E is ordered twice. Otherwise bits 0 and 1
  // choose x and bits 2 and 3 choose y: 0x0D is center on x, ordered on y. Higher bits are
  // ignored, so INT_MIN acts as 0 and -1 as 0x70.
  struct Case {
    int option;
    int xmode, ymode;
  };
  const int N = XFMODE_NEAREST, C = XFMODE_CENTER, O = XFMODE_OUTWARD, D = XFMODE_OUTWARD_ORDERED;
  const Case cases[] = {
      {0x00, N, N},       {0x01, C, N},       {0x02, O, N},     {0x03, D, N},    {0x04, N, C},
      {0x08, N, O},       {0x0C, N, D},       {0x0D, C, D},     {0x0E, O, D},    {0x0F, D, D},
      {0x10, N, N},       {0x20, C, C},       {0x30, O, O},     {0x40, D, D},    {0x13, N, N},
      {0x2F, C, C},       {0x4E, D, D},       {0x80, N, N},     {0x8D, C, D},    {0x50, 0x50, 0x50},
      {0x60, 0x60, 0x60}, {0x70, 0x70, 0x70}, {-1, 0x70, 0x70}, {INT_MIN, N, N}, {0x7FFFFF0D, C, D},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    tagRECT r = rect_;
    t_.XForm(r, c.option);
    EXPECT_EQ(Str(r), Str(ByFactors(c.xmode, c.ymode)));

    tagPOINT p = point_;
    t_.XForm(p, c.option);
    // The same word must pick the same modes for a point, here checked against the factors applied
    // to single coordinates.
    qzxf_long x = point_.x;
    qzxf_long y = point_.y;
    t_.GetXFactor().XForm(x, c.xmode);
    t_.GetYFactor().XForm(y, c.ymode);
    EXPECT_EQ(Str(p), Str(Point(x, y)));
  }
  // Modes that are none of the four map each end as a single coordinate does.
  tagRECT a = rect_;
  tagRECT b = rect_;
  t_.XForm(a, 0x50);
  t_.XForm(b, 0x10);
  EXPECT_EQ(Str(a), Str(b));
  // The assignment inside the argument resets the rectangle, which the calls before have already
  // mapped, and passes the rectangle itself on to be changed.
  t_.XForm(a = rect_, 0x60);
  t_.XForm(b = rect_, 0x20);
  EXPECT_EQ(Str(a), Str(b));
}

// ---------------------------------------------------------------------------------------------
// Algebra

TEST(QzxformAlgebra, ProductAppliesTheRightOperandFirst) {
  // In b * a, a takes 3 to 4 and b then takes 4 to 8, so x scales by 4/3 * 2 = 8/3.
  const QZXFORM a(R(0, 0, 3, 3), R(0, 0, 4, 4));
  const QZXFORM b(R(0, 0, 4, 4), R(0, 0, 8, 8));
  const QZXFORM ba = b * a;
  EXPECT_EQ(Str(ba.GetXFactor()), Str(8, 0, 3));
  EXPECT_EQ(Str(ba.GetYFactor()), Str(8, 0, 3));
  tagRECT r = R(0, 0, 3, 3);
  ba.XForm(r, 0);
  EXPECT_EQ(Str(r), Str(R(0, 0, 8, 8)));

  // The order matters once there is an offset: shift then mirror is not mirror then shift.
  const QZXFORM m = Mirror();
  // s adds 1 on x and 2 on y. m * s shifts first: 4 - (x + 1) = 3 - x. s * m mirrors first: (4 -
  // x) + 1 = 5 - x.
  const QZXFORM s(R(0, 0, 1, 1), R(1, 2, 2, 3));
  EXPECT_EQ(Str((m * s).GetXFactor()), Str(-1, 3, 1));
  EXPECT_EQ(Str((s * m).GetXFactor()), Str(-1, 5, 1));
  EXPECT_EQ(Str((m * s).GetYFactor()), Str(1, 2, 1));

  // c *= a must mean c = c * a, with a still applied first, and must return c itself so that it
  // can be chained.
  QZXFORM c = b;
  const QZXFORM& self = (c *= a);
  EXPECT_EQ(&self, &c);
  EXPECT_EQ(c == ba, 1);
  QZXFORM d = a;
  d *= d;  // reads the operand before writing each axis
  EXPECT_EQ(Str(d.GetXFactor()), Str(16, 0, 9));
}

TEST(QzxformAlgebra, InverseMapsTheDestinationBack) {
  const QZXFORM a(R(0, 0, 3, 3), R(0, 0, 4, 4));
  // 1 / a is the notation for the inverse; other numerators are refused with xfbadnumber, as the
  // last three checks show.
  const QZXFORM inv = 1 / a;
  EXPECT_EQ(Str(inv.GetXFactor()), Str(3, 0, 4));
  EXPECT_EQ(Str(inv.GetYFactor()), Str(3, 0, 4));
  EXPECT_EQ(inv * a == QZXFORM(), 1);
  EXPECT_EQ(a * inv == QZXFORM(), 1);
  const QZXFORM m = 1 / Mirror();
  EXPECT_EQ(m == Mirror(), 1);
  // Both axes are mirrored with an offset. x goes to 5 - 2x, so its inverse is (5 - x) / 2, stored
  // as (-1, 5, 2). y goes to (3 - y) / 3, so its inverse is 3 - 3y, stored as (-3, 3, 1).
  const QZXFORM o = 1 / QZXFORM(R(0, 3, 3, 0), R(5, 0, -1, 1));
  EXPECT_EQ(Str(o.GetXFactor()), Str(-1, 5, 2));
  EXPECT_EQ(Str(o.GetYFactor()), Str(-3, 3, 1));

  EXPECT_THROW(2 / a, xfbadnumber);
  EXPECT_THROW(0 / a, xfbadnumber);
  EXPECT_THROW(-1 / a, xfbadnumber);
}

TEST(QzxformAlgebra, Shift) {
  QZXFORM t = Scale();
  // A shift acts on the source coordinate before the scale: x becomes 4 * (x - 3) / 3, so bnum
  // drops by 4 * 3 = 12 and source x = 3 now lands on 0. The result 1 means that the shifted
  // factor is exact.
  EXPECT_EQ(t.shiftx(3), 1);
  EXPECT_EQ(Str(t.GetXFactor()), Str(4, -12, 3));
  EXPECT_EQ(Str(t.GetYFactor()), Str(2, 0, 1));
  tagPOINT p = Point(3, 1);
  t.XForm(p, 0);
  EXPECT_EQ(Str(p), Str(Point(0, 2)));
  EXPECT_EQ(t.shifty(-1), 1);
  EXPECT_EQ(Str(t.GetYFactor()), Str(2, 2, 1));
  // The opposite shifts on both axes bring the first transform back, field for field, since
  // nothing was rounded on the way.
  EXPECT_EQ(t.shift(-3, 1), 1);
  EXPECT_EQ(t == Scale(), 1);

  // 100000 * 30000 overflows on x: approximated, the result is 0, and y is shifted anyway.
  QZXFORM g(R(0, 0, 100001, 1), R(0, 0, 100000, 1));
  EXPECT_EQ(g.shift(30000, 2), 0);
  EXPECT_EQ(Str(g.GetXFactor()), Str(65535, -1966060339, 65536));
  EXPECT_EQ(Str(g.GetYFactor()), Str(1, -2, 1));
  // After an approximated x, the result of a later call on y speaks for that call alone: shifting
  // y by 0 is exact and returns 1.
  QZXFORM h(R(0, 0, 100001, 1), R(0, 0, 100000, 1));
  EXPECT_EQ(h.shiftx(30000), 0);
  EXPECT_EQ(h.shifty(0), 1);
}

TEST(QzxformAlgebra, Equality) {
  // Equality compares the mappings, not the rectangles they came from: 3 to 4 and 6 to 8 are both
  // 4/3. In "x differs" the scale is the same and only the offset of 1 sets the two apart.
  struct Case {
    const char* name;
    QZXFORM a, b;
    int equal;
  };
  const Case cases[] = {
      {"proportional rectangles", QZXFORM(R(0, 0, 3, 3), R(0, 0, 4, 4)),
       QZXFORM(R(0, 0, 6, 6), R(0, 0, 8, 8)), 1},
      {"y differs", QZXFORM(R(0, 0, 3, 3), R(0, 0, 4, 4)), QZXFORM(R(0, 0, 3, 3), R(0, 0, 4, 5)),
       0},
      {"x differs", QZXFORM(R(0, 0, 3, 3), R(0, 0, 4, 4)), QZXFORM(R(0, 0, 3, 3), R(1, 0, 5, 4)),
       0},
      {"default and unit rectangles", QZXFORM(), QZXFORM(R(0, 0, 1, 1), R(0, 0, 1, 1)), 1},
      {"identity and its double", QZXFORM(), QZXFORM(R(0, 0, 1, 1), R(0, 0, 2, 2)), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a == c.b, c.equal);
    // Checked in both directions, with != as the exact complement of ==, since the two operators
    // could disagree.
    EXPECT_EQ(c.b == c.a, c.equal);
    EXPECT_EQ(c.a != c.b, 1 - c.equal);
  }
  QZXFORM t;
  t = Mirror();
  EXPECT_EQ(t == Mirror(), 1);
}

// ---------------------------------------------------------------------------------------------
// Failures and the order of the axes

// Transforms whose factors cannot be read or inverted, built through products only:
// (1, 0, 46341) squared keeps its exact den 2147488281, above 2^31 - 1; (1, 0, 2147483647) squared
// overflows and its approximation is the constant 0, a factor with anum 0.
class QzxformFailures : public ::testing::Test {
 protected:
  // Multiplying is the way to a den this large here: squaring squares the den of each axis, so 1/2
  // on x becomes 1/4 while 1/46341 on y becomes 1/2147488281.
  static QZXFORM Squared(const QZXFORM& t) { return t * t; }
  // x (1, 0, 4), y with a den above 2^31 - 1.
  const QZXFORM big_y_ = Squared(QZXFORM(R(0, 0, 2, 46341), R(0, 0, 1, 1)));
  // Same y, x (1, 0, 9).
  const QZXFORM big_y_other_x_ = Squared(QZXFORM(R(0, 0, 3, 46341), R(0, 0, 1, 1)));
  // x (1, 0, 4), y constant.
  const QZXFORM flat_y_ = Squared(QZXFORM(R(0, 0, 2, 2147483647), R(0, 0, 1, 1)));
  // x with a den above 2^31 - 1, y constant.
  const QZXFORM big_x_flat_y_ = Squared(QZXFORM(R(0, 0, 46341, 2147483647), R(0, 0, 1, 1)));
  // Built from rectangles: x overflows, and its scale 1 / (2^32 - 1) vanishes beside its offset.
  const QZXFORM flat_x_{R(INT32_MIN, 0, INT32_MAX, 1), R(2147483000, 0, 2147483001, 1)};
};

// The tests below draw their meaning from these exact fields. If a change to the arithmetic made
// one of these factors readable or invertible, the failure would show here first.
TEST_F(QzxformFailures, TheDegenerateFactorsAreWhatTheTestsNeed) {
  EXPECT_EQ(Str(big_y_.GetXFactor()), Str(1, 0, 4));
  EXPECT_EQ(Str(big_y_.GetYFactor()), Str(1, 0, 2147488281u));
  EXPECT_EQ(Str(flat_y_.GetXFactor()), Str(1, 0, 4));
  EXPECT_EQ(Str(flat_y_.GetYFactor()), Str(0, 0, 1));
  EXPECT_EQ(Str(big_x_flat_y_.GetXFactor()), Str(1, 0, 2147488281u));
  EXPECT_EQ(Str(big_x_flat_y_.GetYFactor()), Str(0, 0, 1));
  EXPECT_EQ(Str(flat_x_.GetXFactor()), Str(0, 2147483000, 1));
}

// A point is written one axis at a time, x first. When y throws, p.x already holds the mapped
// value and p.y the old one: 8 / 4 = 2 forwards, 8.5 * 4 = 34 for the reverse with center. When x
// throws, nothing has been written and the point is still (8, 9).
TEST_F(QzxformFailures, APointKeepsItsMappedX) {
  struct Case {
    const char* name;
    const QZXFORM* t;
    bool reverse;
    int option;
    Outcome error;
    tagPOINT out;
  };
  const Case cases[] = {
      {"unreadable den", &big_y_, false, 0x00, kCastOverflow, Point(2, 9)},
      {"unreadable den, reverse", &big_y_, true, 0x20, kCastOverflow, Point(34, 9)},
      {"constant axis, reverse", &flat_y_, true, 0x00, kZeroDivide, Point(32, 9)},
      {"constant x, reverse", &flat_x_, true, 0x20, kZeroDivide, Point(8, 9)},
      {"constant x", &flat_x_, false, 0x20, kOk, Point(2147483000, 9)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tagPOINT p = Point(8, 9);
    EXPECT_EQ(Try([&] {
                if (c.reverse) {
                  c.t->RevXForm(p, c.option);
                } else {
                  c.t->XForm(p, c.option);
                }
              }),
              c.error);
    EXPECT_EQ(Str(p), Str(c.out));
  }
  // The double form leaves the same half-mapped point behind: x is 8 / 4 = 2, y is untouched.
  QZ_POINTD d = {8.0, 9.0};
  EXPECT_THROW(big_y_.XForm(d), xfol_castoverflow);
  EXPECT_EQ(d.x, 2.0);
  EXPECT_EQ(d.y, 9.0);

  // A constant axis maps forwards without trouble.
  tagPOINT f = Point(8, 9);
  flat_y_.XForm(f, 0);
  EXPECT_EQ(Str(f), Str(Point(2, 0)));
}

// Unlike a point, a rectangle is written back only after both axes have been mapped. In these rows
// x maps without trouble and y fails, so a result written too early would show as changed left and
// right edges.
TEST_F(QzxformFailures, ARectangleIsLeftAlone) {
  struct Case {
    const char* name;
    const QZXFORM* t;
    bool reverse;
    int option;
    Outcome error;
  };
  const Case cases[] = {
      {"unreadable den", &big_y_, false, 0x00, kCastOverflow},
      {"unreadable den, outward", &big_y_, false, 0x30, kCastOverflow},
      {"unreadable den, reverse", &big_y_, true, 0x0D, kCastOverflow},
      {"constant axis, reverse", &flat_y_, true, 0x00, kZeroDivide},
      {"constant axis, reverse center", &flat_y_, true, 0x20, kZeroDivide},
      // Mapped as reals, a constant axis has no finite preimage.
      {"constant axis, reverse outward", &flat_y_, true, 0x30, kCastOverflow},
      {"constant axis, reverse ordered", &flat_y_, true, 0x40, kCastOverflow},
  };
  const tagRECT in = R(8, 9, 12, 13);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tagRECT r = in;
    EXPECT_EQ(Try([&] {
                if (c.reverse) {
                  c.t->RevXForm(r, c.option);
                } else {
                  c.t->XForm(r, c.option);
                }
              }),
              c.error);
    EXPECT_EQ(Str(r), Str(in));
  }
  // The same holds for doubles: left and right keep 8 and 12 although x alone could be mapped.
  QZ_RECTD d = {8.0, 9.0, 12.0, 13.0};
  EXPECT_THROW(big_y_.RevXForm(d), xfol_castoverflow);
  EXPECT_EQ(d.left, 8.0);
  EXPECT_EQ(d.right, 12.0);
}

TEST_F(QzxformFailures, InversionStartsWithY) {
  // x alone would raise xfol_castoverflow; the constant y is met first.
  EXPECT_THROW(1 / big_x_flat_y_, xfzerodivide);
  // The numerator is checked before the factors are looked at; otherwise the constant y would
  // raise xfzerodivide here.
  EXPECT_THROW(2 / big_x_flat_y_, xfbadnumber);
  EXPECT_THROW(1 / flat_y_, xfzerodivide);
  EXPECT_THROW(1 / big_y_, xfol_castoverflow);
  // Here y is the identity and inverts well, so the error comes from the constant x.
  EXPECT_THROW(1 / flat_x_, xfzerodivide);
}

TEST_F(QzxformFailures, CompositionInPlaceChangesXFirst) {
  QZXFORM t = Scale();
  // In place, x is stored before y is multiplied. A caller that catches the error is left with a
  // transform whose x is composed and whose y is not.
  EXPECT_THROW(t *= big_y_, xfol_castoverflow);
  EXPECT_EQ(Str(t.GetXFactor()), Str(1, 0, 3));  // (4, 0, 3) after (1, 0, 4)
  EXPECT_EQ(Str(t.GetYFactor()), Str(2, 0, 1));
  EXPECT_THROW(Scale() * big_y_, xfol_castoverflow);
}

TEST_F(QzxformFailures, EqualityReadsYOnlyWhenXMatches) {
  // The x factors are 1/4 and 1/9, which settles the answer, so the unreadable y is not touched.
  // Comparing big_y_ with itself gets past x and throws on y, so even an object compared with
  // itself can throw.
  EXPECT_EQ(big_y_ == big_y_other_x_, 0);
  EXPECT_EQ(big_y_ != big_y_other_x_, 1);
  EXPECT_THROW(static_cast<void>(big_y_ == big_y_), xfol_castoverflow);
  EXPECT_THROW(static_cast<void>(big_y_ != big_y_), xfol_castoverflow);
}

TEST_F(QzxformFailures, ShiftTakesXThenY) {
  // x has an unreadable den and 0 - INT32_MIN overflows, so its fallback throws: y stays.
  QZXFORM t = big_x_flat_y_;
  // The error on x also keeps y from being tried, so both factors must hold their old fields.
  EXPECT_THROW(t.shift(INT32_MIN, 5), xfol_castoverflow);
  EXPECT_EQ(Str(t.GetXFactor()), Str(1, 0, 2147488281u));
  EXPECT_EQ(Str(t.GetYFactor()), Str(0, 0, 1));
  // The exact shift reads no den.
  EXPECT_EQ(t.shift(1, 5), 1);
  EXPECT_EQ(Str(t.GetXFactor()), Str(1, -1, 2147488281u));
  EXPECT_EQ(Str(t.GetYFactor()), Str(0, 0, 1));
  // A failing y comes after x: x keeps its shift, y its old fields.
  QZXFORM u = big_y_;
  // x is shifted from x / 4 to (x - 1) / 4 and stored before y is tried. There is no rollback.
  EXPECT_THROW(u.shift(1, INT32_MIN), xfol_castoverflow);
  EXPECT_EQ(Str(u.GetXFactor()), Str(1, -1, 4));
  EXPECT_EQ(Str(u.GetYFactor()), Str(1, 0, 2147488281u));
}

// ---------------------------------------------------------------------------------------------
// Seeded comparison with the factors applied axis by axis

// Decodes an option word field by field, as a caller reads the documentation.
void DecodeOption(int option, int* xmode, int* ymode) {
  // Converted to unsigned so that shifting a negative word is well defined and brings in zeros.
  // 0x4E gives both = 4, mode 0x40 for x and y. 0x0D gives both = 0, so x takes entry 1 of the
  // table and y entry 3.
  const std::uint32_t bits = static_cast<std::uint32_t>(option);
  const std::uint32_t both = (bits >> 4) & 7u;
  if (both != 0) {
    *xmode = *ymode = static_cast<int>(both * 16u);
    return;
  }
  static const int kMode[4] = {XFMODE_NEAREST, XFMODE_CENTER, XFMODE_OUTWARD,
                               XFMODE_OUTWARD_ORDERED};
  *xmode = kMode[bits & 3u];
  *ymode = kMode[(bits >> 2) & 3u];
}

// The source of the test data. Values are drawn in sequence from one generator, so adding,
// removing or reordering a draw changes the data of the draws after it for the same seed.
class Random {
 public:
  explicit Random(std::uint64_t seed) : gen_(seed) {}
  std::uint32_t Bits() { return static_cast<std::uint32_t>(gen_() >> 32); }
  // n must be at least 1, since it is the divisor. The result lies in [0, n).
  int Below(int n) { return static_cast<int>(Bits() % static_cast<std::uint32_t>(n)); }
  qzxf_long Any() {
    // The subtraction is done in 64 bits because Bits() reaches 2^32 - 1: 0 becomes -2147483648
    // and 2^32 - 1 becomes 2147483647.
    return static_cast<qzxf_long>(static_cast<std::int64_t>(Bits()) - 2147483648LL);
  }
  // Small coordinates keep every factor exact; wide ones reach the fallbacks.
  qzxf_long Coord(bool wide) {
    if (wide) {
      return Any();
    }
    // Gives -16384 to 16383. Two such edges differ by at most 32767, and a product of two such
    // differences is at most 1073676289, well within 32 bits.
    return static_cast<qzxf_long>(Below(1 << 15)) - (1 << 14);
  }
  tagRECT RectOf(bool wide) {
    // The edges are not sorted, so reversed rectangles, and with them mirrors, turn up regularly.
    tagRECT r = R(Coord(wide), Coord(wide), Coord(wide), Coord(wide));
    if (Below(64) == 0) {
      r.right = r.left;  // now and then an empty extent
    }
    return r;
  }
  int Option() {
    // Three kinds of word, equally likely: any 32-bit value, to show that high bits are ignored; 0
    // to 0x7F, to cover the bits that count; and 0x10 to 0x40, one named mode for both axes.
    switch (Below(3)) {
      case 0:
        return static_cast<int>(Any());
      case 1:
        return Below(0x80);
      default:
        return 0x10 * (1 + Below(4));
    }
  }

 private:
  std::mt19937_64 gen_;
};

// Compares the stored fields as text rather than with ==, which throws when it has to read a den
// above 2^31 - 1 and is itself under test.
bool SameFactor(const XFFACT& a, const XFFACT& b) {
  return Str(a) == Str(b);
}

// Sorted ends, for mode XFMODE_OUTWARD_ORDERED.
tagRECT Ordered(tagRECT r) {
  if (r.left > r.right) {
    const qzxf_long t = r.left;
    r.left = r.right;
    r.right = t;
  }
  if (r.top > r.bottom) {
    const qzxf_long t = r.top;
    r.top = r.bottom;
    r.bottom = t;
  }
  return r;
}

// Equal doubles, or both NaN (a constant axis mapped backwards gives 0 / 0).
bool SameDouble(double a, double b) {
  // A NaN differs from itself, so a plain == would report a mismatch where both sides agree.
  return a == b || (a != a && b != b);
}

// One random case, rerunnable from its seed and index alone.
void CheckCase(std::uint64_t seed, int index) {
  // The multiplier is odd and the arithmetic wraps modulo 2^64, so different indexes give
  // different generator seeds. A case depends on no earlier case and can be run alone.
  Random rnd(seed + 0x9E3779B97F4A7C15ULL * static_cast<std::uint64_t>(index + 1));
  // About one case in four draws from the full 32-bit range.
  const bool wide = rnd.Below(4) == 0;
  const tagRECT src = rnd.RectOf(wide);
  const tagRECT dst = rnd.RectOf(wide);

  // Construction: the x factor from the horizontal edges first, then y from the vertical ones.
  QZXFORM t;
  const Outcome built = Try([&] { t = QZXFORM(src, dst); });
  // The expectation repeats the work with bare factors in the same order, so that when both axes
  // are bad the error of x is the one expected.
  const Outcome expect_built = Try([&] {
    const XFFACT x(src.left, src.right, dst.left, dst.right);
    const XFFACT y(src.top, src.bottom, dst.top, dst.bottom);
    static_cast<void>(x);
    static_cast<void>(y);
  });
  ASSERT_EQ(built, expect_built) << Str(src) << " -> " << Str(dst);
  // A refused transform ends the case: agreeing on the error was all there was to check.
  if (built != kOk) {
    return;
  }
  const XFFACT fx(src.left, src.right, dst.left, dst.right);
  const XFFACT fy(src.top, src.bottom, dst.top, dst.bottom);
  ASSERT_TRUE(SameFactor(t.GetXFactor(), fx));
  ASSERT_TRUE(SameFactor(t.GetYFactor(), fy));

  // Integer points and rectangles in both directions, under a random option word.
  for (int k = 0; k < 4; ++k) {
    const int option = rnd.Option();
    int xmode = 0;
    int ymode = 0;
    DecodeOption(option, &xmode, &ymode);
    // Rounds 0 and 2 map forwards, rounds 1 and 3 backwards.
    const bool reverse = (k & 1) != 0;
    SCOPED_TRACE(::testing::Message() << "option " << option << (reverse ? " reverse" : ""));

    const tagPOINT p0 = Point(rnd.Coord(wide), rnd.Coord(wide));
    tagPOINT p = p0;
    // ex and ey are mapped by the factors one after the other. If y throws, ex is already mapped,
    // just as p.x should be, so the comparison below holds after a failure too.
    qzxf_long ex = p0.x;
    qzxf_long ey = p0.y;
    Outcome got;
    Outcome want;
    if (reverse) {
      got = Try([&] { t.RevXForm(p, option); });
      want = Try([&] {
        fx.RevXForm(ex, xmode);
        fy.RevXForm(ey, ymode);
      });
    } else {
      got = Try([&] { t.XForm(p, option); });
      want = Try([&] {
        fx.XForm(ex, xmode);
        fy.XForm(ey, ymode);
      });
    }
    ASSERT_EQ(got, want);
    ASSERT_EQ(Str(p), Str(Point(ex, ey))) << "from " << Str(p0);

    const tagRECT r0 = R(rnd.Coord(wide), rnd.Coord(wide), rnd.Coord(wide), rnd.Coord(wide));
    tagRECT r = r0;
    // The ranges may be half mapped after a failure, so they are used only when want is kOk;
    // otherwise the rectangle must equal its input.
    QZ_RANGE rx(r0.left, r0.right);
    QZ_RANGE ry(r0.top, r0.bottom);
    if (reverse) {
      got = Try([&] { t.RevXForm(r, option); });
      want = Try([&] {
        fx.RevXForm(rx, xmode);
        fy.RevXForm(ry, ymode);
      });
    } else {
      got = Try([&] { t.XForm(r, option); });
      want = Try([&] {
        fx.XForm(rx, xmode);
        fy.XForm(ry, ymode);
      });
    }
    ASSERT_EQ(got, want);
    const tagRECT expect_r =
        want == kOk ? R(rx.start, ry.start, rx.end, ry.end) : r0;  // unchanged on failure
    ASSERT_EQ(Str(r), Str(expect_r)) << "from " << Str(r0);

    // The double forms, bit for bit.
    QZ_POINTD d = {static_cast<double>(p0.x) / 4, static_cast<double>(p0.y) / 8};
    // Division by 4 and 8 is exact for 32-bit integers held in doubles, so the inputs have
    // fractions without carrying a rounding error of their own.
    double dx = d.x;
    double dy = d.y;
    QZ_RECTD dr = {d.x, d.y, static_cast<double>(r0.right), static_cast<double>(r0.bottom)};
    QZ_RANGED dxr(dr.left, dr.right);
    QZ_RANGED dyr(dr.top, dr.bottom);
    const QZ_RECTD dr0 = dr;
    if (reverse) {
      got = Try([&] { t.RevXForm(d); });
      want = Try([&] {
        fx.RevXForm(dx);
        fy.RevXForm(dy);
      });
      // Without a mode to round by, a rectangle must end the same way as the point mapped just
      // before, as both read the same two factors.
      ASSERT_EQ(Try([&] { t.RevXForm(dr); }), got);
      ASSERT_EQ(Try([&] {
                  fx.RevXForm(dxr);
                  fy.RevXForm(dyr);
                }),
                want);
    } else {
      got = Try([&] { t.XForm(d); });
      want = Try([&] {
        fx.XForm(dx);
        fy.XForm(dy);
      });
      ASSERT_EQ(Try([&] { t.XForm(dr); }), got);
      ASSERT_EQ(Try([&] {
                  fx.XForm(dxr);
                  fy.XForm(dyr);
                }),
                want);
    }
    ASSERT_EQ(got, want);
    ASSERT_TRUE(SameDouble(d.x, dx));
    ASSERT_TRUE(SameDouble(d.y, dy));
    // fx may already have changed dxr when fy threw, so the expectation is put back to the input
    // before it is compared.
    if (want != kOk) {
      dxr = QZ_RANGED(dr0.left, dr0.right);  // a failing rectangle stays as it was
      dyr = QZ_RANGED(dr0.top, dr0.bottom);
    }
    ASSERT_TRUE(SameDouble(dr.left, dxr.start));
    ASSERT_TRUE(SameDouble(dr.right, dxr.end));
    ASSERT_TRUE(SameDouble(dr.top, dyr.start));
    ASSERT_TRUE(SameDouble(dr.bottom, dyr.end));
  }

  // Exact transforms take the source edges onto the destination edges and back, in every mode
  // that maps edges as edges.
  if (!wide) {
    // 0x0A is outward on both axes; 0x50 and 0x70 have bit 0x10 set and so round as nearest. The
    // center modes are left out because they map cells: Mirror() would take 0 to 3, not to the
    // edge 4.
    const int options[] = {0x00, 0x10, 0x30, 0x0A, 0x50, 0x70};
    for (int option : options) {
      SCOPED_TRACE(::testing::Message() << "edges, option " << option);
      tagRECT r = src;
      t.XForm(r, option);
      ASSERT_EQ(Str(r), Str(dst));
      // r is not reset, so this is a true round trip: the destination edges just reached must lead
      // back to the source.
      t.RevXForm(r, option);
      ASSERT_EQ(Str(r), Str(src));
    }
    tagRECT r = src;
    t.XForm(r, 0x40);
    ASSERT_EQ(Str(r), Str(Ordered(dst)));
    QZ_RECTD d = {static_cast<double>(src.left), static_cast<double>(src.top),
                  static_cast<double>(src.right), static_cast<double>(src.bottom)};
    t.XForm(d);
    // The cast drops the fraction, so a result that falls just short, such as 3.9999 for an edge
    // at 4, becomes 3 and fails.
    ASSERT_EQ(Str(R(static_cast<qzxf_long>(d.left), static_cast<qzxf_long>(d.top),
                    static_cast<qzxf_long>(d.right), static_cast<qzxf_long>(d.bottom))),
              Str(dst));
  }

  // The algebra, axis by axis.
  const tagRECT src2 = rnd.RectOf(wide);
  const tagRECT dst2 = rnd.RectOf(wide);
  QZXFORM u;
  // The second rectangle pair may be refused as well, and then there is nothing to combine.
  if (Try([&] { u = QZXFORM(src2, dst2); }) != kOk) {
    return;
  }
  XFFACT px;
  XFFACT py;
  QZXFORM prod;
  Outcome got = Try([&] { prod = t * u; });
  Outcome want = Try([&] {
    // y is multiplied before x here, unlike in the in-place form. The order decides which error is
    // seen when both axes fail.
    py = t.GetYFactor() * u.GetYFactor();
    px = t.GetXFactor() * u.GetXFactor();
  });
  ASSERT_EQ(got, want) << "product";
  if (got == kOk) {
    ASSERT_TRUE(SameFactor(prod.GetXFactor(), px));
    ASSERT_TRUE(SameFactor(prod.GetYFactor(), py));
    // The product above has succeeded on both axes, so the in-place form must succeed too and give
    // the same fields.
    QZXFORM in_place = t;
    in_place *= u;
    ASSERT_TRUE(SameFactor(in_place.GetXFactor(), px));
    ASSERT_TRUE(SameFactor(in_place.GetYFactor(), py));
  }

  XFFACT ix;
  XFFACT iy;
  QZXFORM inv;
  got = Try([&] { inv = 1 / t; });
  want = Try([&] {
    // y is inverted first, the order that InversionStartsWithY pins down.
    iy = 1 / t.GetYFactor();
    ix = 1 / t.GetXFactor();
  });
  ASSERT_EQ(got, want) << "inverse";
  if (got == kOk) {
    ASSERT_TRUE(SameFactor(inv.GetXFactor(), ix));
    ASSERT_TRUE(SameFactor(inv.GetYFactor(), iy));
  }

  const qzxf_long sx = rnd.Coord(wide);
  const qzxf_long sy = rnd.Coord(wide);
  // Works on a copy, because t is compared with u further down and has to stay unshifted.
  QZXFORM shifted = t;
  XFFACT gx = t.GetXFactor();
  XFFACT gy = t.GetYFactor();
  // Both start at -1, which is neither of the results 0 and 1, so a call that throws leaves them
  // equal and the comparison still holds.
  int result = -1;
  int expect_result = -1;
  got = Try([&] { result = shifted.shift(sx, sy); });
  want = Try([&] {
    // Two separate statements joined with &: y must be shifted even when x was only approximated,
    // and && on the calls would skip it. An error on x does skip y. The fields are compared after
    // failures too.
    const int rx_exact = gx.shift(sx);
    const int ry_exact = gy.shift(sy);
    expect_result = rx_exact & ry_exact;
  });
  ASSERT_EQ(got, want) << "shift";
  ASSERT_EQ(result, expect_result);
  ASSERT_TRUE(SameFactor(shifted.GetXFactor(), gx));
  ASSERT_TRUE(SameFactor(shifted.GetYFactor(), gy));

  got = Try([&] { result = (t == u); });
  want = Try([&] {
    // Reads y only when x matches, so an unreadable y is expected to throw just in that case. If
    // both sides throw, result and expect_result keep the values from the shift, already found
    // equal.
    expect_result = (t.GetXFactor() == u.GetXFactor()) ? (t.GetYFactor() == u.GetYFactor()) : 0;
  });
  ASSERT_EQ(got, want) << "equality";
  ASSERT_EQ(result, expect_result);
}

TEST(QzxformRandom, MatchesTheFactorsAxisByAxis) {
  const std::uint64_t seed = qzxf_test::RunSeed();
  // A negative OnlyCase() means that no single case was asked for, and cases 0 to 19999 run.
  // Otherwise first is the requested index and the loop runs once.
  const int first = qzxf_test::OnlyCase() >= 0 ? static_cast<int>(qzxf_test::OnlyCase()) : 0;
  const int count = qzxf_test::OnlyCase() >= 0 ? 1 : 20000;
  for (int i = first; i < first + count; ++i) {
    SCOPED_TRACE(::testing::Message() << "case " << i << " (" << qzxf_test::Rerun(i) << ")");
    CheckCase(seed, i);
    // A failed ASSERT only leaves CheckCase, not this test. Stopping here reports the first
    // failing case instead of going on through the rest.
    if (::testing::Test::HasFatalFailure()) {
      return;
    }
  }
}

}  // namespace
