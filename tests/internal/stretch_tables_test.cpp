// White-box tests of the stretch engine's setup: the incremental table fill against a direct
// computation, the search for the end of a run, the choice of the per-axis options, and the
// rules by which CreateTables allocates, keeps and refills its two tables, and when the copier
// streams a destination past the caches.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <vector>

#include "qzxform/stretch.h"
#include "reference/coordinate_rule.h"
#include "stretch/block_bytes.h"
#include "stretch/copy_run.h"
#include "stretch/rough_table.h"
#include "stretch/run_end.h"
#include "support/seed.h"

// The engine's hook for the library's own tests: reaches its private members.
class QzxfStrTestPeer {
 public:
  static QZXFSTR::STROPT GetStrOpt(const XFFACT& f, int options) {
    return QZXFSTR::GetStrOpt(f, options);
  }
  static void FillRoughTable(QZXFSTR& s, qzxf_long* table, qzxf_long start, qzxf_long count,
                             const XFFACT& f) {
    s.FillRoughTable(table, start, count, f);
  }
  static void CreateTables(QZXFSTR& s, const tagRECT& r) { s.CreateTables(r); }
  static tagRECT TableRect(const QZXFSTR& s) { return s.tableRect; }
  static qzxf_long XSize(const QZXFSTR& s) { return s.xTableSize; }
  static qzxf_long YSize(const QZXFSTR& s) { return s.yTableSize; }
  static qzxf_long* XTable(const QZXFSTR& s) { return s.xTable; }
  static qzxf_long* YTable(const QZXFSTR& s) { return s.yTable; }
  static QZXFSTR::STROPT XOpt(const QZXFSTR& s) { return s.xStrOpt; }
  static QZXFSTR::STROPT YOpt(const QZXFSTR& s) { return s.yStrOpt; }
  static void SetTransform(QZXFSTR& s, const QZXFORM& t) { s.xform = t; }
};

namespace {

using Peer = QzxfStrTestPeer;

// The table's entry for v by the reference rule, reduced to 32 bits as the tables keep it.
qzxf_long DirectEntry(qzxf_long a, qzxf_long b, qzxf_long d, qzxf_long v) {
  return qzxf_ref::Wrap32(qzxf_ref::CentreEntry(a, b, d, v));
}

struct FillCase {
  const char* name;
  qzxf_long a, b, d, start, count;
  std::vector<qzxf_long> expected;
};

TEST(FillRoughTable, KnownTables) {
  const FillCase cases[] = {
      {"double size", 1, 0, 2, 0, 6, {0, 0, 1, 1, 2, 2}},
      {"half size takes the odd column", 2, 0, 1, 0, 3, {1, 3, 5}},
      {"4/3", 4, 0, 3, 0, 3, {0, 2, 3}},
      {"mirror", -1, 4, 1, 0, 4, {3, 2, 1, 0}},
      {"odd negative anum halves downward", -3, 10, 2, 0, 5, {4, 2, 1, -1, -2}},
      {"negative start divides toward minus infinity", 1, 0, 2, -3, 6, {-2, -1, -1, 0, 0, 1}},
      {"3/4 with offset", 3, 1, 4, 0, 8, {0, 1, 2, 2, 3, 4, 5, 5}},
      {"constant map", 0, 7, 3, -2, 4, {2, 2, 2, 2}},
      {"count 0 writes nothing", 1, 0, 1, 0, 0, {}},
      {"negative count writes nothing", 1, 0, 1, 0, -3, {}},
  };
  for (const FillCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<qzxf_long> table(c.expected.size() + 2, 12345);
    qzxf::detail::FillRoughTable(table.data(), c.start, c.count, c.a, c.b, c.d);
    for (std::size_t i = 0; i < c.expected.size(); ++i)
      EXPECT_EQ(table[i], c.expected[i]) << i;
    // Nothing past count is written.
    EXPECT_EQ(table[c.expected.size()], 12345);
    EXPECT_EQ(table[c.expected.size() + 1], 12345);
  }
}

// The member reads the factor's fields and checks den before anything is written.
TEST(FillRoughTable, MemberReadsTheFactor) {
  struct NoSite : QZXFPLANESITE {
    int GetPlaneCount() override { return 0; }
    QZXFPLANE* CreatePlane(int) override { return nullptr; }
  } site;
  QZXFSTR s(QZXFORM(), site, 0);
  qzxf_long table[4] = {9, 9, 9, 9};
  Peer::FillRoughTable(s, table, 0, 3, XFFACT(0, 4, 4, 0));  // the mirror -1, 4, 1
  EXPECT_EQ(table[0], 3);
  EXPECT_EQ(table[1], 2);
  EXPECT_EQ(table[2], 1);
  EXPECT_EQ(table[3], 9);

  const XFFACT wide(0.0000000003, 0.0000000004);  // den 3333333333
  qzxf_long untouched[2] = {9, 9};
  EXPECT_THROW(Peer::FillRoughTable(s, untouched, 0, 2, wide), xfol_castoverflow);
  EXPECT_EQ(untouched[0], 9);
  EXPECT_EQ(untouched[1], 9);
}

// Operands drawn to stress the boundaries: small values, the full 32-bit range, and values
// next to +-2^31.
qzxf_long DrawSigned(std::mt19937_64& rng) {
  switch (rng() % 4) {
    case 0:
      return static_cast<qzxf_long>(static_cast<std::int64_t>(rng() % 41) - 20);
    case 1:
      return static_cast<qzxf_long>(static_cast<std::int64_t>(rng() % 0x100000000ull) -
                                    0x80000000ll);
    case 2:
      return static_cast<qzxf_long>(0x7FFFFFFFll - static_cast<std::int64_t>(rng() % 8));
    default:
      return static_cast<qzxf_long>(-0x80000000ll + static_cast<std::int64_t>(rng() % 8));
  }
}

qzxf_long DrawDen(std::mt19937_64& rng) {
  switch (rng() % 3) {
    case 0:
      return static_cast<qzxf_long>(1 + rng() % 20);
    case 1:
      return static_cast<qzxf_long>(1 + rng() % 0x7FFFFFFFull);
    default:
      return static_cast<qzxf_long>(0x7FFFFFFFll - static_cast<std::int64_t>(rng() % 8));
  }
}

TEST(FillRoughTable, MatchesDirectFloorOnRandomFactors) {
  const int kCases = 4000;
  for (int k = 0; k < kCases; ++k) {
    if (!qzxf_test::RunsCase(k))
      continue;
    std::mt19937_64 rng(qzxf_test::CaseSeed(k));
    const qzxf_long a = DrawSigned(rng);
    const qzxf_long b = DrawSigned(rng);
    const qzxf_long d = DrawDen(rng);
    const qzxf_long count = static_cast<qzxf_long>(rng() % 70);
    // Keep start + count inside the 32-bit range, as a rectangle's columns are.
    qzxf_long start = DrawSigned(rng);
    if (static_cast<std::int64_t>(start) + count > 0x7FFFFFFFll)
      start -= count;
    std::vector<qzxf_long> table(static_cast<std::size_t>(count) + 1, 777);
    qzxf::detail::FillRoughTable(table.data(), start, count, a, b, d);
    for (qzxf_long i = 0; i < count; ++i) {
      const qzxf_long want = DirectEntry(a, b, d, start + i);
      if (table[static_cast<std::size_t>(i)] != want) {
        ADD_FAILURE() << qzxf_test::Rerun(k) << ": a " << a << " b " << b << " d " << d << " start "
                      << start << " entry " << i << ": got " << table[static_cast<std::size_t>(i)]
                      << ", want " << want;
        return;
      }
    }
    EXPECT_EQ(table[static_cast<std::size_t>(count)], 777);
  }
}

TEST(TableIsMonotone, DetectsEntriesBeyond32Bits) {
  EXPECT_TRUE(qzxf::detail::TableIsMonotone(2, 0, 1, 0, 100));
  EXPECT_TRUE(qzxf::detail::TableIsMonotone(-1, 4, 1, -1000, 2000));
  EXPECT_TRUE(qzxf::detail::TableIsMonotone(0, 5, 1, 0, 10));
  EXPECT_TRUE(qzxf::detail::TableIsMonotone(1, 0, 1, 0, 0));
  // Entry 2 of anum 2^30 is 2^31 + 2^29: past the 32-bit range.
  EXPECT_FALSE(qzxf::detail::TableIsMonotone(0x40000000, 0, 1, 0, 3));
  EXPECT_TRUE(qzxf::detail::TableIsMonotone(0x40000000, 0, 1, 0, 2));
  EXPECT_FALSE(qzxf::detail::TableIsMonotone(-0x40000000, 0, 1, 0, 3));
  EXPECT_TRUE(qzxf::detail::TableIsMonotone(1, 0, 1, 0x7FFFFFF0, 15));
}

struct RunCase {
  const char* name;
  std::vector<qzxf_long> entries;  // entries[0] is the run's first column
  qzxf_long left, right;           // the source block's columns
  std::int64_t hint;
  bool monotone;
  std::ptrdiff_t expected;
};

TEST(RunLength, StopsAtTheFirstEntryOutsideTheBlock) {
  const RunCase cases[] = {
      {"exact hint", {1, 3, 5, 7}, 0, 4, 2, 1, 2},
      // Factor 2/1 with blocks 3 wide: the mapped edge 1.5 rounds up to 2, but entry 1 is 3.
      {"tie rounds one column too far", {1, 3, 5}, 0, 3, 2, 1, 1},
      {"hint far too long", {1, 3, 5, 7, 9, 11}, 0, 8, 1000, 1, 4},
      {"hint too short", {1, 3, 5, 7, 9, 11}, 0, 8, 1, 1, 4},
      {"hint below one", {1, 3, 5, 7, 9, 11}, 0, 8, -50, 1, 4},
      {"run limited by avail", {1, 3, 5}, 0, 100, 3, 1, 3},
      {"mirror", {3, 2, 1, 0}, 2, 4, 2, 1, 2},
      {"mirror from the far block", {1, 0}, 0, 2, 2, 1, 2},
      {"constant", {5, 5, 5, 5, 5}, 5, 6, 5, 1, 5},
      {"single column", {4}, 4, 5, 7, 1, 1},
      // Wrapped entries re-enter the block; the run must stop at the first one outside.
      {"not monotone", {0, 1, -5, 2, 3}, 0, 4, 5, 0, 2},
      {"not monotone, inside to the end", {0, 3, 1, 2}, 0, 4, 1, 0, 4},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        qzxf::detail::RunLength(c.entries.data(), static_cast<std::ptrdiff_t>(c.entries.size()),
                                c.left, c.right, c.hint, c.monotone),
        c.expected);
  }
}

// The end of a run on real tables: RunLength from the engine's guess and from arbitrary guesses
// against a plain scan, and the guess itself within a column of the answer wherever its
// operands are small enough for the double to carry them (|edge * den| < 2^53).
TEST(RunLength, MatchesAScanFromAnyGuessOnRandomTables) {
  const int kTables = 3000;
  long long runs = 0;
  long long missed = 0;  // guesses off by exactly one column
  for (int k = 0; k < kTables; ++k) {
    if (!qzxf_test::RunsCase(k))
      continue;
    std::mt19937_64 rng(qzxf_test::CaseSeed(k));
    const bool small = rng() % 2 == 0;
    qzxf_long a;
    qzxf_long b;
    qzxf_long d;
    qzxf_long start;
    if (small) {
      a = static_cast<qzxf_long>(1 + rng() % (rng() % 2 ? 8 : 0x100000));
      if (rng() % 2)
        a = -a;
      b = static_cast<qzxf_long>(static_cast<std::int64_t>(rng() % 0x200000) - 0x100000);
      d = static_cast<qzxf_long>(1 + rng() % (rng() % 2 ? 8 : 0x100000));
      start = static_cast<qzxf_long>(static_cast<std::int64_t>(rng() % 0x200000) - 0x100000);
    } else {
      a = DrawSigned(rng);
      if (a == 0)
        a = 1;
      b = DrawSigned(rng);
      d = DrawDen(rng);
      start =
          static_cast<qzxf_long>(static_cast<std::int64_t>(rng() % 0x100000000ull) - 0x80000000ll);
    }
    const qzxf_long count = static_cast<qzxf_long>(1 + rng() % 300);
    if (static_cast<std::int64_t>(start) + count > 0x7FFFFFFFll)
      start -= count;
    if (!qzxf::detail::TableIsMonotone(a, b, d, start, count))
      continue;
    std::vector<qzxf_long> table(static_cast<std::size_t>(count));
    qzxf::detail::FillRoughTable(table.data(), start, count, a, b, d);
    const qzxf::detail::RunEndGuess guess(a, b, d);
    for (int r = 0; r < 8; ++r) {
      const std::ptrdiff_t at =
          static_cast<std::ptrdiff_t>(rng() % static_cast<std::uint64_t>(count));
      const qzxf_long* entries = table.data() + at;
      const std::ptrdiff_t avail =
          1 + static_cast<std::ptrdiff_t>(rng() % static_cast<std::uint64_t>(count - at));
      // A block around the run's first entry, reaching a random distance to either side.
      const std::int64_t e = entries[0];
      const std::int64_t spread = rng() % 3 == 0 ? 3 : 1 + static_cast<std::int64_t>(rng() % 4000);
      const std::int64_t lo =
          e - static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(spread));
      const std::int64_t hi =
          e + 1 + static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(spread));
      const qzxf_long left = static_cast<qzxf_long>(lo < -0x80000000ll ? -0x80000000ll : lo);
      const qzxf_long right = static_cast<qzxf_long>(hi > 0x7FFFFFFFll ? 0x7FFFFFFFll : hi);
      if (right <= e)
        continue;  // the top column cannot be held by a 32-bit block edge
      std::ptrdiff_t want = 1;
      while (want < avail && entries[want] >= left && entries[want] < right)
        ++want;
      const std::int64_t g = guess.Length(static_cast<qzxf_long>(start + at), left, right, avail);
      ASSERT_GE(g, 1);
      ASSERT_LE(g, avail);
      const std::int64_t hints[] = {g,
                                    1,
                                    static_cast<std::int64_t>(avail),
                                    static_cast<std::int64_t>(rng() % 600) - 100,
                                    want - 1,
                                    want + 1,
                                    -0x7FFFFFFFll,
                                    0x7FFFFFFFFFll};
      for (std::int64_t h : hints) {
        const std::ptrdiff_t got = qzxf::detail::RunLength(entries, avail, left, right, h, 1);
        if (got != want) {
          ADD_FAILURE() << qzxf_test::Rerun(k) << " run " << r << ": a " << a << " b " << b << " d "
                        << d << " start " << start << " at " << at << " block [" << left << ", "
                        << right << ") avail " << avail << " hint " << h << ": got " << got
                        << ", want " << want;
          return;
        }
      }
      ++runs;
      if (small && (g > want + 1 || g < want - 1)) {
        ADD_FAILURE() << qzxf_test::Rerun(k) << " run " << r << ": a " << a << " b " << b << " d "
                      << d << " start " << start << " at " << at << " block [" << left << ", "
                      << right << ") avail " << avail << ": guess " << g << ", end " << want;
        return;
      }
      if (g != want)
        ++missed;
    }
  }
  std::printf("RunLength: %lld runs, %lld guesses one column off\n", runs, missed);
}

TEST(PixelOffset, AddressesByTheBlocksOwnExtent) {
  // Destination block (0, 0, 10, 5), 3 bytes per pixel, pixel (4, 2): (2 * 10 + 4) * 3.
  EXPECT_EQ(qzxf::detail::PixelOffset(tagRECT{0, 0, 10, 5}, 4, 2, 3), 72);
  // Source block (8, 4, 16, 8), start of row 6: 2 * 8 * 3; entry 11 adds (11 - 8) * 3 more.
  EXPECT_EQ(qzxf::detail::PixelOffset(tagRECT{8, 4, 16, 8}, 8, 6, 3), 48);
  EXPECT_EQ(qzxf::detail::PixelOffset(tagRECT{8, 4, 16, 8}, 11, 6, 3), 57);
  EXPECT_EQ(qzxf::detail::PixelOffset(tagRECT{8, 4, 16, 8}, 11, 6, 4), 76);
  EXPECT_EQ(qzxf::detail::PixelOffset(tagRECT{-5, -5, 5, 5}, -5, -5, 8), 0);
  EXPECT_EQ(qzxf::detail::PixelOffset(tagRECT{0, 0, 10, 5}, 9, 4, 0), 0);
  if (sizeof(std::ptrdiff_t) >= 8) {
    // A block of 70000 x 70000 pixels of 8 bytes (about 36 GiB): its last pixel lies past 2^32.
    const std::int64_t want = (69999ll * 70000 + 69999) * 8;
    EXPECT_EQ(static_cast<std::int64_t>(
                  qzxf::detail::PixelOffset(tagRECT{0, 0, 70000, 70000}, 69999, 69999, 8)),
              want);
  }
}

// Each routine copies count pixels, pixel i from column entries[i] - srcLeft of the row, and
// writes nothing past the run.
TEST(CopyRun, CopiesEachPixelFromItsEntry) {
  const qzxf_long entries[] = {5, 3, 3, 7, 4};
  const qzxf_long srcLeft = 3;  // the row holds columns 3 .. 7
  for (int bpp : {1, 2, 3, 4, 5, 8, 0}) {
    SCOPED_TRACE(bpp);
    std::vector<unsigned char> row(static_cast<std::size_t>(5 * bpp));
    for (std::size_t i = 0; i < row.size(); ++i)
      row[i] = static_cast<unsigned char>(i + 1);
    for (std::ptrdiff_t count = 1; count <= 5; ++count) {
      std::vector<unsigned char> dst(static_cast<std::size_t>(6 * bpp), 0xEE);
      switch (bpp) {
        case 1:
          qzxf::detail::CopyRun1(row.data(), dst.data(), entries, count, srcLeft);
          break;
        case 3:
          qzxf::detail::CopyRun3(row.data(), dst.data(), entries, count, srcLeft);
          break;
        case 4:
          qzxf::detail::CopyRun4(row.data(), dst.data(), entries, count, srcLeft);
          break;
        default:
          qzxf::detail::CopyRunN(row.data(), dst.data(), entries, count, srcLeft, bpp);
          break;
      }
      for (std::ptrdiff_t i = 0; i < 6; ++i) {
        for (int k = 0; k < bpp; ++k) {
          const unsigned char got = dst[static_cast<std::size_t>(i * bpp + k)];
          if (i < count) {
            EXPECT_EQ(got, row[static_cast<std::size_t>((entries[i] - srcLeft) * bpp + k)])
                << "pixel " << i << " byte " << k;
          } else {
            EXPECT_EQ(got, 0xEE) << "written past the run at pixel " << i;
          }
        }
      }
    }
  }
}

struct OptCase {
  const char* name;
  XFFACT factor;
  int options;
  QZXFSTR::STROPT expected;
};

TEST(GetStrOpt, PicksTheFieldOfHowTheAxisScales) {
  const XFFACT enlarge(0, 2, 0, 1);  // 1, 0, 2
  const XFFACT same(0, 1, 0, 1);     // 1, 0, 1
  const XFFACT reduce(0, 1, 0, 2);   // 2, 0, 1
  const XFFACT mirror(0, 4, 4, 0);   // -1, 4, 1
  const OptCase cases[] = {
      {"enlarge 1", enlarge, 0x001, QZXFSTR::STROPT_1},
      {"enlarge 2", enlarge, 0x002, QZXFSTR::STROPT_2},
      {"enlarge 3", enlarge, 0x003, QZXFSTR::STROPT_0},
      {"enlarge reads only bits 0-3", enlarge, 0x010, QZXFSTR::STROPT_0},
      {"same 2", same, 0x020, QZXFSTR::STROPT_2},
      {"same reads only bits 4-7", same, 0x002, QZXFSTR::STROPT_0},
      {"same 1", same, 0x010, QZXFSTR::STROPT_1},
      {"reduce 2", reduce, 0x200, QZXFSTR::STROPT_2},
      {"reduce 3", reduce, 0x300, QZXFSTR::STROPT_0},
      {"mirror counts as reduction", mirror, 0x100, QZXFSTR::STROPT_1},
      {"mirror ignores bits 0-3", mirror, 0x001, QZXFSTR::STROPT_0},
      {"bits 12 and up unread", enlarge, 0x1000, QZXFSTR::STROPT_0},
      {"bits 12 and up unread, reduce", reduce, 0x7000, QZXFSTR::STROPT_0},
      {"negative options word", reduce, -0x1000 + 0x200, QZXFSTR::STROPT_2},
  };
  for (const OptCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Peer::GetStrOpt(c.factor, c.options), c.expected);
  }
  EXPECT_THROW(Peer::GetStrOpt(XFFACT(0.0000000003, 0.0000000004), 0), xfol_castoverflow);
}

// A site with no planes: enough to build an engine and run Stretch for its tables alone.
struct EmptySite : QZXFPLANESITE {
  int GetPlaneCount() override { return 0; }
  QZXFPLANE* CreatePlane(int) override { return nullptr; }
};

// A site that reports planes but must never be asked for one.
struct CountOnlySite : QZXFPLANESITE {
  int GetPlaneCount() override { return 2; }
  QZXFPLANE* CreatePlane(int) override {
    ADD_FAILURE() << "a plane was created";
    return nullptr;
  }
};

constexpr qzxf_long kPoison = -777777;

void Poison(qzxf_long* t, qzxf_long n) {
  for (qzxf_long i = 0; i < n; ++i)
    t[i] = kPoison;
}

// Entries [0, n) of t are the fill of factor f from start.
void ExpectFilled(const qzxf_long* t, qzxf_long start, qzxf_long n, const XFFACT& f) {
  ASSERT_NE(t, nullptr);
  for (qzxf_long i = 0; i < n; ++i) {
    qzxf_long v = start + i;
    f.XForm(v, XFMODE_CENTER);
    EXPECT_EQ(t[i], v) << "entry " << i;
  }
}

void ExpectPoisoned(const qzxf_long* t, qzxf_long from, qzxf_long to) {
  ASSERT_NE(t, nullptr);
  for (qzxf_long i = from; i < to; ++i)
    EXPECT_EQ(t[i], kPoison) << "entry " << i;
}

class CreateTablesTest : public ::testing::Test {
 protected:
  // x maps destination 0..10 onto source 0..25, y 0..10 onto 0..7 (a reduction and an
  // enlargement with odd ratios).
  CreateTablesTest() : xform(tagRECT{0, 0, 10, 10}, tagRECT{0, 0, 25, 7}), engine(xform, site, 0) {}
  EmptySite site;
  QZXFORM xform;
  QZXFSTR engine;
};

// Each step names which table must be refilled and which must keep its (poisoned) entries.
TEST_F(CreateTablesTest, RefillsOnlyTheAxisWhoseEdgesChanged) {
  const XFFACT& fx = xform.GetXFactor();
  const XFFACT& fy = xform.GetYFactor();

  Peer::CreateTables(engine, tagRECT{0, 0, 10, 5});
  EXPECT_EQ(Peer::XSize(engine), 10);
  EXPECT_EQ(Peer::YSize(engine), 5);
  ExpectFilled(Peer::XTable(engine), 0, 10, fx);
  ExpectFilled(Peer::YTable(engine), 0, 5, fy);

  // Only top and bottom change: y refilled in place, x kept.
  qzxf_long* x0 = Peer::XTable(engine);
  qzxf_long* y0 = Peer::YTable(engine);
  Poison(x0, 10);
  Poison(y0, 5);
  Peer::CreateTables(engine, tagRECT{0, 2, 10, 7});
  EXPECT_EQ(Peer::XTable(engine), x0);
  EXPECT_EQ(Peer::YTable(engine), y0);
  ExpectPoisoned(x0, 0, 10);
  ExpectFilled(y0, 2, 5, fy);

  // The right edge shrinks: x keeps its 10 entries and refills 8; y's edges changed back.
  Poison(y0, 5);
  Peer::CreateTables(engine, tagRECT{0, 0, 8, 5});
  EXPECT_EQ(Peer::XTable(engine), x0);
  EXPECT_EQ(Peer::XSize(engine), 10);
  ExpectFilled(x0, 0, 8, fx);
  ExpectPoisoned(x0, 8, 10);
  ExpectFilled(y0, 0, 5, fy);

  // x grows past its size: reallocated to exactly 12 and filled; y untouched.
  Poison(y0, 5);
  Peer::CreateTables(engine, tagRECT{0, 0, 12, 5});
  EXPECT_EQ(Peer::XSize(engine), 12);
  ExpectFilled(Peer::XTable(engine), 0, 12, fx);
  EXPECT_EQ(Peer::YTable(engine), y0);
  ExpectPoisoned(y0, 0, 5);

  // The same rectangle again computes nothing.
  Poison(Peer::XTable(engine), 12);
  Peer::CreateTables(engine, tagRECT{0, 0, 12, 5});
  ExpectPoisoned(Peer::XTable(engine), 0, 12);
  ExpectPoisoned(y0, 0, 5);
  const tagRECT r = Peer::TableRect(engine);
  EXPECT_EQ(r.right, 12);
  EXPECT_EQ(r.bottom, 5);
}

TEST_F(CreateTablesTest, AxisWithoutExtentGetsNoTable) {
  Peer::CreateTables(engine, tagRECT{5, 0, 5, 3});
  EXPECT_EQ(Peer::XSize(engine), 0);
  EXPECT_EQ(Peer::XTable(engine), nullptr);
  EXPECT_EQ(Peer::YSize(engine), 3);
  Peer::CreateTables(engine, tagRECT{5, 4, 2, -1});
  EXPECT_EQ(Peer::XTable(engine), nullptr);
  EXPECT_EQ(Peer::YSize(engine), 3);  // never shrinks
  // Once the axis has columns again the table is made and filled.
  Peer::CreateTables(engine, tagRECT{0, 0, 4, 3});
  EXPECT_EQ(Peer::XSize(engine), 4);
  ExpectFilled(Peer::XTable(engine), 0, 4, xform.GetXFactor());
  ExpectFilled(Peer::YTable(engine), 0, 3, xform.GetYFactor());
  // The widest rectangles have extents beyond 32 bits; computing them must not overflow.
  Peer::CreateTables(engine, tagRECT{0x7FFFFFFF, 0, -0x7FFFFFFF - 1, 3});
  EXPECT_EQ(Peer::XSize(engine), 4);
}

TEST_F(CreateTablesTest, UnallocatableTableIsLeftAbsent) {
  Peer::CreateTables(engine, tagRECT{0, 0, 4, 3});
  // 2^32 - 1 columns: more than a table can hold.
  EXPECT_THROW(Peer::CreateTables(engine, tagRECT{-0x7FFFFFFF - 1, 0, 0x7FFFFFFF, 3}),
               std::bad_alloc);
  EXPECT_EQ(Peer::XSize(engine), 0);
  EXPECT_EQ(Peer::XTable(engine), nullptr);
  EXPECT_EQ(Peer::YSize(engine), 3);
  EXPECT_EQ(Peer::TableRect(engine).right, 4);

  // The y table fails after a new x table was made: the unfilled x table goes too.
  EXPECT_THROW(Peer::CreateTables(engine, tagRECT{0, -0x7FFFFFFF - 1, 6, 0x7FFFFFFF}),
               std::bad_alloc);
  EXPECT_EQ(Peer::XSize(engine), 0);
  EXPECT_EQ(Peer::XTable(engine), nullptr);
  EXPECT_EQ(Peer::YSize(engine), 0);
  EXPECT_EQ(Peer::YTable(engine), nullptr);

  // The object still works, and the old rectangle gets correct entries.
  Peer::CreateTables(engine, tagRECT{0, 0, 4, 3});
  ExpectFilled(Peer::XTable(engine), 0, 4, xform.GetXFactor());
  ExpectFilled(Peer::YTable(engine), 0, 3, xform.GetYFactor());
}

TEST_F(CreateTablesTest, CopyStartsWithoutTablesAndAssignmentReleasesThem) {
  Peer::CreateTables(engine, tagRECT{0, 0, 10, 5});
  QZXFSTR copy(engine);
  EXPECT_EQ(Peer::XSize(copy), 0);
  EXPECT_EQ(Peer::XTable(copy), nullptr);
  EXPECT_EQ(Peer::YTable(copy), nullptr);
  Peer::CreateTables(copy, tagRECT{0, 0, 10, 5});
  ExpectFilled(Peer::XTable(copy), 0, 10, xform.GetXFactor());
  EXPECT_NE(Peer::XTable(copy), Peer::XTable(engine));

  // Assigning another transform: the same rectangle is then filled from the new factors.
  const QZXFORM other(tagRECT{0, 0, 10, 10}, tagRECT{20, 0, 0, 30});  // x mirrored
  QZXFSTR second(other, site, 0x100);
  engine = second;
  EXPECT_EQ(Peer::XTable(engine), nullptr);
  EXPECT_EQ(Peer::YTable(engine), nullptr);
  EXPECT_EQ(Peer::XOpt(engine), QZXFSTR::STROPT_1);
  Peer::CreateTables(engine, tagRECT{0, 0, 10, 5});
  ExpectFilled(Peer::XTable(engine), 0, 10, other.GetXFactor());
  ExpectFilled(Peer::YTable(engine), 0, 5, other.GetYFactor());

  // Self-assignment releases the tables too.
  QZXFSTR& self = engine;
  engine = self;
  EXPECT_EQ(Peer::XTable(engine), nullptr);
  EXPECT_EQ(Peer::YSize(engine), 0);
}

TEST_F(CreateTablesTest, ConstructorPicksOptionsPerAxis) {
  // x: 10 destination columns from 25 source ones (reduction); y: 10 from 7 (enlargement).
  QZXFSTR s(xform, site, 0x201);
  EXPECT_EQ(Peer::XOpt(s), QZXFSTR::STROPT_2);
  EXPECT_EQ(Peer::YOpt(s), QZXFSTR::STROPT_1);
  QZXFSTR copy(s);
  EXPECT_EQ(Peer::XOpt(copy), QZXFSTR::STROPT_2);
  EXPECT_EQ(Peer::YOpt(copy), QZXFSTR::STROPT_1);
}

// Stretch builds the tables before any plane and keeps them for the next call.
TEST_F(CreateTablesTest, StretchReusesTablesAndRefillsOnlyTheChangedAxis) {
  engine.Stretch(site, tagRECT{0, 0, 10, 5}, nullptr);
  ExpectFilled(Peer::XTable(engine), 0, 10, xform.GetXFactor());
  ExpectFilled(Peer::YTable(engine), 0, 5, xform.GetYFactor());
  Poison(Peer::XTable(engine), 10);
  Poison(Peer::YTable(engine), 5);
  engine.Stretch(site, tagRECT{0, 0, 10, 5}, nullptr);
  ExpectPoisoned(Peer::XTable(engine), 0, 10);
  ExpectPoisoned(Peer::YTable(engine), 0, 5);
  engine.Stretch(site, tagRECT{0, 1, 10, 5}, nullptr);
  ExpectPoisoned(Peer::XTable(engine), 0, 10);
  ExpectFilled(Peer::YTable(engine), 1, 4, xform.GetYFactor());
}

// Sites with different plane counts: the error comes before any table is built.
TEST_F(CreateTablesTest, PlaneCountMismatchBuildsNoTable) {
  CountOnlySite dst;
  EXPECT_THROW(engine.Stretch(dst, tagRECT{0, 0, 10, 5}, nullptr), xfsrcdstdiffmt);
  EXPECT_EQ(Peer::XTable(engine), nullptr);
  EXPECT_EQ(Peer::YTable(engine), nullptr);
  EXPECT_EQ(Peer::TableRect(engine).right, 0);
}

// No public operation makes a factor with den 0; one is forged here by overwriting the den's
// bytes. The fill refuses to divide by it, and CreateTables then drops both tables rather than
// keep one filled for a rectangle that tableRect does not name.
XFFACT WithZeroDen(const XFFACT& from) {
  static_assert(sizeof(XFFACT) == 12, "XFFACT holds exactly three 32-bit fields");
  XFFACT f = from;
  const qzxf_ulong zero = 0;
  std::memcpy(reinterpret_cast<unsigned char*>(&f) + 8, &zero, sizeof(zero));
  return f;
}

TEST_F(CreateTablesTest, FactorWithoutDivisorIsRefused) {
  const XFFACT broken = WithZeroDen(XFFACT(0, 3, 0, 4));
  ASSERT_EQ(broken.den(), 0u);
  qzxf_long table[3] = {9, 9, 9};
  EXPECT_THROW(Peer::FillRoughTable(engine, table, 0, 3, broken), xfzerodivide);
  EXPECT_EQ(table[0], 9);

  Peer::CreateTables(engine, tagRECT{0, 0, 10, 5});
  QZXFORM forged = xform;
  const_cast<XFFACT&>(forged.GetYFactor()) = WithZeroDen(xform.GetYFactor());
  Peer::SetTransform(engine, forged);
  EXPECT_THROW(Peer::CreateTables(engine, tagRECT{1, 1, 10, 6}), xfzerodivide);
  EXPECT_EQ(Peer::XTable(engine), nullptr);
  EXPECT_EQ(Peer::YTable(engine), nullptr);
  EXPECT_EQ(Peer::TableRect(engine).left, 0);
  Peer::SetTransform(engine, xform);
  Peer::CreateTables(engine, tagRECT{0, 0, 10, 5});
  ExpectFilled(Peer::XTable(engine), 0, 10, xform.GetXFactor());
  ExpectFilled(Peer::YTable(engine), 0, 5, xform.GetYFactor());
}

}  // namespace
