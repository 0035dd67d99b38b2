// tests/support/recording_site.h
//
// The recording fixture: a caller's implementation of every plane-model interface, as a separate
// program linking the shared library would write it, with real pixels and a full record of what
// the library asked of it.
//
//   Recorder rec;                                            // shared log, faults, object checks
//   RecordingSite src(rec, "src", {PlaneLayout(QZXFROWFMT(3, 1, 3), 8, 4, 4, 2)});
//   src.FillPattern(1);                                      // deterministic pixels
//   {
//     QZXFREADACCESS c(src);
//     c.SetPlane(0);                                         // "src.CreatePlane(0)->P1"
//     c.SetXY(5, 1);                                         // "P1.CreateReadData(5,1)->B2"
//   }                                                        // "~B2", "~P1"
//   EXPECT_EQ(rec.TakeLog(), Lines({"src.CreatePlane(0)->P1", ...}));
//   EXPECT_TRUE(NoProblems(rec));                            // all deleted once, blocks first
//
// Sites. A RecordingSite has one plane per PlaneLayout: a row format, a width and height, and a
// pixel buffer of width * height * pixelBytes bytes, row after row, that the test can fill and
// read back (Pixels, PixelAt). Blocks are cut from a tiling: the block for (x, y) is the cell of
// a blockWidth x blockHeight grid anchored at (0, 0) that contains (x, y), clipped to the plane
// when (x, y) lies in it (0 for blockWidth or blockHeight means the whole width or height). A
// custom extent function may replace the tiling for any request, and need not contain (x, y).
//
// CreatePlane returns null for a number outside 0 .. planes - 1; SetReportedPlaneCount makes
// GetPlaneCount report another count (for mismatched sites).
//
// Blocks. Each block copies its pixels into its own heap buffer of exactly
// (right - left) * (bottom - top) * pixelBytes bytes, so AddressSanitizer reports any access
// outside a block, and any access after the block was deleted. Without AddressSanitizer, guard
// bytes surround the pixels instead and a block whose guards were overwritten is reported as a
// problem when it is deleted (BlocksHaveGuardBytes says which). Pixels of the extent outside the
// plane read as the plane's `outsideFill`. A writable block writes back, in its destructor, the
// bytes that differ from what it was created with (so a write cursor's unused first block never
// undoes the writes of its writable one); writes to pixels outside the plane are dropped. A
// read-only block whose bytes changed is reported as a problem. Clones copy the current bytes of
// the block that they clone and are independent objects.
//
// Log. Every call is one line, in order, naming the object: "src.GetPlaneCount",
// "src.CreatePlane(0)->P1", "P1.GetRowFormat", "P1.CreateReadData(1,1)->B2",
// "P1.CreateData(1,1)->B3", "P1.ClonePlane->P4", "B2.GetDataExtent", "B2.GetDataReadPtr",
// "B3.GetDataPtr", "B2.CloneReadData->B5", "B3.CloneData->B6", "~B2", "~P1". Planes are named
// P<n> and blocks B<n>, n counting every object that the recorder handed out, from 1. A null
// result ends in "->null", a call that throws in "->throw".
//
// Faults. Calls are counted from 1, every call to a fixture object except destructors (which
// never throw). A fault fires at the k-th call (ThrowAtCall) or at the n-th call matching a name
// (ThrowAt, NullAt, StoreThenThrowAt), counting the matching calls made after the rule was
// added. A name matches a call's full text without its result
// ("P1.CreateData(3,4)"), its object and operation ("P1.CreateData") or its operation alone
// ("CreateData"). The default exception is InjectedFault; a thrower may throw anything instead.
// NullAt on a call that returns no object is reported as a problem and throws instead;
// StoreThenThrowAt makes a clone operation store its new block in `copy` before throwing, as a
// careless caller's might. NullPointerAt makes a block return a null pixel pointer; ActAt runs a
// function of the test at a call and lets the call go on (a hostile caller). NullAtCall(k) sweeps
// like ThrowAtCall(k), lapsing at calls that return no object.
//
// Checks. Problems() lists every violation seen: an object not deleted, or deleted more than
// once; a plane deleted while a block it made (CreateReadData, CreateData) is alive; a read-only
// block written through; a clone operation given a non-null pointer. A cloned block has no
// making plane (a copied cursor may hold it with a clone of the plane, or with none when
// ClonePlane returned null), so only its single deletion is checked; its order shows in the
// log. Call Problems() after every cursor is gone.
//
// The recorder and the sites must outlive every object that they hand out. Not thread-safe.

#ifndef QZXFORM_TESTS_SUPPORT_RECORDING_SITE_H_
#define QZXFORM_TESTS_SUPPORT_RECORDING_SITE_H_

#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "qzxform/plane.h"

namespace qzxf_test {

// The exception that an injected fault throws by default.
struct InjectedFault {
  std::string call;  // text of the call that threw, e.g. "P1.CreateData(3,4)"
  long number;       // its number among all counted calls, from 1
};

enum class FaultAction {
  kThrow,          // throw (InjectedFault, or the rule's thrower)
  kReturnNull,     // a creation returns null; a clone leaves `copy` null
  kStoreAndThrow,  // a clone stores its new block in `copy`, then throws; elsewhere as kThrow
  kNullPointer,    // GetDataReadPtr or GetDataPtr returns a null pixel pointer
  kAct             // runs the rule's function and lets the call go on as usual (a hostile caller)
};

class RecordingSite;

// One log, one call counter, the fault rules and the register of every object handed out, shared
// by any number of sites so that the order of calls across a source and a destination shows.
class Recorder {
 public:
  Recorder() = default;
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // The log so far, one line per call.
  const std::vector<std::string>& Log() const { return log_; }
  // Returns the log and empties it, so that a test can compare one stretch of calls at a time.
  std::vector<std::string> TakeLog();
  void ClearLog() { log_.clear(); }
  // The log as text, one call per line: handy in SCOPED_TRACE or a failure message.
  std::string LogText() const;
  // The lines of the log that concern one site: its own calls and those of the planes and
  // blocks that came from it (clones included).
  std::vector<std::string> LogOf(const std::string& siteName) const;

  // Throws at the k-th counted call overall (from 1).
  void ThrowAtCall(long k, std::function<void()> thrower = nullptr);
  // The k-th counted call returns null if it returns an object; otherwise the rule lapses
  // without firing.
  void NullAtCall(long k);
  // Any action at the k-th counted call: kStoreAndThrow throws at calls other than clones.
  void FaultAtCall(long k, FaultAction action);
  // Acts at the `occurrence`-th call (from 1) that matches `call` (see the header's Faults).
  void ThrowAt(const std::string& call, int occurrence = 1,
               std::function<void()> thrower = nullptr);
  void NullAt(const std::string& call, int occurrence = 1);
  void StoreThenThrowAt(const std::string& call, int occurrence = 1);
  // A block's GetDataReadPtr or GetDataPtr returns null, logged with "->null".
  void NullPointerAt(const std::string& call, int occurrence = 1);
  // Runs `action` at the matching call, which then goes on as usual: a caller that changes
  // the library's arguments behind its back, say.
  void ActAt(const std::string& call, int occurrence, std::function<void()> action);
  void AddFault(const std::string& call, int occurrence, FaultAction action,
                std::function<void()> thrower = nullptr);
  void ClearFaults() { rules_.clear(); }
  // Counted calls so far (destructors excluded): run once to count, then inject at 1..Calls().
  long Calls() const { return calls_; }
  // How many fault rules have fired.
  int FaultsFired() const { return fired_; }

  // Every violation seen so far, and every object not yet deleted, one line each.
  std::vector<std::string> Problems() const;
  // Names of the objects alive now, in the order they were handed out.
  std::vector<std::string> LiveObjects() const;

  // --- For the fixture's own objects (recording_site.cpp) -----------------------------------
  struct Decision {
    bool returnNull = false;
    bool storeAndThrow = false;
    bool nullPointer = false;
  };
  // Counts a call, fires a matching fault (logging "<call>->throw" before throwing); otherwise
  // says whether the call should return null or store and then throw.
  Decision Enter(const std::string& call);
  // Throws for a store-and-throw rule after the clone was stored.
  void ThrowStored(const std::string& call);
  void Write(const std::string& line) { log_.push_back(line); }
  // Registers a new object, stores its id and returns its name. `maker` is the id of the plane
  // object that made a block (0 for clones and planes); site and planeNum say which plane.
  std::string Register(bool isPlane, int maker, const RecordingSite* site, int planeNum, int* id);
  // Records a deletion; reports ordering violations.
  void Unregister(int id);
  void Problem(const std::string& text) { problems_.push_back(text); }

 private:
  struct Rule {
    long atCall = 0;  // > 0: fires at this call number; else by name
    std::string call;
    int occurrence = 1;
    int seen = 0;
    FaultAction action = FaultAction::kThrow;
    std::function<void()> thrower;
    bool done = false;
  };
  struct Object {
    std::string name;
    bool isPlane = false;
    int maker = 0;
    const RecordingSite* site = nullptr;
    int planeNum = 0;
    int deletes = 0;
  };
  [[noreturn]] void Throw(const std::string& call, const std::function<void()>& thrower);

  std::vector<std::string> log_;
  std::vector<Rule> rules_;
  std::vector<Object> objects_;  // object with id n at index n - 1
  std::vector<std::string> problems_;
  std::function<void()> pendingThrower_;
  long calls_ = 0;
  int fired_ = 0;
};

// One plane of a RecordingSite.
struct PlaneLayout {
  PlaneLayout(QZXFROWFMT fmt, int w, int h, int bw = 0, int bh = 0)
      : format(fmt), width(w), height(h), blockWidth(bw), blockHeight(bh) {}

  QZXFROWFMT format;              // reported by GetRowFormat; pixelBytes also sizes the buffers
  int width;                      // pixels per row, >= 0
  int height;                     // rows, >= 0
  int blockWidth;                 // tiling cell width; 0: the plane's width
  int blockHeight;                // tiling cell height; 0: the plane's height
  unsigned char outsideFill = 0;  // what block pixels outside the plane read as
};

// A site of the caller: planes backed by real pixels, handing out recorded planes and blocks.
class RecordingSite : public QZXFPLANESITE {
 public:
  // An extent for a block request (planeNum, x, y); replaces the tiling.
  using ExtentFn = std::function<tagRECT(int planeNum, int x, int y)>;

  RecordingSite(Recorder& rec, std::string name, std::vector<PlaneLayout> planes);
  RecordingSite(const RecordingSite&) = delete;
  RecordingSite& operator=(const RecordingSite&) = delete;

  // The number of plane layouts, unless SetReportedPlaneCount changed it.
  int GetPlaneCount() override;
  // A new recorded plane; null for a number outside 0 .. planes - 1.
  QZXFPLANE* CreatePlane(int planeNum) override;

  void SetExtentFunction(ExtentFn fn) { extentFn_ = std::move(fn); }
  void SetReportedPlaneCount(int count) { reportedCount_ = count; }

  // The plane's pixels, width * height * pixelBytes bytes, row after row.
  std::vector<unsigned char>& Pixels(int planeNum) { return pixels_.at(planeNum); }
  const std::vector<unsigned char>& Pixels(int planeNum) const { return pixels_.at(planeNum); }
  // The first byte of pixel (x, y), which must lie in the plane.
  unsigned char* PixelAt(int planeNum, int x, int y);
  // Fills every plane with bytes from a small generator seeded by `seed`.
  void FillPattern(unsigned seed);

  const PlaneLayout& Layout(int planeNum) const { return layouts_.at(planeNum); }
  const std::string& Name() const { return name_; }
  Recorder& Rec() const { return rec_; }

  // The extent the site gives a request: the custom function's, else the tiling's.
  tagRECT ExtentFor(int planeNum, int x, int y) const;

 private:
  Recorder& rec_;
  std::string name_;
  std::vector<PlaneLayout> layouts_;
  std::vector<std::vector<unsigned char>> pixels_;
  ExtentFn extentFn_;
  int reportedCount_ = -1;
};

// True when blocks carry guard bytes around their pixels (builds without AddressSanitizer, where
// the guards catch stray writes); under AddressSanitizer the buffers are exact instead.
bool BlocksHaveGuardBytes();

// A log written out in a test: Lines({"src.GetPlaneCount", "~P1"}).
inline std::vector<std::string> Lines(std::initializer_list<const char*> lines) {
  return std::vector<std::string>(lines.begin(), lines.end());
}

}  // namespace qzxf_test

#if __has_include(<gtest/gtest.h>)
#include <gtest/gtest.h>

namespace qzxf_test {

// EXPECT_TRUE(NoProblems(rec)): fails with the list of problems, if any.
inline ::testing::AssertionResult NoProblems(const Recorder& rec) {
  const std::vector<std::string> problems = rec.Problems();
  if (problems.empty()) {
    return ::testing::AssertionSuccess();
  }
  ::testing::AssertionResult result = ::testing::AssertionFailure();
  result << problems.size() << " problem(s) with the caller's objects:";
  for (const std::string& p : problems) {
    result << "\n  " << p;
  }
  return result;
}

}  // namespace qzxf_test
#endif

#endif  // QZXFORM_TESTS_SUPPORT_RECORDING_SITE_H_
