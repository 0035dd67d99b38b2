// The stretch engine as a caller sees it, through the recording fixture: the pixels each
// destination pixel receives, the exact requests the caller's sites, planes and blocks receive
// (order and count), every error with its timing, and that every object handed out is deleted
// once, blocks before their plane, also when an error passes through.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "qzxform/stretch.h"
#include "reference/coordinate_rule.h"
#include "support/recording_site.h"
#include "support/rect.h"

namespace {

using qzxf_test::Lines;
using qzxf_test::NoProblems;
using qzxf_test::PlaneLayout;
using qzxf_test::R;
using qzxf_test::Recorder;
using qzxf_test::RecordingSite;

std::vector<unsigned char> PixelBytes(RecordingSite& site, int plane, int x, int y) {
  const int bpp = site.Layout(plane).format.pixelBytes;
  const unsigned char* p = site.PixelAt(plane, x, y);
  return std::vector<unsigned char>(p, p + (bpp > 0 ? bpp : 0));
}

// Every pixel of rect in dst plane p holds the source pixel (cols[x - left], rows[y - top]),
// except in a column given as -1, which was not written; every other pixel still holds what
// `before` says.
void ExpectStretched(RecordingSite& dst, const std::vector<unsigned char>& before,
                     RecordingSite& src, int p, const tagRECT& rect, const std::vector<int>& cols,
                     const std::vector<int>& rows) {
  const PlaneLayout& layout = dst.Layout(p);
  const int bpp = layout.format.pixelBytes;
  for (int y = 0; y < layout.height; ++y) {
    for (int x = 0; x < layout.width; ++x) {
      const std::vector<unsigned char> got = PixelBytes(dst, p, x, y);
      const bool inside = x >= rect.left && x < rect.right && y >= rect.top && y < rect.bottom &&
                          cols[x - rect.left] >= 0;
      if (inside) {
        EXPECT_EQ(got, PixelBytes(src, p, cols[x - rect.left], rows[y - rect.top]))
            << "plane " << p << " pixel (" << x << ", " << y << ")";
      } else {
        const std::size_t at = (static_cast<std::size_t>(y) * layout.width + x) * bpp;
        EXPECT_EQ(got, std::vector<unsigned char>(before.begin() + at, before.begin() + at + bpp))
            << "plane " << p << " pixel (" << x << ", " << y << ") outside the rectangle";
      }
    }
  }
}

const QZXFROWFMT kGray(1, 1, 1);
const QZXFROWFMT kRgb(3, 1, 3);

// ---------------------------------------------------------------------------------------------
// Whole call logs of the typical cases.

// One plane each way; the engine's log after the six calls that open every stretch (the plane
// counts, the two planes and their formats).
struct LogCase {
  const char* name;
  PlaneLayout src, dst;
  QZXFORM t;
  tagRECT rect;
  bool noProgress;  // every source block is (0, 0, 2, 1): the stretch throws xfexcept
  std::vector<std::string> log;
  std::vector<int> cols, rows;  // the source pixel of each destination column and row
};

TEST(StretchLog, TypicalCases) {
  const std::vector<std::string> opening = {"dst.GetPlaneCount",      "src.GetPlaneCount",
                                            "src.CreatePlane(0)->P1", "dst.CreatePlane(0)->P2",
                                            "P1.GetRowFormat",        "P2.GetRowFormat"};
  const QZXFORM mirror(R(0, 0, 4, 1), R(4, 0, 0, 1));  // x factor -1, 4, 1
  const LogCase cases[] = {
      {"half size is one run per row",
       PlaneLayout(kGray, 6, 2),
       PlaneLayout(kGray, 3, 1),
       QZXFORM(R(0, 0, 3, 1), R(0, 0, 6, 2)),  // both factors 2, 0, 1
       R(0, 0, 3, 1),
       false,
       {"P2.CreateData(0,0)->B3", "P2.CreateData(0,0)->B4", "P1.CreateReadData(1,1)->B5",
        "B3.GetDataExtent", "B5.GetDataExtent", "B4.GetDataPtr", "B5.GetDataReadPtr", "~B5", "~P1",
        "~B4", "~B3", "~P2"},
       {1, 3, 5},
       {1}},
      {"two source blocks make two runs",
       PlaneLayout(kGray, 8, 2, 4, 2),
       PlaneLayout(kGray, 4, 1),
       QZXFORM(R(0, 0, 4, 1), R(0, 0, 8, 2)),
       R(0, 0, 4, 1),
       false,
       {"P2.CreateData(0,0)->B3",
        "P2.CreateData(0,0)->B4",
        "P1.CreateReadData(1,1)->B5",
        "B3.GetDataExtent",
        "B5.GetDataExtent",
        "B4.GetDataPtr",
        "B5.GetDataReadPtr",
        "~B3",
        "P2.CreateData(2,0)->B6",
        "~B4",
        "P2.CreateData(2,0)->B7",
        "~B5",
        "P1.CreateReadData(5,1)->B8",
        "B6.GetDataExtent",
        "B8.GetDataExtent",
        "B7.GetDataPtr",
        "B8.GetDataReadPtr",
        "~B8",
        "~P1",
        "~B7",
        "~B6",
        "~P2"},
       {1, 3, 5, 7},
       {1}},
      {"a mirror in one source block is one run, from the right",
       PlaneLayout(kRgb, 4, 1),
       PlaneLayout(kRgb, 4, 1),
       mirror,
       R(0, 0, 4, 1),
       false,
       {"P2.CreateData(0,0)->B3", "P2.CreateData(0,0)->B4", "P1.CreateReadData(3,0)->B5",
        "B3.GetDataExtent", "B5.GetDataExtent", "B4.GetDataPtr", "B5.GetDataReadPtr", "~B5", "~P1",
        "~B4", "~B3", "~P2"},
       {3, 2, 1, 0},
       {0}},
      {"a mirror over source blocks 2 wide reads them right to left",
       PlaneLayout(kRgb, 4, 1, 2, 1),
       PlaneLayout(kRgb, 4, 1),
       mirror,
       R(0, 0, 4, 1),
       false,
       {"P2.CreateData(0,0)->B3",
        "P2.CreateData(0,0)->B4",
        "P1.CreateReadData(3,0)->B5",
        "B3.GetDataExtent",
        "B5.GetDataExtent",
        "B4.GetDataPtr",
        "B5.GetDataReadPtr",
        "~B3",
        "P2.CreateData(2,0)->B6",
        "~B4",
        "P2.CreateData(2,0)->B7",
        "~B5",
        "P1.CreateReadData(1,0)->B8",
        "B6.GetDataExtent",
        "B8.GetDataExtent",
        "B7.GetDataPtr",
        "B8.GetDataReadPtr",
        "~B8",
        "~P1",
        "~B7",
        "~B6",
        "~P2"},
       {3, 2, 1, 0},
       {0}},
      {"vertical doubling keeps the source block",
       PlaneLayout(kGray, 3, 1),
       PlaneLayout(kGray, 3, 2),
       QZXFORM(R(0, 0, 3, 2), R(0, 0, 3, 1)),  // y factor 1, 0, 2
       R(0, 0, 3, 2),
       false,
       {"P2.CreateData(0,0)->B3",
        "P2.CreateData(0,0)->B4",
        "P1.CreateReadData(0,0)->B5",
        "B3.GetDataExtent",
        "B5.GetDataExtent",
        "B4.GetDataPtr",
        "B5.GetDataReadPtr",
        "~B3",
        "P2.CreateData(0,1)->B6",
        "~B4",
        "P2.CreateData(0,1)->B7",
        "B6.GetDataExtent",
        "B5.GetDataExtent",
        "B7.GetDataPtr",
        "B5.GetDataReadPtr",
        "~B5",
        "~P1",
        "~B7",
        "~B6",
        "~P2"},
       {0, 1, 2},
       {0, 0}},
      {"no progress throws before asking for pointers",
       PlaneLayout(kGray, 4, 1),
       PlaneLayout(kGray, 4, 1),
       QZXFORM(R(0, 0, 4, 1), R(0, 0, 4, 1)),
       R(0, 0, 4, 1),
       true,
       {"P2.CreateData(0,0)->B3",
        "P2.CreateData(0,0)->B4",
        "P1.CreateReadData(0,0)->B5",
        "B3.GetDataExtent",
        "B5.GetDataExtent",
        "B4.GetDataPtr",
        "B5.GetDataReadPtr",
        "~B3",
        "P2.CreateData(2,0)->B6",
        "~B4",
        "P2.CreateData(2,0)->B7",
        "~B5",
        "P1.CreateReadData(2,0)->B8",
        "B6.GetDataExtent",
        "B8.GetDataExtent",
        "~B8",
        "~P1",
        "~B7",
        "~B6",
        "~P2"},
       {0, 1, -1, -1},  // the first run was written, the second not
       {0}},
  };
  for (const LogCase& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    RecordingSite src(rec, "src", {c.src});
    RecordingSite dst(rec, "dst", {c.dst});
    src.FillPattern(1);
    dst.FillPattern(2);
    if (c.noProgress)
      src.SetExtentFunction([](int, int, int) { return R(0, 0, 2, 1); });
    const std::vector<unsigned char> before = dst.Pixels(0);
    QZXFSTR s(c.t, src, 0);
    EXPECT_TRUE(rec.Log().empty()) << "construction calls nothing of the site";
    if (c.noProgress) {
      EXPECT_THROW(s.Stretch(dst, c.rect, nullptr), xfexcept);
    } else {
      s.Stretch(dst, c.rect, nullptr);
    }
    std::vector<std::string> want = opening;
    want.insert(want.end(), c.log.begin(), c.log.end());
    EXPECT_EQ(rec.TakeLog(), want);
    ExpectStretched(dst, before, src, 0, c.rect, c.cols, c.rows);
    EXPECT_TRUE(NoProblems(rec));
  }
}

// ---------------------------------------------------------------------------------------------
// Runs at block edges: the mended cases.

// Halving with source blocks 3 wide: block (0, 3)'s right edge maps back to 1.5, which rounds
// to 2, yet column 1 reads source column 3. The run must end after column 0 (the exact-size block
// buffers would report the read past the block).
TEST(StretchRuns, EndBeforeAColumnWhoseSourceLiesInTheNextBlock) {
  Recorder rec;
  RecordingSite src(rec, "src", {PlaneLayout(kGray, 6, 1, 3, 1)});
  RecordingSite dst(rec, "dst", {PlaneLayout(kGray, 3, 1)});
  src.FillPattern(10);
  const std::vector<unsigned char> before = dst.Pixels(0);
  QZXFSTR s(QZXFORM(R(0, 0, 3, 1), R(0, 0, 6, 1)), src, 0);
  s.Stretch(dst, R(0, 0, 3, 1), nullptr);
  std::vector<std::string> reads;
  for (const std::string& line : rec.TakeLog()) {
    if (line.find("CreateReadData") != std::string::npos ||
        line.find("CreateData") != std::string::npos) {
      reads.push_back(line.substr(0, line.find("->")));
    }
  }
  EXPECT_EQ(reads, Lines({"P2.CreateData(0,0)", "P2.CreateData(0,0)", "P1.CreateReadData(1,0)",
                          "P2.CreateData(1,0)", "P2.CreateData(1,0)", "P1.CreateReadData(3,0)"}));
  ExpectStretched(dst, before, src, 0, R(0, 0, 3, 1), {1, 3, 5}, {0});
  EXPECT_TRUE(NoProblems(rec));
}

// Doubling: source block (0, 0, 3, 2) maps back to (0, 6), so the row is one run of 6 pixels.
TEST(StretchRuns, DoubleSizeIsOneRun) {
  Recorder rec;
  RecordingSite src(rec, "src", {PlaneLayout(kRgb, 3, 2)});
  RecordingSite dst(rec, "dst", {PlaneLayout(kRgb, 6, 1)});
  src.FillPattern(21);
  const std::vector<unsigned char> before = dst.Pixels(0);
  QZXFSTR s(QZXFORM(R(0, 0, 6, 1), R(0, 0, 3, 2)), src, 0);  // x factor 1, 0, 2
  s.Stretch(dst, R(0, 0, 6, 1), nullptr);
  const std::vector<std::string> log = rec.TakeLog();
  EXPECT_EQ(std::count(log.begin(), log.end(), "P1.CreateReadData(0,1)->B5"), 1);
  EXPECT_EQ(log.size(), 18u);
  ExpectStretched(dst, before, src, 0, R(0, 0, 6, 1), {0, 0, 1, 1, 2, 2}, {1});
  EXPECT_TRUE(NoProblems(rec));
}

// Destination blocks narrower than the run: each run also ends at the destination block.
TEST(StretchRuns, EndAtTheDestinationBlockEdge) {
  Recorder rec;
  RecordingSite src(rec, "src", {PlaneLayout(kRgb, 6, 2)});
  RecordingSite dst(rec, "dst", {PlaneLayout(kRgb, 7, 2, 2, 1)});
  src.FillPattern(11);
  dst.FillPattern(12);
  const std::vector<unsigned char> before = dst.Pixels(0);
  // dst columns 1..7 show source columns 0..6 (identity shifted by one).
  QZXFSTR s(QZXFORM(R(1, 0, 7, 2), R(0, 0, 6, 2)), src, 0);
  s.Stretch(dst, R(1, 0, 7, 2), nullptr);
  std::vector<std::string> creates;
  for (const std::string& line : rec.TakeLog()) {
    if (line.find(".CreateData(") != std::string::npos) {
      creates.push_back(line.substr(0, line.find("->")));
    }
  }
  // Row 0: runs from 1 (block 0..2), 2 (block 2..4), 4, 6; the same for row 1.
  EXPECT_EQ(creates, Lines({"P2.CreateData(1,0)", "P2.CreateData(1,0)", "P2.CreateData(2,0)",
                            "P2.CreateData(2,0)", "P2.CreateData(4,0)", "P2.CreateData(4,0)",
                            "P2.CreateData(6,0)", "P2.CreateData(6,0)", "P2.CreateData(1,1)",
                            "P2.CreateData(1,1)", "P2.CreateData(2,1)", "P2.CreateData(2,1)",
                            "P2.CreateData(4,1)", "P2.CreateData(4,1)", "P2.CreateData(6,1)",
                            "P2.CreateData(6,1)"}));
  ExpectStretched(dst, before, src, 0, R(1, 0, 7, 2), {0, 1, 2, 3, 4, 5}, {0, 1});
  EXPECT_TRUE(NoProblems(rec));
}

// A block that misses the position it was asked for: xfexcept where the no-progress check
// throws, after both extents are read and before either pointer is asked for.
TEST(StretchRuns, BlockThatMissesItsPositionThrows) {
  struct Case {
    const char* name;
    bool onSource;
    tagRECT extent;
  };
  const Case cases[] = {
      {"source block left of the column", true, R(10, 0, 12, 4)},
      {"source block right of the column", true, R(-5, 0, 0, 4)},
      {"source block above the row", true, R(0, 3, 4, 4)},
      {"source block below the row", true, R(0, -3, 4, 0)},
      {"destination block right of x", false, R(1, 0, 4, 4)},
      {"destination block below y", false, R(0, 1, 4, 4)},
      {"empty destination block", false, R(0, 0, 0, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    RecordingSite src(rec, "src", {PlaneLayout(kGray, 4, 4)});
    RecordingSite dst(rec, "dst", {PlaneLayout(kGray, 4, 4)});
    const tagRECT e = c.extent;
    (c.onSource ? src : dst).SetExtentFunction([e](int, int, int) { return e; });
    dst.FillPattern(13);
    const std::vector<unsigned char> before = dst.Pixels(0);
    QZXFSTR s(QZXFORM(R(0, 0, 4, 4), R(0, 0, 4, 4)), src, 0);
    EXPECT_THROW(s.Stretch(dst, R(0, 0, 4, 4), nullptr), xfexcept);
    const std::vector<std::string> log = rec.TakeLog();
    ASSERT_EQ(log.size(), 16u) << rec.LogText();
    EXPECT_EQ(log[9], "B3.GetDataExtent");
    EXPECT_EQ(log[10], "B5.GetDataExtent");
    EXPECT_EQ(log[11], "~B5");
    EXPECT_EQ(dst.Pixels(0), before);
    EXPECT_TRUE(NoProblems(rec));
  }
}

// An x factor with anum 0 maps every column to one source column; the run reaches the end of the
// row or of the destination block, and nothing divides by anum. No rectangle pair makes such a
// factor; a product whose exact form overflows approximates a tiny scale by 0.
TEST(StretchRuns, ConstantXFactor) {
  const QZXFORM squeeze(R(0, 0, 0x7FFFFFFF, 1), R(0, 0, 1, 1));  // x factor 1, 0, 2^31 - 1
  const QZXFORM shift2(R(0, 0, 1, 1), R(2, 0, 3, 1));            // x factor 1, 2, 1
  const QZXFORM constant = shift2 * (squeeze * squeeze);
  ASSERT_EQ(constant.GetXFactor().anum(), 0) << "the test needs a constant x factor";
  qzxf_long col = 0;
  constant.GetXFactor().XForm(col, XFMODE_CENTER);
  ASSERT_EQ(col, 2);
  for (int blockWidth : {0, 4}) {
    SCOPED_TRACE(blockWidth);
    Recorder rec;
    RecordingSite src(rec, "src", {PlaneLayout(kRgb, 4, 1)});
    RecordingSite dst(rec, "dst", {PlaneLayout(kRgb, 7, 1, blockWidth, 0)});
    src.FillPattern(14);
    dst.FillPattern(15);
    const std::vector<unsigned char> before = dst.Pixels(0);
    QZXFSTR s(constant, src, 0);
    s.Stretch(dst, R(1, 0, 7, 1), nullptr);
    const std::vector<std::string> log = rec.TakeLog();
    const long runs = std::count_if(log.begin(), log.end(), [](const std::string& l) {
      return l.find("GetDataReadPtr") != std::string::npos;
    });
    EXPECT_EQ(runs, blockWidth == 0 ? 1 : 2);
    ExpectStretched(dst, before, src, 0, R(1, 0, 7, 1), {2, 2, 2, 2, 2, 2}, {0});
    EXPECT_TRUE(NoProblems(rec));
  }
}

// ---------------------------------------------------------------------------------------------
// Errors and their timing.

TEST(StretchErrors, PlaneCountsDiffer) {
  Recorder rec;
  RecordingSite src(rec, "src", {PlaneLayout(kGray, 4, 4)});
  RecordingSite dst(rec, "dst",
                    {PlaneLayout(kGray, 4, 4), PlaneLayout(kGray, 4, 4), PlaneLayout(kGray, 4, 4)});
  QZXFSTR s(QZXFORM(R(0, 0, 4, 4), R(0, 0, 4, 4)), src, 0);
  EXPECT_THROW(s.Stretch(dst, R(0, 0, 4, 4), nullptr), xfsrcdstdiffmt);
  EXPECT_EQ(rec.TakeLog(), Lines({"dst.GetPlaneCount", "src.GetPlaneCount"}));
  EXPECT_TRUE(NoProblems(rec));
}

TEST(StretchErrors, FormatTestsAtEachPlane) {
  struct Case {
    const char* name;
    QZXFROWFMT srcFormat, dstFormat;  // of plane 1; plane 0 is fine
    bool badFormat;                   // xfbadformat, else xfsrcdstdiffmt
  };
  const Case cases[] = {
      {"formats differ in pixelBytes", QZXFROWFMT(3, 1, 3), QZXFROWFMT(3, 1, 4), false},
      {"formats differ in samples", QZXFROWFMT(3, 1, 4), QZXFROWFMT(4, 1, 4), false},
      {"three bytes per sample", QZXFROWFMT(1, 3, 3), QZXFROWFMT(1, 3, 3), true},
      {"too few bytes per pixel", QZXFROWFMT(3, 1, 2), QZXFROWFMT(3, 1, 2), true},
      // Valid by IsFormatValid (-1 >= -4 * 1), but no copy exists for it.
      {"negative pixelBytes", QZXFROWFMT(-4, 1, -1), QZXFROWFMT(-4, 1, -1), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    RecordingSite src(rec, "src", {PlaneLayout(kGray, 2, 1), PlaneLayout(c.srcFormat, 2, 1)});
    RecordingSite dst(rec, "dst", {PlaneLayout(kGray, 2, 1), PlaneLayout(c.dstFormat, 2, 1)});
    src.FillPattern(16);
    const std::vector<unsigned char> before = dst.Pixels(0);
    QZXFSTR s(QZXFORM(R(0, 0, 2, 1), R(0, 0, 2, 1)), src, 0);
    if (c.badFormat) {
      EXPECT_THROW(s.Stretch(dst, R(0, 0, 2, 1), nullptr), xfbadformat);
    } else {
      EXPECT_THROW(s.Stretch(dst, R(0, 0, 2, 1), nullptr), xfsrcdstdiffmt);
    }
    // Plane 0 is copied in one run; plane 1 is set and both formats are read, then everything
    // is released.
    EXPECT_EQ(rec.TakeLog(), Lines({"dst.GetPlaneCount",
                                    "src.GetPlaneCount",
                                    "src.CreatePlane(0)->P1",
                                    "dst.CreatePlane(0)->P2",
                                    "P1.GetRowFormat",
                                    "P2.GetRowFormat",
                                    "P2.CreateData(0,0)->B3",
                                    "P2.CreateData(0,0)->B4",
                                    "P1.CreateReadData(0,0)->B5",
                                    "B3.GetDataExtent",
                                    "B5.GetDataExtent",
                                    "B4.GetDataPtr",
                                    "B5.GetDataReadPtr",
                                    "~B5",
                                    "~P1",
                                    "src.CreatePlane(1)->P6",
                                    "~B4",
                                    "~B3",
                                    "~P2",
                                    "dst.CreatePlane(1)->P7",
                                    "P6.GetRowFormat",
                                    "P7.GetRowFormat",
                                    "~P6",
                                    "~P7"}));
    // Plane 0 is complete.
    ExpectStretched(dst, before, src, 0, R(0, 0, 2, 1), {0, 1}, {0});
    EXPECT_TRUE(NoProblems(rec));
  }
}

// A rectangle 2^32 - 1 columns wide needs more table entries than a table can count: the
// caller gets std::bad_alloc after the two plane counts, before any plane is made, and the
// engine still works, also for the rectangle that it had tables for.
TEST(StretchErrors, TableThatCannotBeAllocated) {
  Recorder rec;
  RecordingSite src(rec, "src", {PlaneLayout(kGray, 4, 2)});
  RecordingSite dst(rec, "dst", {PlaneLayout(kGray, 4, 2)});
  src.FillPattern(22);
  QZXFSTR s(QZXFORM(R(0, 0, 4, 2), R(0, 0, 4, 2)), src, 0);
  s.Stretch(dst, R(0, 0, 4, 2), nullptr);
  rec.ClearLog();
  EXPECT_THROW(s.Stretch(dst, R(-0x7FFFFFFF - 1, 0, 0x7FFFFFFF, 2), nullptr), std::bad_alloc);
  EXPECT_EQ(rec.TakeLog(), Lines({"dst.GetPlaneCount", "src.GetPlaneCount"}));
  dst.FillPattern(23);
  const std::vector<unsigned char> before = dst.Pixels(0);
  s.Stretch(dst, R(0, 0, 4, 2), nullptr);  // the rectangle whose tables were there before
  ExpectStretched(dst, before, src, 0, R(0, 0, 4, 2), {0, 1, 2, 3}, {0, 1});
  EXPECT_TRUE(NoProblems(rec));
}

TEST(StretchErrors, RectangleWithoutColumnsOrRows) {
  {
    SCOPED_TRACE("no columns: xfexcept after plane 0's format tests");
    Recorder rec;
    RecordingSite src(rec, "src", {PlaneLayout(kGray, 10, 5), PlaneLayout(kGray, 10, 5)});
    RecordingSite dst(rec, "dst", {PlaneLayout(kGray, 10, 5), PlaneLayout(kGray, 10, 5)});
    QZXFSTR s(QZXFORM(R(0, 0, 10, 5), R(0, 0, 10, 5)), src, 0);
    EXPECT_THROW(s.Stretch(dst, R(5, 0, 5, 3), nullptr), xfexcept);
    EXPECT_EQ(rec.TakeLog(), Lines({"dst.GetPlaneCount", "src.GetPlaneCount",
                                    "src.CreatePlane(0)->P1", "dst.CreatePlane(0)->P2",
                                    "P1.GetRowFormat", "P2.GetRowFormat", "~P1", "~P2"}));
    EXPECT_TRUE(NoProblems(rec));
  }
  {
    SCOPED_TRACE("no rows: every plane set and tested, nothing else");
    Recorder rec;
    RecordingSite src(rec, "src", {PlaneLayout(kGray, 10, 5), PlaneLayout(kGray, 10, 5)});
    RecordingSite dst(rec, "dst", {PlaneLayout(kGray, 10, 5), PlaneLayout(kGray, 10, 5)});
    QZXFSTR s(QZXFORM(R(0, 0, 10, 5), R(0, 0, 10, 5)), src, 0);
    s.Stretch(dst, R(0, 5, 10, 5), nullptr);
    EXPECT_EQ(rec.TakeLog(),
              Lines({"dst.GetPlaneCount", "src.GetPlaneCount", "src.CreatePlane(0)->P1",
                     "dst.CreatePlane(0)->P2", "P1.GetRowFormat", "P2.GetRowFormat", "~P1",
                     "src.CreatePlane(1)->P3", "~P2", "dst.CreatePlane(1)->P4", "P3.GetRowFormat",
                     "P4.GetRowFormat", "~P3", "~P4"}));
    EXPECT_TRUE(NoProblems(rec));
  }
  {
    SCOPED_TRACE("no planes: nothing but the counts");
    Recorder rec;
    RecordingSite src(rec, "src", {});
    RecordingSite dst(rec, "dst", {});
    QZXFSTR s(QZXFORM(R(0, 0, 10, 5), R(0, 0, 10, 5)), src, 0);
    s.Stretch(dst, R(0, 0, 10, 5), nullptr);
    s.Stretch(dst, R(5, 0, 5, 5), nullptr);  // no columns, but no plane to fail on
    EXPECT_EQ(rec.TakeLog(), Lines({"dst.GetPlaneCount", "src.GetPlaneCount", "dst.GetPlaneCount",
                                    "src.GetPlaneCount"}));
    EXPECT_TRUE(NoProblems(rec));
  }
}

// Each null is reported by the cursor operation that needs the object: a null plane by its
// GetPlaneFormat (the source's is asked first), a null first block by GetExtent, a null writable
// block by GetPtr, after both extents were read. `last` is the last call made before the throw.
TEST(StretchErrors, NullPlaneOrBlockIsBadParams) {
  struct Case {
    const char* call;
    int occurrence;
    const char* last;
  };
  const Case cases[] = {
      {"src.CreatePlane", 1, "dst.CreatePlane(0)->P1"},
      {"src.CreatePlane", 2, "dst.CreatePlane(1)->P9"},
      {"dst.CreatePlane", 1, "P1.GetRowFormat"},
      {"dst.CreatePlane", 2, "P9.GetRowFormat"},
      {"P1.CreateReadData", 1, "B3.GetDataExtent"},
      {"P1.CreateReadData", 2, "B6.GetDataExtent"},
      {"P2.CreateData", 1, "P1.CreateReadData(0,0)->B4"},  // the first block: no extent to read
      {"P2.CreateData", 2, "B4.GetDataExtent"},            // the writable block: no pointer
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " #" + std::to_string(c.occurrence));
    Recorder rec;
    RecordingSite src(rec, "src", {PlaneLayout(kGray, 4, 2), PlaneLayout(kGray, 4, 2)});
    RecordingSite dst(rec, "dst", {PlaneLayout(kGray, 4, 2), PlaneLayout(kGray, 4, 2)});
    rec.NullAt(c.call, c.occurrence);
    QZXFSTR s(QZXFORM(R(0, 0, 4, 2), R(0, 0, 4, 2)), src, 0);
    EXPECT_THROW(s.Stretch(dst, R(0, 0, 4, 2), nullptr), xfbadparams) << rec.LogText();
    EXPECT_EQ(rec.FaultsFired(), 1);
    std::string last;
    for (const std::string& line : rec.Log()) {
      if (line[0] != '~')
        last = line;
    }
    EXPECT_EQ(last, c.last) << rec.LogText();
    EXPECT_TRUE(NoProblems(rec));
  }
}

// A block with an extent but a null pixel pointer is reported where the pointer is read: the
// writable one by GetPtr, the source one by GetReadPtr right after it. The runs before it stay
// written and every object is released.
TEST(StretchErrors, NullPixelPointerIsBadParams) {
  struct Case {
    const char* call;
    int occurrence;
    int runsWritten;  // of the two runs of row 0
  };
  const Case cases[] = {
      {"GetDataPtr", 1, 0},
      {"GetDataReadPtr", 1, 0},
      {"GetDataPtr", 2, 1},
      {"GetDataReadPtr", 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " #" + std::to_string(c.occurrence));
    Recorder rec;
    // Source blocks 2 columns wide: each row is two runs.
    RecordingSite src(rec, "src", {PlaneLayout(kGray, 4, 2, 2, 0)});
    RecordingSite dst(rec, "dst", {PlaneLayout(kGray, 4, 2)});
    src.FillPattern(3);
    dst.FillPattern(4);
    const std::vector<unsigned char> before = dst.Pixels(0);
    rec.NullPointerAt(c.call, c.occurrence);
    QZXFSTR s(QZXFORM(R(0, 0, 4, 2), R(0, 0, 4, 2)), src, 0);
    EXPECT_THROW(s.Stretch(dst, R(0, 0, 4, 2), nullptr), xfbadparams) << rec.LogText();
    EXPECT_EQ(rec.FaultsFired(), 1);
    // The null pointer is the last call before the releases.
    const std::vector<std::string>& log = rec.Log();
    const auto last = std::find_if(log.rbegin(), log.rend(),
                                   [](const std::string& line) { return line[0] != '~'; });
    ASSERT_NE(last, log.rend());
    EXPECT_NE(last->find(std::string(c.call) + "->null"), std::string::npos) << rec.LogText();
    for (int x = 0; x < 4; ++x) {
      const unsigned char want = x < 2 * c.runsWritten ? *src.PixelAt(0, x, 0) : before[x];
      EXPECT_EQ(*dst.PixelAt(0, x, 0), want) << "pixel " << x;
    }
    EXPECT_TRUE(NoProblems(rec));
  }
}

// A caller that changes the rectangle behind the reference it was passed, in the middle of a
// call, does not move the stretch off the rectangle it began with: the same calls, the same
// pixels, and no access outside the engine's tables (which the sanitizer build would report).
TEST(StretchErrors, RectangleChangedDuringTheCallIsNotReread) {
  const tagRECT changes[] = {R(-100000, -100000, 100000, 100000), R(3, 1, 3, 1), R(1, 1, 2, 2),
                             R(0, 0, 0x7FFFFFFF, 0x7FFFFFFF)};
  auto run = [](Recorder& rec, RecordingSite& dst, const tagRECT* change) {
    RecordingSite src(rec, "src", {PlaneLayout(kRgb, 8, 6, 3, 2), PlaneLayout(kGray, 8, 6, 2, 5)});
    src.FillPattern(11);
    tagRECT rect = R(0, 0, 6, 4);
    if (change != nullptr) {
      const tagRECT to = *change;
      // At the third step of plane 0 and again in plane 1.
      rec.ActAt("CreateData", 5, [&rect, to] { rect = to; });
      rec.ActAt("CreateData", 40, [&rect, to] { rect = to; });
    }
    QZXFSTR s(QZXFORM(R(0, 0, 6, 4), R(8, 0, 0, 6)), src, 0);
    s.Stretch(dst, rect, nullptr);
  };
  Recorder plainRec;
  RecordingSite plainDst(plainRec, "dst", {PlaneLayout(kRgb, 7, 5), PlaneLayout(kGray, 7, 5)});
  plainDst.FillPattern(12);
  run(plainRec, plainDst, nullptr);
  ASSERT_GT(plainRec.Calls(), 60);
  for (const tagRECT& change : changes) {
    SCOPED_TRACE("changed to (" + std::to_string(change.left) + ", " + std::to_string(change.top) +
                 ", " + std::to_string(change.right) + ", " + std::to_string(change.bottom) + ")");
    Recorder rec;
    RecordingSite dst(rec, "dst", {PlaneLayout(kRgb, 7, 5), PlaneLayout(kGray, 7, 5)});
    dst.FillPattern(12);
    run(rec, dst, &change);
    EXPECT_EQ(rec.FaultsFired(), 2);
    EXPECT_EQ(rec.Log(), plainRec.Log());
    EXPECT_EQ(dst.Pixels(0), plainDst.Pixels(0));
    EXPECT_EQ(dst.Pixels(1), plainDst.Pixels(1));
    EXPECT_TRUE(NoProblems(rec));
  }
}

// A caller's exception at any call: fault_injection_test.cpp.

// ---------------------------------------------------------------------------------------------
// Coordinates at the ends of the 32-bit range.

// A site whose one plane covers the whole 32-bit plane: a pixel's bytes are a function of its
// coordinates, the block for a position is its tile, holding an exact-size copy of the tile's
// pixels, and a block reports when it is deleted every pixel whose bytes changed. It keeps
// every coordinate in 64 bits, so that the site itself cannot overflow.
class FieldSite : public QZXFPLANESITE {
 public:
  // tag is or-ed into every byte, so that source and destination bytes never coincide.
  FieldSite(int bpp, int tileW, int tileH, unsigned char tag)
      : bpp_(bpp), tileW_(tileW), tileH_(tileH), tag_(tag) {}

  int GetPlaneCount() override { return 1; }
  QZXFPLANE* CreatePlane(int) override;

  unsigned char Byte(std::int64_t x, std::int64_t y, int k) const {
    std::uint64_t h = static_cast<std::uint64_t>(x) * 0x9E3779B97F4A7C15ull ^
                      static_cast<std::uint64_t>(y) * 0xC2B2AE3D27D4EB4Full;
    h += static_cast<std::uint64_t>(k) * 0x165667B19E3779F9ull;
    h ^= h >> 29;
    return static_cast<unsigned char>((h & 0x7F) | tag_);
  }
  std::vector<unsigned char> Pixel(std::int64_t x, std::int64_t y) const {
    std::vector<unsigned char> p;
    for (int k = 0; k < bpp_; ++k)
      p.push_back(Byte(x, y, k));
    return p;
  }
  tagRECT Tile(std::int64_t x, std::int64_t y) const {
    auto clamp = [](std::int64_t v) {
      return static_cast<qzxf_long>(
          std::min<std::int64_t>(std::max<std::int64_t>(v, -0x7FFFFFFFll - 1), 0x7FFFFFFFll));
    };
    const std::int64_t l = qzxf_ref::FloorDiv(x, tileW_) * tileW_;
    const std::int64_t t = qzxf_ref::FloorDiv(y, tileH_) * tileH_;
    return R(clamp(l), clamp(t), clamp(l + tileW_), clamp(t + tileH_));
  }

  int bpp_, tileW_, tileH_;
  unsigned char tag_;
  int live = 0;
  std::map<std::pair<std::int64_t, std::int64_t>, std::vector<unsigned char>> written;
};

class FieldBlock : public QZXFPLANEDATA {
 public:
  FieldBlock(FieldSite* site, const tagRECT& e) : site_(site), e_(e) {
    ++site_->live;
    for (std::int64_t y = e.top; y < e.bottom; ++y) {
      for (std::int64_t x = e.left; x < e.right; ++x) {
        for (int k = 0; k < site_->bpp_; ++k)
          pixels_.push_back(site_->Byte(x, y, k));
      }
    }
  }
  ~FieldBlock() override {
    --site_->live;
    std::size_t at = 0;
    for (std::int64_t y = e_.top; y < e_.bottom; ++y) {
      for (std::int64_t x = e_.left; x < e_.right; ++x) {
        const std::vector<unsigned char> now(pixels_.begin() + at,
                                             pixels_.begin() + at + site_->bpp_);
        if (now != site_->Pixel(x, y))
          site_->written[{x, y}] = now;
        at += site_->bpp_;
      }
    }
  }
  tagRECT GetDataExtent() override { return e_; }
  const unsigned char* GetDataReadPtr() override { return pixels_.data(); }
  unsigned char* GetDataPtr() override { return pixels_.data(); }
  void CloneReadData(QZXFREADPLANEDATA*&) override { ADD_FAILURE() << "a block was cloned"; }
  void CloneData(QZXFPLANEDATA*&) override { ADD_FAILURE() << "a block was cloned"; }

 private:
  FieldSite* site_;
  tagRECT e_;
  std::vector<unsigned char> pixels_;
};

class FieldPlane : public QZXFPLANE {
 public:
  explicit FieldPlane(FieldSite* site) : site_(site) { ++site_->live; }
  ~FieldPlane() override { --site_->live; }
  QZXFROWFMT GetRowFormat() override { return QZXFROWFMT(site_->bpp_, 1, site_->bpp_); }
  QZXFREADPLANEDATA* CreateReadData(int x, int y) override {
    return new FieldBlock(site_, site_->Tile(x, y));
  }
  QZXFPLANEDATA* CreateData(int x, int y) override {
    return new FieldBlock(site_, site_->Tile(x, y));
  }
  QZXFPLANE* ClonePlane() override {
    ADD_FAILURE() << "a plane was cloned";
    return nullptr;
  }

 private:
  FieldSite* site_;
};

QZXFPLANE* FieldSite::CreatePlane(int) {
  return new FieldPlane(this);
}

// The reference entry of v, which these cases keep inside 32 bits.
qzxf_long EntryOf(const XFFACT& f, qzxf_long v) {
  const std::int64_t e = qzxf_ref::CentreEntry(f, v);
  EXPECT_TRUE(e >= -0x7FFFFFFFll - 1 && e <= 0x7FFFFFFFll) << "the case leaves 32 bits";
  return static_cast<qzxf_long>(e);
}

TEST(StretchExtremes, CoordinatesAtTheEndsOf32Bits) {
  const qzxf_long kMax = 0x7FFFFFFF;
  const qzxf_long kMin = -0x7FFFFFFF - 1;
  QZXFORM topRight;  // destination near the top right corner, source near 0
  ASSERT_EQ(topRight.shift(kMax - 20, kMax - 6), 1);
  QZXFORM mirrored(R(0, 0, 20, 6), R(20, 6, 0, 0));
  ASSERT_EQ(mirrored.shift(kMax - 20, kMax - 6), 1);
  QZXFORM bottomLeft;  // destination from -2^31, source from -1
  ASSERT_EQ(bottomLeft.shift(-kMax, -kMax), 1);
  struct Case {
    const char* name;
    QZXFORM t;
    tagRECT rect;
    int bpp;
  };
  const Case cases[] = {
      {"destination ends at 2^31 - 1", topRight, R(kMax - 20, kMax - 6, kMax, kMax), 3},
      {"mirror ending at 2^31 - 1", mirrored, R(kMax - 20, kMax - 6, kMax, kMax), 8},
      {"destination starts at -2^31", bottomLeft, R(kMin, kMin, kMin + 20, kMin + 6), 4},
      {"source ends at 2^31 - 1, halved",
       QZXFORM(R(0, 0, 10, 3), R(kMax - 20, kMax - 6, kMax, kMax)), R(0, 0, 10, 3), 1},
      {"source starts at -2^31, mirrored",
       QZXFORM(R(0, 0, 10, 3), R(kMin + 20, kMin + 6, kMin, kMin)), R(0, 0, 10, 3), 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FieldSite src(c.bpp, 4, 3, 0x80);
    FieldSite dst(c.bpp, 3, 2, 0x00);
    {
      QZXFSTR s(c.t, src, 0);
      s.Stretch(dst, c.rect, nullptr);
    }
    EXPECT_EQ(src.live, 0);
    EXPECT_EQ(dst.live, 0);
    EXPECT_TRUE(src.written.empty()) << "the source was written";
    const std::int64_t area = (static_cast<std::int64_t>(c.rect.right) - c.rect.left) *
                              (static_cast<std::int64_t>(c.rect.bottom) - c.rect.top);
    EXPECT_EQ(static_cast<std::int64_t>(dst.written.size()), area);
    for (std::int64_t y = c.rect.top; y < c.rect.bottom; ++y) {
      const qzxf_long sy = EntryOf(c.t.GetYFactor(), static_cast<qzxf_long>(y));
      for (std::int64_t x = c.rect.left; x < c.rect.right; ++x) {
        const qzxf_long sx = EntryOf(c.t.GetXFactor(), static_cast<qzxf_long>(x));
        const auto it = dst.written.find({x, y});
        ASSERT_NE(it, dst.written.end()) << "pixel (" << x << ", " << y << ") not written";
        EXPECT_EQ(it->second, src.Pixel(sx, sy)) << "pixel (" << x << ", " << y << ")";
      }
    }
  }
}

// The reference entry of v reduced to 32 bits, as the tables keep source columns that lie
// beyond the 32-bit range.
std::int64_t WrappedEntryOf(const XFFACT& f, qzxf_long v) {
  return qzxf_ref::Wrap32(qzxf_ref::CentreEntry(f, v));
}

// Source columns past 2^31 - 1 are kept reduced to 32 bits, so the x table wraps from near 2^31
// to near -2^31 within a row and is not monotone; every run must still end at its source block.
TEST(StretchExtremes, SourceColumnsWrapPast32Bits) {
  const qzxf_long kMax = 0x7FFFFFFF;
  struct Case {
    const char* name;
    QZXFORM t;
    int srcTileW;
  };
  const Case cases[] = {
      // Halving from the odd offset 2^31 - 11: every entry is even, so none is 2^31 - 1, the one
      // column that no half-open block holds. The entries climb to 2^31 - 2, then go on from
      // -2^31.
      {"wraps once", QZXFORM(R(0, 0, 1, 1), R(kMax - 10, 0, kMax - 8, 1)), 4},
      // A step of 2^31 - 1 wraps at every column: the entries go c, c - 2^31 - 1, c - 2, ...,
      // so column 2 reads the 5-wide block of column 0 again, past a column that lies far
      // outside it. Each run is one column.
      {"comes back into a block", QZXFORM(R(0, 0, 1, 1), R(-1000, 0, kMax - 1000, 1)), 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const tagRECT rect = R(0, 0, 10, 3);
    FieldSite src(3, c.srcTileW, 2, 0x80);
    FieldSite dst(3, 3, 2, 0x00);
    {
      QZXFSTR s(c.t, src, 0);
      s.Stretch(dst, rect, nullptr);
    }
    EXPECT_EQ(src.live, 0);
    EXPECT_EQ(dst.live, 0);
    EXPECT_TRUE(src.written.empty()) << "the source was written";
    EXPECT_EQ(dst.written.size(), 30u);
    for (std::int64_t y = 0; y < 3; ++y) {
      for (std::int64_t x = 0; x < 10; ++x) {
        const std::int64_t sx = WrappedEntryOf(c.t.GetXFactor(), static_cast<qzxf_long>(x));
        const auto it = dst.written.find({x, y});
        ASSERT_NE(it, dst.written.end()) << "pixel (" << x << ", " << y << ") not written";
        EXPECT_EQ(it->second, src.Pixel(sx, y)) << "pixel (" << x << ", " << y << ")";
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Addressing and pixel sizes.

// Destination block (0, 0, 10, 5), run at (4, 2); source block (8, 4, 16, 8), row 6, entry 11.
TEST(StretchPixels, AddressesBothBlocksByTheirExtents) {
  const QZXFROWFMT formats[] = {QZXFROWFMT(3, 1, 3), QZXFROWFMT(4, 1, 4), QZXFROWFMT(1, 2, 2),
                                QZXFROWFMT(1, 1, 1), QZXFROWFMT(5, 1, 5), QZXFROWFMT(2, 4, 8)};
  for (const QZXFROWFMT& f : formats) {
    SCOPED_TRACE(f.pixelBytes);
    Recorder rec;
    RecordingSite src(rec, "src", {PlaneLayout(f, 16, 8, 8, 4)});
    RecordingSite dst(rec, "dst", {PlaneLayout(f, 10, 5)});
    src.FillPattern(17);
    dst.FillPattern(18);
    const std::vector<unsigned char> before = dst.Pixels(0);
    // x + 7, y + 4: destination (4, 2) reads source (11, 6).
    QZXFSTR s(QZXFORM(R(0, 0, 1, 1), R(7, 4, 8, 5)), src, 0);
    s.Stretch(dst, R(4, 2, 6, 3), nullptr);
    ExpectStretched(dst, before, src, 0, R(4, 2, 6, 3), {11, 12}, {6});
    EXPECT_TRUE(NoProblems(rec));
  }
}

// Format (0, 1, 0) is valid: every run is walked and every block asked for, no byte copied.
TEST(StretchPixels, ZeroBytesPerPixelWalksTheRuns) {
  Recorder rec;
  RecordingSite src(rec, "src", {PlaneLayout(QZXFROWFMT(0, 1, 0), 4, 2, 2, 1)});
  RecordingSite dst(rec, "dst", {PlaneLayout(QZXFROWFMT(0, 1, 0), 4, 2)});
  QZXFSTR s(QZXFORM(R(0, 0, 4, 2), R(0, 0, 4, 2)), src, 0);
  s.Stretch(dst, R(0, 0, 4, 2), nullptr);
  const std::vector<std::string> log = rec.TakeLog();
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& l) { return l.find("GetDataPtr") != l.npos; }),
            4);
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& l) { return l.find("GetDataReadPtr") != l.npos; }),
            4);
  EXPECT_TRUE(NoProblems(rec));
}

// The abort handler is accepted and never called.
TEST(StretchPixels, AbortHandlerIsNotCalled) {
  struct NeverAsked : QZ_ABORT {
    int ShouldAbort() override {
      ADD_FAILURE() << "the stretch called the abort handler";
      return 1;
    }
  } abort;
  Recorder rec;
  RecordingSite src(rec, "src", {PlaneLayout(kGray, 4, 4)});
  RecordingSite dst(rec, "dst", {PlaneLayout(kGray, 4, 4)});
  src.FillPattern(19);
  const std::vector<unsigned char> before = dst.Pixels(0);
  QZXFSTR s(QZXFORM(R(0, 0, 4, 4), R(0, 0, 4, 4)), src, 0);
  s.Stretch(dst, R(0, 0, 4, 4), &abort);
  ExpectStretched(dst, before, src, 0, R(0, 0, 4, 4), {0, 1, 2, 3}, {0, 1, 2, 3});
  EXPECT_TRUE(NoProblems(rec));
}

// One engine serves several calls and destinations; copies and assignments behave alike.
TEST(StretchPixels, RepeatedCallsCopiesAndAssignment) {
  Recorder rec;
  RecordingSite src(rec, "src", {PlaneLayout(kRgb, 9, 6, 4, 4)});
  RecordingSite dst1(rec, "one", {PlaneLayout(kRgb, 6, 4)});
  RecordingSite dst2(rec, "two", {PlaneLayout(kRgb, 6, 4, 4, 2)});
  src.FillPattern(20);
  const QZXFORM t(R(0, 0, 6, 4), R(0, 0, 9, 6));  // 3/2 on both axes
  // Source of destination column c: floor((3 (2c + 1)) / 4).
  const std::vector<int> map = {0, 2, 3, 5, 6, 8};
  QZXFSTR s(t, src, 0);
  for (int pass = 0; pass < 2; ++pass) {
    for (RecordingSite* d : {&dst1, &dst2}) {
      const std::vector<unsigned char> before = d->Pixels(0);
      s.Stretch(*d, R(1, 1, 5, 3), nullptr);
      ExpectStretched(*d, before, src, 0, R(1, 1, 5, 3), {2, 3, 5, 6}, {2, 3});
    }
  }
  QZXFSTR copy(s);
  const std::vector<unsigned char> before = dst1.Pixels(0);
  copy.Stretch(dst1, R(0, 0, 6, 4), nullptr);
  ExpectStretched(dst1, before, src, 0, R(0, 0, 6, 4), map, {0, 2, 3, 5});
  // Assignment takes the other engine's transform: here the mirror on both axes.
  QZXFSTR other(QZXFORM(R(0, 0, 6, 4), R(9, 6, 0, 0)), src, 0);
  copy = other;
  const std::vector<unsigned char> before2 = dst2.Pixels(0);
  copy.Stretch(dst2, R(0, 0, 6, 4), nullptr);
  ExpectStretched(dst2, before2, src, 0, R(0, 0, 6, 4), {8, 6, 5, 3, 2, 0}, {5, 3, 2, 0});
  EXPECT_TRUE(NoProblems(rec));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// A stretch within one image: the source and the destination are the same caller's buffer.

// One plane over a caller's buffer, handed out as one block that points straight into it, so
// that a run may read the very bytes it writes.
class InPlaceSite : public QZXFPLANESITE {
 public:
  InPlaceSite(int w, int h, int bpp) : w_(w), h_(h), bpp_(bpp), pixels(std::size_t(w) * h * bpp) {}
  int GetPlaneCount() override { return 1; }
  QZXFPLANE* CreatePlane(int) override;

  int w_, h_, bpp_;
  std::vector<unsigned char> pixels;
};

class InPlaceBlock : public QZXFPLANEDATA {
 public:
  explicit InPlaceBlock(InPlaceSite* s) : s_(s) {}
  tagRECT GetDataExtent() override { return R(0, 0, s_->w_, s_->h_); }
  const unsigned char* GetDataReadPtr() override { return s_->pixels.data(); }
  unsigned char* GetDataPtr() override { return s_->pixels.data(); }
  void CloneReadData(QZXFREADPLANEDATA*& c) override { c = new InPlaceBlock(s_); }
  void CloneData(QZXFPLANEDATA*& c) override { c = new InPlaceBlock(s_); }

 private:
  InPlaceSite* s_;
};

class InPlacePlane : public QZXFPLANE {
 public:
  explicit InPlacePlane(InPlaceSite* s) : s_(s) {}
  QZXFROWFMT GetRowFormat() override { return QZXFROWFMT(s_->bpp_, 1, s_->bpp_); }
  QZXFREADPLANEDATA* CreateReadData(int, int) override { return new InPlaceBlock(s_); }
  QZXFPLANEDATA* CreateData(int, int) override { return new InPlaceBlock(s_); }
  QZXFPLANE* ClonePlane() override { return new InPlacePlane(s_); }

 private:
  InPlaceSite* s_;
};

QZXFPLANE* InPlaceSite::CreatePlane(int) {
  return new InPlacePlane(this);
}

// Each run reads the bytes that the pixels before it in the same row have already written, as
// a copy pixel after pixel does; wide moves that read ahead of their writes, or a memcpy of
// overlapping bytes, would give another image.
TEST(StretchPixels, InPlaceRunsSeeTheirOwnEarlierWrites) {
  struct Case {
    const char* name;
    tagRECT dst, src, rect;
  };
  const int kW = 64, kH = 3;
  const Case cases[] = {
      {"shift right by one", R(1, 0, kW, kH), R(0, 0, kW - 1, kH), R(1, 0, kW, kH)},
      {"shift left by one", R(0, 0, kW - 1, kH), R(1, 0, kW, kH), R(0, 0, kW - 1, kH)},
      {"mirror", R(0, 0, kW, kH), R(kW, 0, 0, kH), R(0, 0, kW, kH)},
      {"double the left half", R(0, 0, kW, kH), R(0, 0, kW / 2, kH), R(0, 0, kW, kH)},
      {"halve into the left half", R(0, 0, kW / 2, kH), R(0, 0, kW, kH), R(0, 0, kW / 2, kH)},
      {"rows from the row above", R(0, 1, kW, kH), R(0, 0, kW, kH - 1), R(0, 1, kW, kH)},
  };
  for (int bpp : {1, 2, 3, 4, 8}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << bpp << " bytes per pixel");
      InPlaceSite site(kW, kH, bpp);
      for (std::size_t i = 0; i < site.pixels.size(); ++i)
        site.pixels[i] = static_cast<unsigned char>(i * 7 + 1);
      const QZXFORM t(c.dst, c.src);
      // The reference: the same rule, one pixel after another in the stretch's order, in the
      // same buffer.
      std::vector<unsigned char> want = site.pixels;
      for (qzxf_long y = c.rect.top; y < c.rect.bottom; ++y) {
        qzxf_long sy = y;
        t.GetYFactor().XForm(sy, XFMODE_CENTER);
        for (qzxf_long x = c.rect.left; x < c.rect.right; ++x) {
          qzxf_long sx = x;
          t.GetXFactor().XForm(sx, XFMODE_CENTER);
          for (int k = 0; k < bpp; ++k)
            want[(std::size_t(y) * kW + x) * bpp + k] = want[(std::size_t(sy) * kW + sx) * bpp + k];
        }
      }
      QZXFSTR engine(t, site, 0);
      engine.Stretch(site, c.rect, nullptr);
      EXPECT_EQ(site.pixels, want);
    }
  }
}
