// The plane model as a caller sees it through the shared library: the row format's validity and
// comparisons, the shape of the five interfaces, and a caller's block laid out as the library
// addresses it (through the recording fixture, which implements every interface).
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <type_traits>
#include <vector>

#include "qzxform/plane.h"
#include "support/recording_site.h"

namespace {

using qzxf_test::Lines;
using qzxf_test::NoProblems;
using qzxf_test::PlaneLayout;
using qzxf_test::Recorder;
using qzxf_test::RecordingSite;

TEST(RowFormat, IsFormatValid) {
  struct Case {
    int samples, sampleBytes, pixelBytes;
    int valid;
  };
  const Case cases[] = {
      {3, 1, 3, 1},
      {4, 1, 4, 1},
      {1, 2, 2, 1},
      {3, 2, 6, 1},
      {3, 1, 4, 1},  // a pad byte
      {3, 1, 2, 0},  // too few bytes per pixel
      {1, 3, 3, 0},  // three bytes per sample
      {2, 4, 8, 1},
      {2, 4, 7, 0},
      {1, 0, 1, 0},
      {1, -1, 1, 0},
      {1, 8, 8, 0},
      {0, 1, 0, 1},  // nothing but the two tests: zero samples pass
      {1, 4, -4, 0},
      {-3, 2, -6, 1},  // negative counts are not rejected by themselves
      {-3, 2, -7, 0},
      {INT_MAX, 1, INT_MAX, 1},
      {INT_MAX, 1, INT_MAX - 1, 0},
      // Products beyond 32 bits compare in 64 bits; a 32-bit product would wrap.
      {0x40000000, 4, 0, 0},  // 2^32 would wrap to 0
      {0x40000000, 4, INT_MAX, 0},
      {INT_MAX, 4, -4, 0},       // would wrap to -4
      {INT_MAX, 2, INT_MAX, 0},  // would wrap to -2
      {INT_MIN, 2, INT_MIN, 1},  // -2^32 lies below every int; would wrap to 0
      {INT_MIN, 4, -1, 1},
      {INT_MIN / 2, 2, INT_MIN, 1},  // exactly INT_MIN
      {INT_MIN / 2, 2, INT_MIN + 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "(" << c.samples << ", " << c.sampleBytes << ", " << c.pixelBytes << ")");
    const QZXFROWFMT f(c.samples, c.sampleBytes, c.pixelBytes);
    EXPECT_EQ(f.samples, c.samples);
    EXPECT_EQ(f.sampleBytes, c.sampleBytes);
    EXPECT_EQ(f.pixelBytes, c.pixelBytes);
    EXPECT_EQ(f.IsFormatValid(), c.valid);
  }
}

TEST(RowFormat, ComparesAllThreeFields) {
  const QZXFROWFMT base(3, 1, 4);
  const QZXFROWFMT others[] = {QZXFROWFMT(2, 1, 4), QZXFROWFMT(3, 2, 4), QZXFROWFMT(3, 1, 3)};
  EXPECT_EQ(base == QZXFROWFMT(3, 1, 4), 1);
  EXPECT_EQ(base != QZXFROWFMT(3, 1, 4), 0);
  for (const QZXFROWFMT& o : others) {
    SCOPED_TRACE(::testing::Message() << o.samples << "," << o.sampleBytes << "," << o.pixelBytes);
    EXPECT_EQ(base == o, 0);
    EXPECT_EQ(base != o, 1);
    EXPECT_EQ(o == base, 0);
  }
}

TEST(RowFormat, CopiesAndAssigns) {
  QZXFROWFMT a(4, 2, 8);
  const QZXFROWFMT b(a);
  EXPECT_EQ(b, a);
  QZXFROWFMT c(1, 1, 1);
  QZXFROWFMT& r = (c = a);
  EXPECT_EQ(&r, &c);
  EXPECT_EQ(c.samples, 4);
  EXPECT_EQ(c.sampleBytes, 2);
  EXPECT_EQ(c.pixelBytes, 8);
  static_assert(!std::is_default_constructible<QZXFROWFMT>::value, "no default constructor");
}

// The interfaces' shape: abstract, virtual destructors, allocated through the library's base,
// and a writable block that is a read-only one through a virtual base.
static_assert(std::is_abstract<QZXFPLANESITE>::value && std::is_abstract<QZXFPLANE>::value &&
                  std::is_abstract<QZXFREADPLANEDATA>::value &&
                  std::is_abstract<QZXFPLANEDATA>::value && std::is_abstract<QZ_ABORT>::value,
              "the five interfaces are abstract");
static_assert(std::has_virtual_destructor<QZXFPLANESITE>::value &&
                  std::has_virtual_destructor<QZXFPLANE>::value &&
                  std::has_virtual_destructor<QZXFREADPLANEDATA>::value &&
                  std::has_virtual_destructor<QZ_ABORT>::value,
              "deleted through their base");
static_assert(std::is_base_of<Qzxf_nd, QZXFPLANESITE>::value &&
                  std::is_base_of<Qzxf_nd, QZXFPLANE>::value &&
                  std::is_base_of<Qzxf_nd, QZXFPLANEDATA>::value &&
                  std::is_base_of<Qzxf_nd, QZ_ABORT>::value,
              "allocated through Qzxf_nd");
static_assert(std::is_base_of<QZXFREADPLANEDATA, QZXFPLANEDATA>::value &&
                  std::is_convertible<QZXFPLANEDATA*, QZXFREADPLANEDATA*>::value,
              "a writable block is a read-only block");

// The layout rule of a block, as the fixture keeps it: (10, 20, 14, 22) of 3-byte pixels is two
// rows of 12 bytes. (The library's side of the rule: PixelOffset in stretch_tables_test.cpp and
// StretchPixels.AddressesBothBlocksByTheirExtents.)
TEST(BlockLayout, PixelOffsetWithinABlock) {
  Recorder rec;
  RecordingSite site(rec, "s", {PlaneLayout(QZXFROWFMT(3, 1, 3), 32, 32)});
  site.FillPattern(3);
  site.SetExtentFunction([](int, int, int) { return tagRECT{10, 20, 14, 22}; });
  {
    QZXFPLANE* plane = site.CreatePlane(0);
    QZXFREADPLANEDATA* block = plane->CreateReadData(12, 21);
    const tagRECT r = block->GetDataExtent();
    const unsigned char* p = block->GetDataReadPtr();
    const int pb = plane->GetRowFormat().pixelBytes;
    for (int py = r.top; py < r.bottom; ++py) {
      for (int px = r.left; px < r.right; ++px) {
        const int offset = ((py - r.top) * (r.right - r.left) + (px - r.left)) * pb;
        EXPECT_EQ(0, std::memcmp(p + offset, site.PixelAt(0, px, py), 3)) << px << "," << py;
      }
    }
    delete block;
    delete plane;
  }
  EXPECT_TRUE(NoProblems(rec));
}

// --- The recording fixture itself: the stretch and cursor tests rely on what it reports. --------

namespace fixture {

using qzxf_test::InjectedFault;

bool SameRect(const tagRECT& a, qzxf_long l, qzxf_long t, qzxf_long r, qzxf_long b) {
  return a.left == l && a.top == t && a.right == r && a.bottom == b;
}

TEST(RecordingFixture, TilesTheGridAndClipsToThePlane) {
  Recorder rec;
  RecordingSite site(rec, "s", {PlaneLayout(QZXFROWFMT(1, 1, 1), 10, 5, 4, 2)});
  QZXFPLANE* plane = site.CreatePlane(0);
  struct Case {
    int x, y;
    qzxf_long l, t, r, b;
  };
  const Case cases[] = {
      {0, 0, 0, 0, 4, 2},     {5, 3, 4, 2, 8, 4}, {9, 4, 8, 4, 10, 5},  // clipped
      {-1, -1, -4, -2, 0, 0},                                           // outside: whole cell
      {12, 0, 12, 0, 16, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "(" << c.x << ", " << c.y << ")");
    QZXFREADPLANEDATA* block = plane->CreateReadData(c.x, c.y);
    EXPECT_TRUE(SameRect(block->GetDataExtent(), c.l, c.t, c.r, c.b));
    delete block;
  }
  site.SetExtentFunction([](int, int, int) { return tagRECT{0, 0, 2, 1}; });
  QZXFPLANEDATA* odd = plane->CreateData(7, 3);  // need not contain the position
  EXPECT_TRUE(SameRect(odd->GetDataExtent(), 0, 0, 2, 1));
  delete odd;
  delete plane;
  EXPECT_TRUE(NoProblems(rec));
}

TEST(RecordingFixture, WritableBlocksWriteBackOnlyWhatChanged) {
  Recorder rec;
  RecordingSite site(rec, "s", {PlaneLayout(QZXFROWFMT(2, 1, 2), 4, 2)});
  site.FillPattern(11);
  const std::vector<unsigned char> before = site.Pixels(0);
  QZXFPLANE* plane = site.CreatePlane(0);
  QZXFPLANEDATA* first = plane->CreateData(1, 1);
  QZXFPLANEDATA* second = plane->CreateData(1, 1);
  unsigned char* p = second->GetDataPtr();
  p[(1 * 4 + 3) * 2] = static_cast<unsigned char>(before[(1 * 4 + 3) * 2] ^ 0xFF);
  EXPECT_EQ(site.Pixels(0), before);  // nothing written until the block goes
  delete second;
  delete first;  // unchanged: must not undo the write
  std::vector<unsigned char> expected = before;
  expected[(1 * 4 + 3) * 2] ^= 0xFF;
  EXPECT_EQ(site.Pixels(0), expected);
  delete plane;
  EXPECT_TRUE(NoProblems(rec));
}

TEST(RecordingFixture, PixelsOutsideThePlaneReadAsFillAndWritesThereAreDropped) {
  Recorder rec;
  PlaneLayout layout(QZXFROWFMT(1, 1, 1), 2, 2);
  layout.outsideFill = 0x77;
  RecordingSite site(rec, "s", {layout});
  site.Pixels(0) = {1, 2, 3, 4};
  site.SetExtentFunction([](int, int, int) { return tagRECT{1, 1, 3, 2}; });
  QZXFPLANE* plane = site.CreatePlane(0);
  QZXFPLANEDATA* block = plane->CreateData(1, 1);
  unsigned char* p = block->GetDataPtr();
  EXPECT_EQ(p[0], 4);
  EXPECT_EQ(p[1], 0x77);
  p[0] = 9;
  p[1] = 9;
  delete block;
  delete plane;
  EXPECT_EQ(site.Pixels(0), (std::vector<unsigned char>{1, 2, 3, 9}));
  EXPECT_TRUE(NoProblems(rec));
}

TEST(RecordingFixture, ReportsLeaksDisorderAndMisuse) {
  Recorder rec;
  RecordingSite site(rec, "s", {PlaneLayout(QZXFROWFMT(1, 1, 1), 4, 4)});
  QZXFPLANE* plane = site.CreatePlane(0);
  QZXFREADPLANEDATA* block = plane->CreateReadData(0, 0);
  QZXFREADPLANEDATA* clone = nullptr;
  block->CloneReadData(clone);
  QZXFREADPLANEDATA* notNull = clone;
  block->CloneReadData(notNull);  // a clone operation must be given null
  EXPECT_EQ(rec.LiveObjects(), Lines({"P1", "B2", "B3", "B4"}));
  EXPECT_EQ(rec.Problems(),
            Lines({"B2.CloneReadData was given a non-null pointer", "P1 never deleted",
                   "B2 never deleted", "B3 never deleted", "B4 never deleted"}));
  const_cast<unsigned char*>(clone->GetDataReadPtr())[0] = 1;  // written through a read pointer
  delete plane;  // before its block B2 (clones have no making plane)
  delete block;
  delete clone;
  delete notNull;
  EXPECT_EQ(rec.Problems(), Lines({"B2.CloneReadData was given a non-null pointer",
                                   "P1 deleted before its block B2",
                                   "B3 (read-only) was written through its read pointer"}));
  EXPECT_TRUE(rec.LiveObjects().empty());
}

TEST(RecordingFixture, GuardBytesCatchStrayWrites) {
  if (!qzxf_test::BlocksHaveGuardBytes()) {
    GTEST_SKIP() << "AddressSanitizer reports stray accesses itself";
  }
  Recorder rec;
  RecordingSite site(rec, "s", {PlaneLayout(QZXFROWFMT(1, 1, 1), 4, 4, 2, 2)});
  QZXFPLANE* plane = site.CreatePlane(0);
  QZXFPLANEDATA* block = plane->CreateData(0, 0);
  block->GetDataPtr()[4] = 1;  // one past the 2 x 2 block
  delete block;
  delete plane;
  EXPECT_EQ(rec.Problems(), Lines({"B2 was written outside its pixels"}));
}

TEST(RecordingFixture, FaultsByCallNumberByNameAndAsNull) {
  Recorder rec;
  RecordingSite site(rec, "s", {PlaneLayout(QZXFROWFMT(1, 1, 1), 4, 4)});
  QZXFPLANE* plane = site.CreatePlane(0);  // call 1
  site.GetPlaneCount();                    // call 2
  rec.ThrowAtCall(4);
  plane->GetRowFormat();  // call 3
  try {
    plane->GetRowFormat();
    ADD_FAILURE() << "no throw";
  } catch (const InjectedFault& f) {
    EXPECT_EQ(f.call, "P1.GetRowFormat");
    EXPECT_EQ(f.number, 4);
  }
  // A name matches the full call, the object and operation, or the operation alone.
  rec.ThrowAt("P1.CreateData(2,3)");
  rec.ThrowAt("P1.CreateReadData", 2);
  rec.NullAt("ClonePlane");
  EXPECT_THROW(plane->CreateData(2, 3), InjectedFault);
  QZXFREADPLANEDATA* b = plane->CreateReadData(0, 0);
  EXPECT_THROW(plane->CreateReadData(0, 0), InjectedFault);
  EXPECT_EQ(plane->ClonePlane(), nullptr);
  rec.ThrowAt("GetDataExtent", 1, [] { throw xfbadformat(); });
  EXPECT_THROW(b->GetDataExtent(), xfbadformat);
  rec.NullAt("GetPlaneCount");  // returns no object: reported, and thrown instead
  EXPECT_THROW(site.GetPlaneCount(), InjectedFault);
  delete b;
  delete plane;
  EXPECT_EQ(rec.FaultsFired(), 6);
  EXPECT_EQ(rec.Calls(), 10);
  EXPECT_EQ(rec.TakeLog(), Lines({"s.CreatePlane(0)->P1", "s.GetPlaneCount", "P1.GetRowFormat",
                                  "P1.GetRowFormat->throw", "P1.CreateData(2,3)->throw",
                                  "P1.CreateReadData(0,0)->B2", "P1.CreateReadData(0,0)->throw",
                                  "P1.ClonePlane->null", "B2.GetDataExtent->throw",
                                  "s.GetPlaneCount->throw", "~B2", "~P1"}));
  EXPECT_EQ(rec.Problems(),
            Lines({"NullAt(GetPlaneCount) matched s.GetPlaneCount, which returns no object"}));
}

TEST(RecordingFixture, LogOfSeparatesSites) {
  Recorder rec;
  RecordingSite src(rec, "src", {PlaneLayout(QZXFROWFMT(1, 1, 1), 2, 2)});
  RecordingSite dst(rec, "dst", {PlaneLayout(QZXFROWFMT(1, 1, 1), 2, 2)});
  QZXFPLANE* s = src.CreatePlane(0);
  QZXFPLANE* d = dst.CreatePlane(0);
  QZXFPLANE* c = s->ClonePlane();
  delete d;
  delete c;
  delete s;
  EXPECT_EQ(rec.LogOf("src"), Lines({"src.CreatePlane(0)->P1", "P1.ClonePlane->P3", "~P3", "~P1"}));
  EXPECT_EQ(rec.LogOf("dst"), Lines({"dst.CreatePlane(0)->P2", "~P2"}));
  EXPECT_TRUE(NoProblems(rec));
}

}  // namespace fixture

}  // namespace
