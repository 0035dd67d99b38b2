// The read and write cursors driven against the recording fixture: which calls reach the
// caller's objects and in what order, what each cursor holds after a null result or an
// exception, and that every plane and block is deleted exactly once, blocks before their plane.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "qzxform/access.h"
#include "support/recording_site.h"

namespace {

using qzxf_test::InjectedFault;
using qzxf_test::Lines;
using qzxf_test::NoProblems;
using qzxf_test::PlaneLayout;
using qzxf_test::Recorder;
using qzxf_test::RecordingSite;

// Opens the protected queries of a cursor to the tests.
template <typename Cursor>
struct Probe : Cursor {
  using Cursor::CurrPlane;
  using Cursor::CurrPlaneNum;
  using Cursor::Cursor;
  using Cursor::PlaneValid;
};
using ReadProbe = Probe<QZXFREADACCESS>;
using WriteProbe = Probe<QZXFACCESS>;

// Three planes: 16 x 8 of 3-byte pixels in 8 x 8 tiles, 4 x 4 of 1-byte pixels in one block,
// and 2 x 2 of 4-byte pixels.
class CursorTest : public ::testing::Test {
 protected:
  CursorTest()
      : site(rec, "s",
             {PlaneLayout(QZXFROWFMT(3, 1, 3), 16, 8, 8, 8), PlaneLayout(QZXFROWFMT(1, 1, 1), 4, 4),
              PlaneLayout(QZXFROWFMT(4, 1, 4), 2, 2)}) {
    site.FillPattern(7);
  }
  // Every object handed out was deleted once, blocks before planes: the cursors are gone by now.
  void TearDown() override { EXPECT_TRUE(NoProblems(rec)); }

  Recorder rec;
  RecordingSite site;
};

bool SameRect(const tagRECT& a, qzxf_long l, qzxf_long t, qzxf_long r, qzxf_long b) {
  return a.left == l && a.top == t && a.right == r && a.bottom == b;
}

// --- Construction and the site ----------------------------------------------------------------

TEST_F(CursorTest, DefaultConstructedCursorsHoldNothingAndThrowBadParams) {
  ReadProbe r;
  WriteProbe w;
  EXPECT_EQ(r.GetPlane(), 0);
  EXPECT_EQ(r.GetX(), 0);
  EXPECT_EQ(r.GetY(), 0);
  EXPECT_EQ(r.PlaneValid(), 0);
  EXPECT_EQ(w.PlaneValid(), 0);
  EXPECT_THROW(r.GetPlaneFormat(), xfbadparams);
  EXPECT_THROW(r.GetExtent(), xfbadparams);
  EXPECT_THROW(r.GetReadPtr(), xfbadparams);
  EXPECT_THROW(r.CurrPlane(), xfbadparams);
  EXPECT_THROW(r.CurrPlaneNum(), xfbadparams);
  EXPECT_THROW(w.GetExtent(), xfbadparams);
  EXPECT_THROW(w.GetPtr(), xfbadparams);
  // Without a site there is nothing to ask: xfbadparams rather than a call through null.
  EXPECT_THROW(r.GetPlaneNum(), xfbadparams);
  EXPECT_THROW(w.GetPlaneNum(), xfbadparams);
  EXPECT_THROW(r.SetPlane(3), xfbadparams);
  EXPECT_THROW(w.SetPlane(3), xfbadparams);
  EXPECT_EQ(r.GetPlane(), 3);  // stored, as after a CreatePlane that throws
  EXPECT_EQ(w.GetPlane(), 3);
  EXPECT_THROW(w.SetXY(7, 8), xfbadparams);
  EXPECT_EQ(w.GetX(), 7);
  EXPECT_EQ(w.GetY(), 8);
  EXPECT_TRUE(rec.Log().empty());
}

TEST_F(CursorTest, AssignmentGivesASitelessCursorTheSite) {
  QZXFREADACCESS walker(site);
  QZXFREADACCESS empty;
  empty = walker;
  EXPECT_EQ(empty.GetPlaneNum(), 3);
  empty.SetPlane(1);
  EXPECT_EQ(rec.TakeLog(), Lines({"s.GetPlaneCount", "s.CreatePlane(1)->P1"}));
}

TEST_F(CursorTest, GetPlaneNumAsksTheSiteEachTime) {
  QZXFREADACCESS c(site);
  EXPECT_EQ(c.GetPlaneNum(), 3);
  site.SetReportedPlaneCount(5);
  EXPECT_EQ(c.GetPlaneNum(), 5);
  EXPECT_EQ(rec.TakeLog(), Lines({"s.GetPlaneCount", "s.GetPlaneCount"}));
}

// --- SetPlane ---------------------------------------------------------------------------------

TEST_F(CursorTest, SetPlaneCreatesAPlaneOnlyWhenTheNumberChanges) {
  {
    ReadProbe c(site);
    c.SetPlane(2);
    c.SetPlane(2);
    EXPECT_EQ(c.PlaneValid(), 1);
    EXPECT_EQ(c.CurrPlaneNum(), 2);
    const QZXFROWFMT f = c.GetPlaneFormat();
    EXPECT_EQ(f, QZXFROWFMT(4, 1, 4));
    c.SetXY(1, 1);
    c.SetPlane(1);
    EXPECT_EQ(c.GetX(), 1);  // the old position stays
    c.SetXY(1, 1);           // but no block is held, so one is made
  }
  EXPECT_EQ(rec.TakeLog(),
            Lines({"s.CreatePlane(2)->P1", "P1.GetRowFormat", "P1.CreateReadData(1,1)->B2", "~B2",
                   "~P1", "s.CreatePlane(1)->P3", "P3.CreateReadData(1,1)->B4", "~B4", "~P3"}));
}

TEST_F(CursorTest, SetPlaneAfterANullPlaneAsksAgain) {
  ReadProbe c(site);
  rec.NullAt("CreatePlane");
  c.SetPlane(2);
  EXPECT_EQ(c.GetPlane(), 2);
  EXPECT_EQ(c.PlaneValid(), 0);
  EXPECT_THROW(c.GetPlaneFormat(), xfbadparams);
  c.SetPlane(2);
  EXPECT_EQ(c.PlaneValid(), 1);
  EXPECT_EQ(rec.TakeLog(), Lines({"s.CreatePlane(2)->null", "s.CreatePlane(2)->P1"}));
}

TEST_F(CursorTest, NullPlaneKeepsTheNumberAndReportsBadParamsWhenUsed) {
  QZXFACCESS c(site);
  c.SetPlane(5);  // the site has no plane 5 and returns null
  EXPECT_EQ(c.GetPlane(), 5);
  EXPECT_THROW(c.GetPlaneFormat(), xfbadparams);
  EXPECT_THROW(c.SetXY(7, 8), xfbadparams);
  EXPECT_EQ(c.GetX(), 7);
  EXPECT_EQ(c.GetY(), 8);
  EXPECT_THROW(c.GetExtent(), xfbadparams);
  EXPECT_THROW(c.GetPtr(), xfbadparams);
  EXPECT_EQ(rec.TakeLog(), Lines({"s.CreatePlane(5)->null"}));
}

TEST_F(CursorTest, WriteCursorSetPlaneDeletesWritableBlockFirst) {
  {
    QZXFACCESS c(site);
    c.SetPlane(0);
    c.SetXY(3, 4);
    c.SetPlane(0);  // same number: nothing
    c.SetPlane(1);
  }
  EXPECT_EQ(rec.TakeLog(),
            Lines({"s.CreatePlane(0)->P1", "P1.CreateData(3,4)->B2", "P1.CreateData(3,4)->B3",
                   "~B3", "~B2", "~P1", "s.CreatePlane(1)->P4", "~P4"}));
}

// --- SetXY ------------------------------------------------------------------------------------

TEST_F(CursorTest, ReadCursorComparesPositionsNotExtents) {
  {
    QZXFREADACCESS c(site);
    c.SetPlane(0);
    c.SetXY(3, 4);
    c.SetXY(3, 4);
    EXPECT_TRUE(SameRect(c.GetExtent(), 0, 0, 8, 8));
    c.SetXY(4, 4);  // inside the same tile, yet a new block
    EXPECT_EQ(c.GetX(), 4);
    EXPECT_EQ(c.GetY(), 4);
    // The pointer is the block's top-left pixel, not the pixel at (4, 4).
    const unsigned char* p = c.GetReadPtr();
    EXPECT_EQ(p[0], *site.PixelAt(0, 0, 0));
    // Pixel (6, 5) of the block, by the block layout.
    EXPECT_EQ(0, std::memcmp(p + (5 * 8 + 6) * 3, site.PixelAt(0, 6, 5), 3));
  }
  EXPECT_EQ(rec.TakeLog(),
            Lines({"s.CreatePlane(0)->P1", "P1.CreateReadData(3,4)->B2", "B2.GetDataExtent", "~B2",
                   "P1.CreateReadData(4,4)->B3", "B3.GetDataReadPtr", "~B3", "~P1"}));
}

TEST_F(CursorTest, ReadCursorWithNullBlockAsksAgainAtTheSamePosition) {
  QZXFREADACCESS c(site);
  c.SetPlane(0);
  rec.NullAt("CreateReadData");
  c.SetXY(9, 2);
  EXPECT_THROW(c.GetExtent(), xfbadparams);
  EXPECT_THROW(c.GetReadPtr(), xfbadparams);
  c.SetXY(9, 2);
  EXPECT_TRUE(SameRect(c.GetExtent(), 8, 0, 16, 8));
  EXPECT_EQ(rec.TakeLog(), Lines({"s.CreatePlane(0)->P1", "P1.CreateReadData(9,2)->null",
                                  "P1.CreateReadData(9,2)->B2", "B2.GetDataExtent"}));
}

TEST_F(CursorTest, WriteCursorMakesTwoBlocksPerPosition) {
  {
    QZXFACCESS c(site);
    c.SetPlane(0);
    c.SetXY(3, 4);
    c.SetXY(3, 4);  // nothing
    EXPECT_TRUE(SameRect(c.GetExtent(), 0, 0, 8, 8));
    unsigned char* w = c.GetPtr();
    w[0] = 0xA5;
    c.SetXY(9, 4);
    rec.ClearLog();
  }
  // Destruction: writable block, first block, plane.
  EXPECT_EQ(rec.TakeLog(), Lines({"~B5", "~B4", "~P1"}));
  EXPECT_EQ(*site.PixelAt(0, 0, 0), 0xA5);  // written back when the writable block went
}

TEST_F(CursorTest, WriteCursorOrderAtANewPosition) {
  QZXFACCESS c(site);
  c.SetPlane(0);
  c.SetXY(3, 4);
  c.GetExtent();
  c.GetReadPtr();
  c.GetPtr();
  c.SetXY(9, 4);
  EXPECT_EQ(rec.TakeLog(),
            Lines({"s.CreatePlane(0)->P1", "P1.CreateData(3,4)->B2", "P1.CreateData(3,4)->B3",
                   "B2.GetDataExtent", "B2.GetDataReadPtr", "B3.GetDataPtr", "~B2",
                   "P1.CreateData(9,4)->B4", "~B3", "P1.CreateData(9,4)->B5"}));
}

TEST_F(CursorTest, WriteCursorWithNullSecondBlock) {
  QZXFACCESS c(site);
  c.SetPlane(0);
  rec.NullAt("CreateData", 2);
  c.SetXY(3, 4);
  EXPECT_TRUE(SameRect(c.GetExtent(), 0, 0, 8, 8));
  EXPECT_THROW(c.GetPtr(), xfbadparams);
  c.SetXY(3, 4);  // only the writable block is missing
  EXPECT_NE(c.GetPtr(), nullptr);
  EXPECT_EQ(rec.TakeLog(),
            Lines({"s.CreatePlane(0)->P1", "P1.CreateData(3,4)->B2", "P1.CreateData(3,4)->null",
                   "B2.GetDataExtent", "P1.CreateData(3,4)->B3", "B3.GetDataPtr"}));
}

TEST_F(CursorTest, WriteCursorWithNullFirstBlock) {
  QZXFACCESS c(site);
  c.SetPlane(0);
  rec.NullAt("CreateData", 1);
  c.SetXY(3, 4);
  EXPECT_THROW(c.GetExtent(), xfbadparams);
  EXPECT_NE(c.GetPtr(), nullptr);
  c.SetXY(3, 4);  // only the first block is missing
  EXPECT_TRUE(SameRect(c.GetExtent(), 0, 0, 8, 8));
  EXPECT_EQ(rec.TakeLog(),
            Lines({"s.CreatePlane(0)->P1", "P1.CreateData(3,4)->null", "P1.CreateData(3,4)->B2",
                   "B2.GetDataPtr", "P1.CreateData(3,4)->B3", "B3.GetDataExtent"}));
}

// --- Copies and assignment --------------------------------------------------------------------

TEST_F(CursorTest, CopyOfReadCursorClonesAndOutlivesTheOriginal) {
  auto* original = new QZXFREADACCESS(site);
  original->SetPlane(0);
  original->SetXY(10, 3);
  rec.ClearLog();
  QZXFREADACCESS copy(*original);
  EXPECT_EQ(rec.TakeLog(), Lines({"P1.ClonePlane->P3", "B2.CloneReadData->B4"}));
  delete original;
  EXPECT_EQ(rec.TakeLog(), Lines({"~B2", "~P1"}));
  EXPECT_EQ(copy.GetPlane(), 0);
  EXPECT_EQ(copy.GetX(), 10);
  EXPECT_EQ(copy.GetY(), 3);
  EXPECT_TRUE(SameRect(copy.GetExtent(), 8, 0, 16, 8));
  EXPECT_EQ(0, std::memcmp(copy.GetReadPtr(), site.PixelAt(0, 8, 0), 3));
  copy.SetXY(1, 1);
  EXPECT_EQ(rec.TakeLog(),
            Lines({"B4.GetDataExtent", "B4.GetDataReadPtr", "~B4", "P3.CreateReadData(1,1)->B5"}));
}

TEST_F(CursorTest, CopyOfWriteCursorClonesAllThree) {
  auto* original = new QZXFACCESS(site);
  original->SetPlane(1);
  original->SetXY(2, 3);
  rec.ClearLog();
  {
    QZXFACCESS copy(*original);
    EXPECT_EQ(rec.TakeLog(),
              Lines({"P1.ClonePlane->P4", "B2.CloneReadData->B5", "B3.CloneData->B6"}));
    delete original;
    EXPECT_EQ(rec.TakeLog(), Lines({"~B3", "~B2", "~P1"}));
    copy.GetPtr()[0] = 0x5A;  // the writable clone covers the 4 x 4 plane from (0, 0)
    copy.SetXY(2, 3);         // same position: nothing
    EXPECT_EQ(copy.GetPlane(), 1);
  }
  EXPECT_EQ(rec.TakeLog(), Lines({"B6.GetDataPtr", "~B6", "~B5", "~P4"}));
  EXPECT_EQ(*site.PixelAt(1, 0, 0), 0x5A);
}

TEST_F(CursorTest, CopyClonesOnlyWhatIsHeld) {
  QZXFACCESS empty(site);
  QZXFACCESS copyOfEmpty(empty);
  QZXFACCESS withPlane(site);
  withPlane.SetPlane(2);
  rec.ClearLog();
  QZXFACCESS copyOfPlane(withPlane);
  EXPECT_EQ(rec.TakeLog(), Lines({"P1.ClonePlane->P2"}));
  EXPECT_EQ(copyOfEmpty.GetPlaneNum(), 3);  // the site is shared
}

TEST_F(CursorTest, SelfAssignmentLetsGoOfEverything) {
  QZXFACCESS c(site);
  c.SetPlane(1);
  c.SetXY(2, 3);
  rec.ClearLog();
  const QZXFACCESS& alias = c;
  c = alias;
  EXPECT_EQ(rec.TakeLog(), Lines({"~B3", "~B2", "~P1"}));
  EXPECT_EQ(c.GetPlane(), 1);
  EXPECT_EQ(c.GetX(), 2);
  EXPECT_EQ(c.GetY(), 3);
  EXPECT_THROW(c.GetExtent(), xfbadparams);
  EXPECT_THROW(c.GetPtr(), xfbadparams);
  c.SetPlane(1);
  EXPECT_EQ(rec.TakeLog(), Lines({"s.CreatePlane(1)->P4"}));

  QZXFREADACCESS r(site);
  r.SetPlane(0);
  r.SetXY(1, 1);
  rec.ClearLog();
  const QZXFREADACCESS& ralias = r;
  r = ralias;
  EXPECT_EQ(rec.TakeLog(), Lines({"~B6", "~P5"}));
}

TEST_F(CursorTest, AssignmentReleasesThenClones) {
  QZXFACCESS a(site);
  a.SetPlane(0);
  a.SetXY(1, 1);
  QZXFACCESS b(site);
  b.SetPlane(1);
  b.SetXY(3, 2);
  rec.ClearLog();
  a = b;
  EXPECT_EQ(rec.TakeLog(), Lines({"~B3", "~B2", "~P1", "P4.ClonePlane->P7", "B5.CloneReadData->B8",
                                  "B6.CloneData->B9"}));
  EXPECT_EQ(a.GetPlane(), 1);
  EXPECT_EQ(a.GetX(), 3);
  EXPECT_EQ(a.GetY(), 2);
  a.SetXY(3, 2);  // the copied write position: nothing
  a.SetPlane(1);
  EXPECT_TRUE(rec.TakeLog().empty());
}

// --- Exceptions from the caller's objects -----------------------------------------------------

TEST_F(CursorTest, ThrowingCreatePlaneLeavesNothingHeldAndTheNumberStored) {
  WriteProbe c(site);
  c.SetPlane(0);
  c.SetXY(1, 1);
  rec.ThrowAt("CreatePlane");
  EXPECT_THROW(c.SetPlane(1), InjectedFault);
  EXPECT_EQ(c.GetPlane(), 1);
  EXPECT_EQ(c.PlaneValid(), 0);
  EXPECT_THROW(c.GetPtr(), xfbadparams);
  c.SetPlane(1);
  EXPECT_EQ(rec.TakeLog(),
            Lines({"s.CreatePlane(0)->P1", "P1.CreateData(1,1)->B2", "P1.CreateData(1,1)->B3",
                   "~B3", "~B2", "~P1", "s.CreatePlane(1)->throw", "s.CreatePlane(1)->P4"}));
}

TEST_F(CursorTest, ThrowingCreateReadDataKeepsThePlaneAndThePosition) {
  QZXFREADACCESS c(site);
  c.SetPlane(0);
  c.SetXY(1, 1);
  rec.ThrowAt("CreateReadData");
  EXPECT_THROW(c.SetXY(9, 1), InjectedFault);
  EXPECT_EQ(c.GetX(), 9);
  EXPECT_THROW(c.GetExtent(), xfbadparams);
  EXPECT_EQ(c.GetPlaneFormat(), QZXFROWFMT(3, 1, 3));
  c.SetXY(9, 1);
  EXPECT_EQ(rec.TakeLog(), Lines({"s.CreatePlane(0)->P1", "P1.CreateReadData(1,1)->B2", "~B2",
                                  "P1.CreateReadData(9,1)->throw", "P1.GetRowFormat",
                                  "P1.CreateReadData(9,1)->B3"}));
}

TEST_F(CursorTest, ThrowingFirstCreateDataKeepsTheOldWritableBlock) {
  {
    QZXFACCESS c(site);
    c.SetPlane(0);
    c.SetXY(1, 1);
    rec.ThrowAt("CreateData");  // the next one, the first of (9, 1)
    EXPECT_THROW(c.SetXY(9, 1), InjectedFault);
    EXPECT_THROW(c.GetExtent(), xfbadparams);
    c.GetPtr();  // the old writable block is still held
    c.SetXY(9, 1);
  }
  EXPECT_EQ(rec.TakeLog(),
            Lines({"s.CreatePlane(0)->P1", "P1.CreateData(1,1)->B2", "P1.CreateData(1,1)->B3",
                   "~B2", "P1.CreateData(9,1)->throw", "B3.GetDataPtr", "P1.CreateData(9,1)->B4",
                   "~B3", "P1.CreateData(9,1)->B5", "~B5", "~B4", "~P1"}));
}

TEST_F(CursorTest, ThrowingSecondCreateDataLeavesOnlyTheFirstBlock) {
  QZXFACCESS c(site);
  c.SetPlane(0);
  c.SetXY(1, 1);
  rec.ThrowAt("CreateData", 2);
  EXPECT_THROW(c.SetXY(9, 1), InjectedFault);
  EXPECT_TRUE(SameRect(c.GetExtent(), 8, 0, 16, 8));
  EXPECT_THROW(c.GetPtr(), xfbadparams);
  c.SetXY(9, 1);  // the first block stays; the writable one is made
  EXPECT_EQ(rec.TakeLog(),
            Lines({"s.CreatePlane(0)->P1", "P1.CreateData(1,1)->B2", "P1.CreateData(1,1)->B3",
                   "~B2", "P1.CreateData(9,1)->B4", "~B3", "P1.CreateData(9,1)->throw",
                   "B4.GetDataExtent", "P1.CreateData(9,1)->B5"}));
}

TEST_F(CursorTest, ThrowingCloneInCopyConstructionLeaksNothing) {
  struct Case {
    const char* name;
    const char* fault;
    bool storeThenThrow;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"ClonePlane", "ClonePlane", false, Lines({"P1.ClonePlane->throw"})},
      {"CloneReadData", "CloneReadData", false,
       Lines({"P1.ClonePlane->P4", "B2.CloneReadData->throw", "~P4"})},
      {"CloneReadData stores, then throws", "CloneReadData", true,
       Lines(
           {"P1.ClonePlane->P4", "B2.CloneReadData->B5", "B2.CloneReadData->throw", "~B5", "~P4"})},
      // The base part is destroyed: its block, then its plane.
      {"CloneData", "CloneData", false,
       Lines({"P1.ClonePlane->P4", "B2.CloneReadData->B5", "B3.CloneData->throw", "~B5", "~P4"})},
      {"CloneData stores, then throws", "CloneData", true,
       Lines({"P1.ClonePlane->P4", "B2.CloneReadData->B5", "B3.CloneData->B6",
              "B3.CloneData->throw", "~B6", "~B5", "~P4"})},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Recorder r;
    RecordingSite s(r, "s", {PlaneLayout(QZXFROWFMT(1, 1, 1), 4, 4)});
    QZXFACCESS original(s);
    original.SetPlane(0);
    original.SetXY(1, 1);
    r.ClearLog();
    if (k.storeThenThrow) {
      r.StoreThenThrowAt(k.fault);
    } else {
      r.ThrowAt(k.fault);
    }
    EXPECT_THROW(QZXFACCESS copy(original), InjectedFault);
    EXPECT_EQ(r.TakeLog(), k.log);
    EXPECT_EQ(r.LiveObjects(), Lines({"P1", "B2", "B3"}));  // the original's, untouched
  }
}

TEST_F(CursorTest, ThrowingCloneInAssignmentKeepsWhatWasClonedBefore) {
  struct Case {
    const char* fault;
    int planeValid;      // after the failed assignment
    bool firstBlock;     // GetExtent answers
    int planeNum, x, y;  // the read part's fields
  };
  // b: plane 1 at (3, 2); a: plane 0 at (1, 1).
  const Case cases[] = {
      {"ClonePlane", 0, false, 0, 1, 1},
      {"CloneReadData", 1, false, 0, 1, 1},
      {"CloneData", 1, true, 1, 3, 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.fault);
    Recorder r;
    RecordingSite s(
        r, "s", {PlaneLayout(QZXFROWFMT(1, 1, 1), 4, 4), PlaneLayout(QZXFROWFMT(1, 1, 1), 4, 4)});
    WriteProbe a(s);
    a.SetPlane(0);
    a.SetXY(1, 1);
    WriteProbe b(s);
    b.SetPlane(1);
    b.SetXY(3, 2);
    r.ThrowAt(k.fault);
    EXPECT_THROW(a = b, InjectedFault);
    EXPECT_EQ(a.PlaneValid(), k.planeValid);
    if (k.firstBlock) {
      EXPECT_NO_THROW(a.GetExtent());
    } else {
      EXPECT_THROW(a.GetExtent(), xfbadparams);
    }
    EXPECT_THROW(a.GetPtr(), xfbadparams);
    EXPECT_EQ(a.GetPlane(), k.planeNum);
    EXPECT_EQ(a.GetX(), k.x);
    EXPECT_EQ(a.GetY(), k.y);
    // The old plane and blocks of `a` are gone; b's and the clones remain.
    for (const char* gone : {"P1", "B2", "B3"}) {
      const std::vector<std::string> live = r.LiveObjects();
      EXPECT_EQ(std::find(live.begin(), live.end(), gone), live.end()) << gone;
    }
  }
}

TEST_F(CursorTest, CallersExceptionsPassThroughUnchanged) {
  struct Case {
    const char* fault;
    std::function<void(QZXFACCESS&)> call;
  };
  const Case cases[] = {
      {"GetPlaneCount", [](QZXFACCESS& c) { c.GetPlaneNum(); }},
      {"GetRowFormat", [](QZXFACCESS& c) { c.GetPlaneFormat(); }},
      {"GetDataExtent", [](QZXFACCESS& c) { c.GetExtent(); }},
      {"GetDataReadPtr", [](QZXFACCESS& c) { c.GetReadPtr(); }},
      {"GetDataPtr", [](QZXFACCESS& c) { c.GetPtr(); }},
      {"CreateData", [](QZXFACCESS& c) { c.SetXY(9, 1); }},
      {"CreatePlane", [](QZXFACCESS& c) { c.SetPlane(2); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.fault);
    QZXFACCESS c(site);
    c.SetPlane(0);
    c.SetXY(1, 1);
    // Any type, even the library's own error class, comes out as thrown.
    rec.ThrowAt(k.fault, 1, [] { throw std::runtime_error("caller"); });
    EXPECT_THROW(k.call(c), std::runtime_error);
    rec.ClearFaults();
    rec.ThrowAt(k.fault, 1, [] { throw xfbadformat(); });
    EXPECT_THROW(k.call(c), xfbadformat);
    rec.ClearFaults();
  }
}

// Two cursors walked as a stretch walks them: a 1:1 copy of a 2 x 2 plane, one run per row, the
// read cursor destroyed before the write cursor. The source row 0 is asked for twice in a row
// (as when two destination rows map to one source row), so its block is kept.
TEST(CursorPair, WalkedAsAStretchWalksThem) {
  Recorder rec;
  RecordingSite src(rec, "src", {PlaneLayout(QZXFROWFMT(3, 1, 3), 2, 2, 2, 1)});
  RecordingSite dst(rec, "dst", {PlaneLayout(QZXFROWFMT(3, 1, 3), 2, 2, 2, 1)});
  src.FillPattern(5);
  {
    auto* w = new QZXFACCESS(dst);
    auto* r = new QZXFREADACCESS(src);
    // One statement per call: the order of a function's arguments is unspecified.
    const int dstPlanes = w->GetPlaneNum();
    const int srcPlanes = r->GetPlaneNum();
    ASSERT_EQ(dstPlanes, srcPlanes);
    r->SetPlane(0);
    w->SetPlane(0);
    const QZXFROWFMT srcFormat = r->GetPlaneFormat();
    const QZXFROWFMT dstFormat = w->GetPlaneFormat();
    ASSERT_EQ(srcFormat, dstFormat);
    for (int y = 0; y < 2; ++y) {
      w->SetXY(0, y);
      r->SetXY(0, 0);  // both destination rows take source row 0
      const tagRECT we = w->GetExtent();
      const tagRECT re = r->GetExtent();
      ASSERT_EQ(we.right - we.left, re.right - re.left);
      unsigned char* to = w->GetPtr();
      const unsigned char* from = r->GetReadPtr();
      std::memcpy(to, from, 6);
    }
    delete r;
    delete w;
  }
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
                                  "~P2"}));
  for (int y = 0; y < 2; ++y) {
    EXPECT_EQ(0, std::memcmp(dst.PixelAt(0, 0, y), src.PixelAt(0, 0, 0), 6)) << "row " << y;
  }
  EXPECT_TRUE(NoProblems(rec));
}

// Runs one script of cursor operations with a fault injected at each call in turn, as a throw,
// as a null result, and as a clone stored before a throw: whatever fails, the cursors release
// every object exactly once, blocks before their plane. A failing run's trace names its mode and
// call number.
TEST(CursorFaultSweep, EveryCallCanFailWithoutLeaksOrDisorder) {
  auto script = [](Recorder& r) {
    RecordingSite s(r, "s",
                    {PlaneLayout(QZXFROWFMT(3, 1, 3), 8, 4, 4, 2),
                     PlaneLayout(QZXFROWFMT(1, 1, 1), 8, 4, 8, 1)});
    auto attempt = [](const std::function<void()>& f) {
      try {
        f();
      } catch (const InjectedFault&) {
      } catch (const xfbadparams&) {
      }
    };
    QZXFACCESS w(s);
    QZXFREADACCESS rd(s);
    attempt([&] { w.GetPlaneNum(); });
    attempt([&] { w.SetPlane(0); });
    attempt([&] { rd.SetPlane(0); });
    attempt([&] { w.GetPlaneFormat(); });
    attempt([&] { w.SetXY(1, 1); });
    attempt([&] { rd.SetXY(5, 3); });
    attempt([&] { w.GetExtent(); });
    attempt([&] { w.GetPtr(); });
    attempt([&] { rd.GetReadPtr(); });
    attempt([&] {
      QZXFACCESS copy(w);
      copy.SetXY(6, 1);
      w = copy;
    });
    attempt([&] {
      QZXFREADACCESS copy(rd);
      rd = copy;
      copy.SetPlane(1);
    });
    attempt([&] { w.SetXY(5, 2); });
    attempt([&] { w.SetPlane(1); });
    attempt([&] { w.SetXY(0, 3); });
    attempt([&] {
      const QZXFREADACCESS& self = rd;
      rd = self;
    });
  };
  Recorder dry;
  script(dry);
  ASSERT_TRUE(NoProblems(dry));
  const long calls = dry.Calls();
  ASSERT_GT(calls, 20);
  const struct {
    const char* name;
    qzxf_test::FaultAction action;
  } modes[] = {{"throw", qzxf_test::FaultAction::kThrow},
               {"null", qzxf_test::FaultAction::kReturnNull},
               {"store, then throw", qzxf_test::FaultAction::kStoreAndThrow}};
  for (const auto& mode : modes) {
    for (long k = 1; k <= calls; ++k) {
      SCOPED_TRACE(::testing::Message() << mode.name << " at call " << k << " of " << calls);
      Recorder r;
      r.FaultAtCall(k, mode.action);
      script(r);
      // A null rule lapses at a call that returns no object; the others always fire.
      if (mode.action == qzxf_test::FaultAction::kReturnNull) {
        EXPECT_LE(r.FaultsFired(), 1);
      } else {
        EXPECT_EQ(r.FaultsFired(), 1);
      }
      EXPECT_TRUE(NoProblems(r));
    }
  }
}

}  // namespace
