// The plane model as a caller sees it through the shared library: the row format's validity and
// comparisons, the shape of the five interfaces, and a caller's block laid out as the library
// addresses it (through the recording fixture, which implements every interface).
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <type_traits>

#include "qzxform/plane.h"
#include "support/recording_site.h"

namespace {

using qzxf_test::Lines;
using qzxf_test::NoProblems;
using qzxf_test::PlaneSpec;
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

// A caller's abort handler: the one operation is implementable and the object is deleted
// through the interface.
class CountingAbort : public QZ_ABORT {
 public:
  explicit CountingAbort(int* deleted) : deleted_(deleted) {}
  ~CountingAbort() override { ++*deleted_; }
  int ShouldAbort() override { return 1; }

 private:
  int* deleted_;
};

TEST(AbortHandler, IsImplementableAndDeletedThroughTheInterface) {
  int deleted = 0;
  QZ_ABORT* a = new CountingAbort(&deleted);
  EXPECT_EQ(a->ShouldAbort(), 1);
  delete a;
  EXPECT_EQ(deleted, 1);
}

// The layout rule of a block: (10, 20, 14, 22) of 3-byte pixels is two rows of 12 bytes, and
// pixel (12, 21) starts 18 bytes after the pointer.
TEST(BlockLayout, PixelOffsetWithinABlock) {
  Recorder rec;
  RecordingSite site(rec, "s", {PlaneSpec(QZXFROWFMT(3, 1, 3), 32, 32)});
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
    EXPECT_EQ(((21 - 20) * 4 + (12 - 10)) * 3, 18);
    delete block;
    delete plane;
  }
  EXPECT_TRUE(NoProblems(rec));
}

}  // namespace
