// fuzz/stretch_fuzz.cpp
//
// libFuzzer target for the stretch engine, QZXFSTR, called through the shared library with the
// recording fixture of tests/support as the caller's sites. The input is decoded into a source
// site and up to three stretches: plane counts, row formats (valid, invalid, mismatched,
// negative pixelBytes), plane sizes, source and destination block tilings, a transform built
// from random rectangles and then composed, shifted or inverted, destination rectangles
// (empty, inverted, partly outside the plane), copies and assignments of the engine, and sites
// that break the contract: blocks that do not contain the asked position, null planes and
// blocks, a callback that throws at a chosen call, reported plane counts that differ.
//
// Every block is its own exactly-sized heap buffer (AddressSanitizer reports any access past
// it). Each stretch must either succeed with every destination pixel of the rectangle equal to
// the plain per-pixel rule of tests/reference/coordinate_rule.h, or end with an error that the
// configured fault allows; pixels written before an error must be the rule's, nothing outside the
// rectangle may change (the rest of each destination plane is the guard region), the source
// must stay untouched, and every plane and block handed out must have been deleted exactly once,
// blocks before their plane. An injected exception must come out unchanged, and the engine must
// then give the full result on a later stretch without faults.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "qzxform/factor.h"
#include "qzxform/plane.h"
#include "qzxform/stretch.h"
#include "qzxform/transform.h"
#include "reference/coordinate_rule.h"
#include "support/recording_site.h"

namespace {

using qzxf_test::InjectedFault;
using qzxf_test::PlaneLayout;
using qzxf_test::Recorder;
using qzxf_test::RecordingSite;

using i32 = std::int32_t;
using u32 = std::uint32_t;
using i64 = std::int64_t;

std::string g_story;  // what this input set up, printed on failure

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "stretch_fuzz: %s\n  setup:\n%s", what.c_str(), g_story.c_str());
  std::abort();
}

void Note(const std::string& line) {
  g_story += "    " + line + "\n";
}

std::string RectText(const tagRECT& r) {
  return "{" + std::to_string(r.left) + "," + std::to_string(r.top) + "," +
         std::to_string(r.right) + "," + std::to_string(r.bottom) + "}";
}

// Reads the fuzzer's bytes from the front; past the end every read yields zeros.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
  std::uint8_t Byte() { return p_ < end_ ? *p_++ : 0; }
  u32 U32() {
    u32 v = 0;
    for (int i = 0; i < 4; ++i) {
      v = (v << 8) | Byte();
    }
    return v;
  }
  // 0 .. n - 1.
  int Below(int n) { return Byte() % n; }
  // A small signed value in [lo, hi].
  int Range(int lo, int hi) { return lo + static_cast<int>(Byte() % (hi - lo + 1)); }
  // A coordinate for a transform's rectangles: mostly small, sometimes anywhere.
  i32 Coord() {
    const std::uint8_t k = Byte();
    if (k < 0xE0) {
      return Range(-16, 80);
    }
    if (k < 0xF0) {
      return Range(-2000, 2000) * 37;
    }
    return static_cast<i32>(U32());
  }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

// --- Row formats ----------------------------------------------------------------------------

struct FormatChoice {
  int samples, sampleBytes, pixelBytes;
  bool stretchable;  // valid and with pixelBytes >= 0
};
const FormatChoice kFormats[] = {
    {1, 1, 1, true},  {3, 1, 3, true},    {4, 1, 4, true},   {1, 2, 2, true},
    {3, 2, 6, true},  {1, 4, 4, true},    {5, 1, 5, true},   {2, 4, 8, true},
    {3, 1, 4, true},  {0, 1, 0, true},    {7, 1, 7, true},   {1, 3, 3, false},
    {3, 1, 2, false}, {-1, 1, -1, false}, {1, 4, -4, false}, {-3, 2, -2, false},
};
constexpr int kValidFormats = 11;  // the first ones are stretchable

QZXFROWFMT Format(const FormatChoice& c) {
  return QZXFROWFMT(c.samples, c.sampleBytes, c.pixelBytes);
}

// --- Block layouts --------------------------------------------------------------------------

// How a site cuts its planes into blocks: a tiling, perturbed for some requests. Kinds 1 to 4
// break the contract (the block may not contain the position asked for); kind 5 only grows the
// block around the position, which is allowed.
struct Layout {
  int kind = 0;
  int dx = 0, dy = 0;             // shift (kind 1) or growth (kind 5)
  int period = 1;                 // which requests are perturbed: (x + 3 y) % period == 0
  tagRECT fixed{0, 0, 1, 1};      // kind 2
  bool handedOutForeign = false;  // a block not containing its position was handed out
};

i32 Clamp32(i64 v) {
  return static_cast<i32>(v < INT32_MIN ? INT32_MIN : (v > INT32_MAX ? INT32_MAX : v));
}

tagRECT Tile(const PlaneLayout& s, int x, int y) {
  const i64 bw = s.blockWidth > 0 ? s.blockWidth : (s.width > 0 ? s.width : 1);
  const i64 bh = s.blockHeight > 0 ? s.blockHeight : (s.height > 0 ? s.height : 1);
  i64 left = qzxf_ref::FloorDiv(x, bw) * bw, top = qzxf_ref::FloorDiv(y, bh) * bh;
  i64 right = left + bw, bottom = top + bh;
  if (x >= 0 && x < s.width && y >= 0 && y < s.height) {
    left = left < 0 ? 0 : left;
    top = top < 0 ? 0 : top;
    right = right > s.width ? s.width : right;
    bottom = bottom > s.height ? s.height : bottom;
  }
  return tagRECT{Clamp32(left), Clamp32(top), Clamp32(right), Clamp32(bottom)};
}

void Install(RecordingSite& site, Layout& layout) {
  site.SetExtentFunction([&site, &layout](int planeNum, int x, int y) {
    const PlaneLayout& s = site.Layout(planeNum);
    tagRECT r = Tile(s, x, y);
    const bool hit = ((static_cast<i64>(x) + 3 * static_cast<i64>(y)) % layout.period) == 0;
    if (hit) {
      switch (layout.kind) {
        case 1:
          r = tagRECT{Clamp32(i64{r.left} + layout.dx), Clamp32(i64{r.top} + layout.dy),
                      Clamp32(i64{r.right} + layout.dx), Clamp32(i64{r.bottom} + layout.dy)};
          break;
        case 2:
          r = layout.fixed;
          break;
        case 3:  // ends just before the position
          r = tagRECT{Clamp32(i64{x} - 1 - layout.dx), r.top, x, r.bottom};
          break;
        case 4:  // empty
          r = tagRECT{x, y, x, y};
          break;
        case 5:  // grown around the position
          r = tagRECT{Clamp32(i64{x} - layout.dx), Clamp32(i64{y} - layout.dy),
                      Clamp32(i64{x} + 1 + layout.dy), Clamp32(i64{y} + 1 + layout.dx)};
          break;
        default:
          break;
      }
    }
    if (!(r.left <= x && x < r.right && r.top <= y && y < r.bottom)) {
      layout.handedOutForeign = true;
    }
    return r;
  });
}

Layout MakeLayout(Input& in) {
  Layout l;
  const std::uint8_t k = in.Byte();
  l.kind = k < 0xA0 ? 0 : (k < 0xC0 ? 5 : 1 + (k & 3));
  l.dx = in.Range(-6, 6);
  l.dy = in.Range(-3, 3);
  if (l.kind == 5) {
    l.dx = in.Range(0, 12);
    l.dy = in.Range(0, 5);
  }
  l.period = in.Range(1, 9);
  l.fixed = tagRECT{in.Range(-2, 8), in.Range(-2, 4), in.Range(-2, 12), in.Range(-2, 6)};
  return l;
}

// --- The plain rule -------------------------------------------------------------------------

struct Axis {
  i32 a, b;
  i32 d;
};

// The reference entry of v, reduced to 32 bits as the tables are.
i32 SourceOf(const Axis& f, i64 v) {
  return qzxf_ref::Wrap32(qzxf_ref::CentreEntry(f.a, f.b, f.d, v));
}

// The bytes that a source plane shows at (x, y): its pixel, or the fill outside the plane.
void SourcePixel(RecordingSite& src, int plane, i32 x, i32 y, unsigned char* out) {
  const PlaneLayout& s = src.Layout(plane);
  const int pb = s.format.pixelBytes;
  if (x >= 0 && x < s.width && y >= 0 && y < s.height) {
    std::memcpy(out, src.PixelAt(plane, x, y), pb);
  } else {
    std::memset(out, s.outsideFill, pb);
  }
}

// --- One input ------------------------------------------------------------------------------

struct SiteSetup {
  std::vector<PlaneLayout> layouts;
  int reportedCount = -1;
};

PlaneLayout MakeLayout(Input& in, int fmtIndex) {
  PlaneLayout s(Format(kFormats[fmtIndex]), in.Range(0, 40), in.Range(0, 20));
  s.blockWidth = in.Below(4) == 0 ? 0 : in.Range(1, 12);
  s.blockHeight = in.Below(4) == 0 ? 0 : in.Range(1, 6);
  s.outsideFill = static_cast<unsigned char>(in.Byte());
  return s;
}

// A transform from destination to source: built from rectangles, then perhaps composed,
// shifted or inverted. Steps that throw are skipped.
QZXFORM MakeTransform(Input& in) {
  QZXFORM t;
  const int steps = in.Range(1, 4);
  for (int i = 0; i < steps; ++i) {
    const int op = i == 0 ? 0 : in.Below(6);
    try {
      if (op == 0 || op == 1) {
        const tagRECT d{in.Coord(), in.Coord(), in.Coord(), in.Coord()};
        const tagRECT s{in.Coord(), in.Coord(), in.Coord(), in.Coord()};
        const QZXFORM u(d, s);
        Note(std::string(op == 0 ? "transform " : "then times ") + RectText(d) + " -> " +
             RectText(s));
        if (op == 0) {
          t = u;
        } else if (in.Byte() & 1) {
          t *= u;
        } else {
          t = u * t;
        }
      } else if (op == 2 || op == 3) {
        const i32 dx = in.Below(8) == 0 ? in.Coord() : in.Range(-20, 20);
        const i32 dy = in.Below(8) == 0 ? in.Coord() : in.Range(-20, 20);
        Note("then shift(" + std::to_string(dx) + ", " + std::to_string(dy) + ")");
        t.shift(dx, dy);
      } else if (op == 4) {
        Note("then inverted");
        t = 1 / t;
      } else {
        // A constant axis (anum 0): the square of a map of 2^31 - 1 columns onto one is too
        // small for its approximation, which becomes (0, 0, 1); composed with a shift it reads
        // source column (or row) k for every destination column.
        const int axes = in.Range(1, 3);
        const i32 k = in.Range(-4, 44);
        const tagRECT wide{0, 0, (axes & 1) ? INT32_MAX : 1, (axes & 2) ? INT32_MAX : 1};
        const tagRECT one{0, 0, 1, 1};
        const QZXFORM flat = QZXFORM(wide, one) * QZXFORM(wide, one);
        const QZXFORM move(one, tagRECT{k, k, k + 1, k + 1});
        Note("then flattened on axes " + std::to_string(axes) + " to " + std::to_string(k));
        t = move * flat * t;
      }
    } catch (const xfexcept&) {
      Note("  (that step threw an xfexcept; skipped)");
    } catch (const xfol_overflow&) {
      Note("  (that step threw an overflow error; skipped)");
    }
  }
  return t;
}

enum class Outcome { kDone, kInjected, kBadParams, kDiffFmt, kBadFormat, kExcept, kOther };

const char* OutcomeName(Outcome o) {
  switch (o) {
    case Outcome::kDone:
      return "success";
    case Outcome::kInjected:
      return "the injected exception";
    case Outcome::kBadParams:
      return "xfbadparams";
    case Outcome::kDiffFmt:
      return "xfsrcdstdiffmt";
    case Outcome::kBadFormat:
      return "xfbadformat";
    case Outcome::kExcept:
      return "xfexcept";
    case Outcome::kOther:
      break;
  }
  return "another exception";
}

class AbortNeverCalled : public QZ_ABORT {
 public:
  int ShouldAbort() override { Fail("the stretch called its abort handler"); }
};

struct Engine {
  std::unique_ptr<QZXFSTR> e;
  Axis x{1, 0, 1}, y{1, 0, 1};
};

// Reads a transform's factors for the rule; false when a den does not fit (the engine's
// constructor must then refuse the transform).
bool AxesOf(const QZXFORM& t, Axis* x, Axis* y) {
  try {
    const XFFACT& fx = t.GetXFactor();
    const XFFACT& fy = t.GetYFactor();
    *x = Axis{fx.anum(), fx.bnum(), static_cast<i32>(fx.den())};
    *y = Axis{fy.anum(), fy.bnum(), static_cast<i32>(fy.den())};
    if (x->d == 0 || y->d == 0) {
      Fail("a transform's factor has den 0");
    }
    return true;
  } catch (const xfol_castoverflow&) {
    return false;
  }
}

// The deletions that end a stretch, when its cursors are destroyed, must come in the documented
// order: the source block, the source plane, then the destination's blocks (the writable one,
// made last, before the first one) and its plane. Checked on the log's closing run of deletions.
void CheckClosingDeletions(const std::vector<std::string>& log) {
  std::map<std::string, std::string> siteOf;
  std::map<std::string, std::size_t> madeAt;
  for (std::size_t i = 0; i < log.size(); ++i) {
    const std::string& line = log[i];
    const std::size_t arrow = line.find("->");
    if (line[0] == '~' || arrow == std::string::npos || line.compare(arrow, 6, "->null") == 0 ||
        line.compare(arrow, 7, "->throw") == 0) {
      continue;
    }
    const std::string made = line.substr(arrow + 2);
    const std::string maker = line.substr(0, line.find('.'));
    siteOf[made] = siteOf.count(maker) ? siteOf[maker] : maker;
    madeAt[made] = i;
  }
  std::size_t first = log.size();
  while (first > 0 && log[first - 1][0] == '~') {
    --first;
  }
  // Rank: source block 0, source plane 1, destination block 2, destination plane 3; among
  // destination blocks the one made later goes first.
  auto key = [&](const std::string& line) {
    const std::string name = line.substr(1);
    const bool src = siteOf[name] == "src";
    const int rank = (src ? 0 : 2) + (name[0] == 'P' ? 1 : 0);
    return std::make_pair(rank, rank == 2 ? log.size() - madeAt[name] : madeAt[name]);
  };
  for (std::size_t i = first; i + 1 < log.size(); ++i) {
    if (!(key(log[i]) < key(log[i + 1]))) {
      std::string tail;
      for (std::size_t j = first; j < log.size(); ++j) {
        tail += " " + log[j];
      }
      Fail("the closing deletions are out of order:" + tail);
    }
  }
}

class Run {
 public:
  explicit Run(Input& in) : in_(in) {}

  void Go() {
    // The source site.
    const int planes = in_.Range(0, 3);
    std::vector<int> fmts;
    for (int p = 0; p < planes; ++p) {
      fmts.push_back(in_.Below(8) == 0 ? in_.Below(sizeof kFormats / sizeof kFormats[0])
                                       : in_.Below(kValidFormats));
    }
    std::vector<PlaneLayout> srcLayouts;
    for (int p = 0; p < planes; ++p) {
      srcLayouts.push_back(MakeLayout(in_, fmts[p]));
    }
    srcPlanes_ = planes;
    RecordingSite src(rec_, "src", srcLayouts);
    src.FillPattern(in_.Byte());
    srcLayout_ = MakeLayout(in_);
    Install(src, srcLayout_);
    const std::vector<std::vector<unsigned char>> srcPixels = SnapshotOf(src, planes);
    Note("source: " + std::to_string(planes) + " planes" + Describe(srcLayouts) + ", block kind " +
         std::to_string(srcLayout_.kind));

    // Two engines, from two transforms.
    Engine engines[2];
    for (Engine& eng : engines) {
      const QZXFORM t = MakeTransform(in_);
      const int options = static_cast<int>(in_.U32());
      const bool fits = AxesOf(t, &eng.x, &eng.y);
      try {
        eng.e.reset(new QZXFSTR(t, src, options));
        if (!fits) {
          Fail("the engine accepted a transform whose den exceeds 2^31 - 1");
        }
      } catch (const xfol_castoverflow&) {
        if (fits) {
          Fail("the engine refused a transform whose dens fit");
        }
        Note("engine refused the transform (den above 2^31 - 1)");
        return;
      }
      Note("engine axes x (" + std::to_string(eng.x.a) + ", " + std::to_string(eng.x.b) + ", " +
           std::to_string(eng.x.d) + ") y (" + std::to_string(eng.y.a) + ", " +
           std::to_string(eng.y.b) + ", " + std::to_string(eng.y.d) + ")");
    }

    const int stretches = in_.Range(1, 3);
    for (int s = 0; s < stretches; ++s) {
      // Engine copies and assignments between stretches.
      const int which = in_.Below(2);
      const int op = in_.Below(6);
      if (op == 0) {
        Note("engine " + std::to_string(which) + " = copy of engine " + std::to_string(1 - which));
        engines[which].e.reset(new QZXFSTR(*engines[1 - which].e));
        engines[which].x = engines[1 - which].x;
        engines[which].y = engines[1 - which].y;
      } else if (op == 1) {
        Note("engine " + std::to_string(which) + " assigned from engine " +
             std::to_string(1 - which));
        *engines[which].e = *engines[1 - which].e;
        engines[which].x = engines[1 - which].x;
        engines[which].y = engines[1 - which].y;
      }
      OneStretch(engines[which], src, srcLayouts, fmts);
      for (int p = 0; p < planes; ++p) {
        if (src.Pixels(p) != srcPixels[p]) {
          Fail("the stretch changed the source plane " + std::to_string(p));
        }
      }
    }
  }

 private:
  static std::string Describe(const std::vector<PlaneLayout>& layouts) {
    std::string out;
    for (const PlaneLayout& s : layouts) {
      out += " [" + std::to_string(s.format.samples) + "," + std::to_string(s.format.sampleBytes) +
             "," + std::to_string(s.format.pixelBytes) + " " + std::to_string(s.width) + "x" +
             std::to_string(s.height) + " tiles " + std::to_string(s.blockWidth) + "x" +
             std::to_string(s.blockHeight) + "]";
    }
    return out;
  }

  static std::vector<std::vector<unsigned char>> SnapshotOf(RecordingSite& site, int planes) {
    std::vector<std::vector<unsigned char>> out;
    for (int p = 0; p < planes; ++p) {
      out.push_back(site.Pixels(p));
    }
    return out;
  }

  void OneStretch(Engine& eng, RecordingSite& src, const std::vector<PlaneLayout>& srcLayouts,
                  const std::vector<int>& fmts) {
    const int planes = static_cast<int>(srcLayouts.size());
    // The destination: the same formats unless a mismatch is wanted.
    std::vector<PlaneLayout> dstLayouts;
    for (int p = 0; p < planes; ++p) {
      int f = fmts[p];
      if (in_.Below(16) == 0) {
        f = in_.Below(sizeof kFormats / sizeof kFormats[0]);
      }
      dstLayouts.push_back(MakeLayout(in_, f));
    }
    // Now and then a destination with one plane more or fewer.
    const int countKind = in_.Below(24);
    if (countKind == 0 && !dstLayouts.empty()) {
      dstLayouts.pop_back();
    } else if (countKind == 1) {
      dstLayouts.push_back(MakeLayout(in_, in_.Below(kValidFormats)));
    }
    Recorder& rec = rec_;
    rec.ClearLog();
    rec.ClearFaults();
    RecordingSite dst(rec, "dst", dstLayouts);
    dst.FillPattern(in_.Byte() + 256u);
    Layout dstLayout = MakeLayout(in_);
    Install(dst, dstLayout);
    // Reported counts that differ from the planes that exist.
    int srcReported = planes, dstReported = static_cast<int>(dstLayouts.size());
    const int lie = in_.Below(32);
    if (lie == 0) {
      srcReported = planes + 1;
      src.SetReportedPlaneCount(srcReported);
      dstReported = srcReported;
      dst.SetReportedPlaneCount(dstReported);
    } else {
      src.SetReportedPlaneCount(-1);
    }
    const int n = dstReported;

    // The destination rectangle: mostly inside the planes, sometimes empty, inverted, outside,
    // or at the ends of the 32-bit range (where index arithmetic must not overflow).
    tagRECT rect{in_.Range(-4, 44), in_.Range(-3, 22), 0, 0};
    const std::uint8_t far = in_.Byte();
    if (far >= 0xF8) {
      rect.left = (far & 1) ? INT32_MAX - in_.Range(0, 60) : INT32_MIN + in_.Range(0, 20);
    }
    if (far >= 0xF8 && (far & 2)) {
      rect.top = (far & 4) ? INT32_MAX - in_.Range(0, 30) : INT32_MIN + in_.Range(0, 10);
    }
    rect.right = Clamp32(i64{rect.left} + in_.Range(-2, 40));
    rect.bottom = Clamp32(i64{rect.top} + in_.Range(-2, 20));

    // A fault: throw or return null at the k-th call.
    const int firedBefore = rec.FaultsFired();
    const int faultKind = in_.Below(8);  // 1: throw, 2: null, else none
    const long faultAt = rec.Calls() + in_.Range(1, 250);
    if (faultKind == 1) {
      rec.ThrowAtCall(faultAt);
    } else if (faultKind == 2) {
      rec.NullAtCall(faultAt);
    }
    const bool passAbort = in_.Byte() & 1;

    Note("stretch: destination " + std::to_string(dstLayouts.size()) + " planes" +
         Describe(dstLayouts) + ", block kind " + std::to_string(dstLayout.kind) + ", reported " +
         std::to_string(srcReported) + "/" + std::to_string(dstReported) + ", rect " +
         RectText(rect) + ", fault " + std::to_string(faultKind) + " at " +
         std::to_string(faultAt));

    const std::vector<std::vector<unsigned char>> before =
        SnapshotOf(dst, static_cast<int>(dstLayouts.size()));
    srcLayout_.handedOutForeign = false;

    Outcome outcome = Outcome::kDone;
    InjectedFault injected{"", 0};
    AbortNeverCalled abortHandler;
    try {
      eng.e->Stretch(dst, rect, passAbort ? &abortHandler : nullptr);
    } catch (const InjectedFault& f) {
      outcome = Outcome::kInjected;
      injected = f;
    } catch (const xfbadparams&) {
      outcome = Outcome::kBadParams;
    } catch (const xfsrcdstdiffmt&) {
      outcome = Outcome::kDiffFmt;
    } catch (const xfbadformat&) {
      outcome = Outcome::kBadFormat;
    } catch (const xfexcept& e) {
      outcome = typeid(e) == typeid(xfexcept) ? Outcome::kExcept : Outcome::kOther;
    } catch (...) {
      outcome = Outcome::kOther;
    }
    Note(std::string("  -> ") + OutcomeName(outcome));

    // The caller's objects: each deleted once, blocks before their plane, nothing left alive.
    const std::vector<std::string> problems = rec.Problems();
    if (!problems.empty()) {
      Fail("problem with the caller's objects: " + problems.front() + "\n  log:\n" + rec.LogText());
    }
    CheckClosingDeletions(rec.Log());

    // What this configuration allows.
    const bool countMismatch = srcReported != dstReported;
    // The first plane whose setup fails: null (a plane that does not exist), mismatched or
    // unusable formats. A rectangle with rows but no columns fails on plane 0's first row.
    bool formatTrouble = false;
    bool troubleIsMismatch = false;
    bool nullPlane = false;
    int troubleAt = -1;
    if (!countMismatch) {
      for (int p = 0; p < n && troubleAt < 0; ++p) {
        if (p >= planes || p >= static_cast<int>(dstLayouts.size())) {
          nullPlane = true;
          troubleAt = p;
        } else if (srcLayouts[p].format != dstLayouts[p].format || !kFormats[fmts[p]].stretchable) {
          formatTrouble = true;
          troubleIsMismatch = srcLayouts[p].format != dstLayouts[p].format;
          troubleAt = p;
        }
      }
    }
    const bool rows = rect.bottom > rect.top;
    const bool noColumns =
        rows && rect.right <= rect.left && n > 0 && !countMismatch && troubleAt != 0;
    if (noColumns) {
      formatTrouble = nullPlane = false;  // never reached
    }
    const bool foreign = srcLayout_.handedOutForeign || dstLayout.handedOutForeign;
    const bool fired = rec.FaultsFired() > firedBefore;

    bool allowed = false;
    bool mustFail = countMismatch || formatTrouble || nullPlane || noColumns || foreign ||
                    (fired && faultKind != 0);
    switch (outcome) {
      case Outcome::kDone:
        allowed = !mustFail;
        break;
      case Outcome::kInjected:
        allowed = faultKind == 1 && fired && injected.number == faultAt;
        break;
      case Outcome::kBadParams:
        allowed = nullPlane || (faultKind == 2 && fired);
        break;
      case Outcome::kDiffFmt:
        allowed = countMismatch || (formatTrouble && troubleIsMismatch);
        break;
      case Outcome::kBadFormat:
        allowed = formatTrouble && !troubleIsMismatch;
        break;
      case Outcome::kExcept:
        allowed = foreign || noColumns;
        break;
      case Outcome::kOther:
        allowed = false;
        break;
    }
    if (faultKind == 1 && fired && outcome != Outcome::kInjected) {
      allowed = false;  // an exception of the caller's must come out unchanged
    }
    if (!allowed) {
      Fail(std::string("the stretch ended with ") + OutcomeName(outcome) +
           ", which this setup does not allow (fault fired: " + (fired ? "yes" : "no") +
           ", foreign block: " + (foreign ? "yes" : "no") + ")\n  log:\n" + rec.LogText());
    }

    CheckPixels(eng, src, dst, before, rect, outcome == Outcome::kDone);

    // After an injected fault alone, the same engine must give the whole result.
    if (outcome != Outcome::kDone && fired && !countMismatch && !formatTrouble && !nullPlane &&
        !noColumns && !foreign) {
      rec.ClearFaults();
      srcLayout_.handedOutForeign = false;
      dstLayout.handedOutForeign = false;
      Outcome again = Outcome::kDone;
      try {
        eng.e->Stretch(dst, rect, nullptr);
      } catch (const xfexcept& e) {
        again = typeid(e) == typeid(xfexcept) ? Outcome::kExcept : Outcome::kOther;
      } catch (...) {
        again = Outcome::kOther;
      }
      const std::vector<std::string> later = rec.Problems();
      if (!later.empty()) {
        Fail("problem with the caller's objects after the repeated stretch: " + later.front());
      }
      // The first attempt may have stopped before it met a block that breaks the contract.
      const bool foreignNow = srcLayout_.handedOutForeign || dstLayout.handedOutForeign;
      if (foreignNow ? again == Outcome::kOther : again != Outcome::kDone) {
        Fail(std::string("the stretch after a fault ended with ") + OutcomeName(again) +
             "\n  log:\n" + rec.LogText());
      }
      if (foreignNow) {
        return;
      }
      CheckPixels(eng, src, dst, before, rect, true);
    }
    src.SetReportedPlaneCount(-1);
  }

  // Inside rect every destination pixel is the rule's (or, after an error, still the old one);
  // outside it nothing changed.
  void CheckPixels(const Engine& eng, RecordingSite& src, RecordingSite& dst,
                   const std::vector<std::vector<unsigned char>>& before, const tagRECT& rect,
                   bool complete) {
    const int planes = static_cast<int>(before.size());
    const int srcPlanes = srcPlanes_;
    unsigned char want[16];
    for (int p = 0; p < planes; ++p) {
      const PlaneLayout& ds = dst.Layout(p);
      const int pb = ds.format.pixelBytes > 0 ? ds.format.pixelBytes : 0;
      // Only a plane whose source has the same pixel size can have received pixels.
      const bool comparable = p < srcPlanes && src.Layout(p).format.pixelBytes == pb;
      for (int y = 0; y < ds.height && pb > 0; ++y) {
        for (int x = 0; x < ds.width; ++x) {
          const std::size_t at =
              (static_cast<std::size_t>(y) * ds.width + static_cast<std::size_t>(x)) * pb;
          const unsigned char* now = dst.Pixels(p).data() + at;
          const unsigned char* old = before[p].data() + at;
          const bool inRect = x >= rect.left && x < rect.right && y >= rect.top && y < rect.bottom;
          const bool unchanged = std::memcmp(now, old, pb) == 0;
          auto where = [&] {
            return "pixel (" + std::to_string(x) + ", " + std::to_string(y) + ") of plane " +
                   std::to_string(p);
          };
          if (!inRect || !comparable) {
            if (!unchanged) {
              Fail(where() + (inRect ? " was written from a plane of another format"
                                     : " outside the rectangle was written"));
            }
            if (complete && inRect) {
              Fail(where() + " was not written by a complete stretch");
            }
            continue;
          }
          if (unchanged && !complete) {
            continue;
          }
          const i32 sx = SourceOf(eng.x, x);
          const i32 sy = SourceOf(eng.y, y);
          SourcePixel(src, p, sx, sy, want);
          if (std::memcmp(now, want, pb) != 0) {
            Fail(where() + " is not source pixel (" + std::to_string(sx) + ", " +
                 std::to_string(sy) + ")" + (complete ? "" : " nor its old value"));
          }
        }
      }
    }
  }

  Input& in_;
  Recorder rec_;
  int srcPlanes_ = 0;
  Layout srcLayout_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  g_story.clear();
  Input in(data, size);
  Run run(in);
  run.Go();
  return 0;
}
