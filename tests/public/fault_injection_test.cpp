// Fault injection into a whole stretch: a stretch of three planes between tiled sites is run once
// to count the calls it makes to the caller's objects, then once for every k from the first call
// to the last with the k-th call throwing. Each time the caller's exception must come out
// unchanged, the objects the cursors held must be deleted exactly once and in the documented
// order (source block, source plane, writable block, first block, destination plane), the
// destination must hold exactly the pixels of the runs copied before the fault (the plain rule's
// pixels, nothing else), and the same engine must then produce the whole result.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "qzxform/stretch.h"
#include "reference/coordinate_rule.h"
#include "support/recording_site.h"
#include "support/rect.h"

namespace {

using qzxf_test::InjectedFault;
using qzxf_test::NoProblems;
using qzxf_test::PlaneLayout;
using qzxf_test::R;
using qzxf_test::Recorder;
using qzxf_test::RecordingSite;

// No source byte takes this value, so a destination pixel that holds it was never written.
constexpr unsigned char kUnwritten = 0xFF;

// The source cell that contains the image of the centre of destination cell v.
int SourceOf(const XFFACT& f, int v) {
  return static_cast<int>(qzxf_ref::CentreEntry(f, v));
}

struct Case {
  const char* name;
  tagRECT srcRect;           // the transform maps the destination rectangle onto this
  int srcBlockW, srcBlockH;  // 0: the whole plane is one block
  int dstBlockW, dstBlockH;
  // The blocks of the planes after the first, where they differ (-1: as the first plane's).
  int otherSrcBlockW = -1, otherSrcBlockH = -1;
  int otherDstBlockW = -1, otherDstBlockH = -1;
};

// The block width or height of plane p: the first plane's, or `other` where given.
int BlockSide(int p, int first, int other) {
  return p > 0 && other >= 0 ? other : first;
}

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class FaultInjection : public ::testing::TestWithParam<Case> {
 protected:
  static const QZXFROWFMT& Format(int p) {
    static const QZXFROWFMT kFormats[] = {QZXFROWFMT(3, 1, 3), QZXFROWFMT(1, 1, 1),
                                          QZXFROWFMT(1, 2, 2)};
    return kFormats[p];
  }
  static constexpr int kPlanes = 3;
  static constexpr int kDstW = 12, kDstH = 8;
  const tagRECT rect_ = R(1, 1, 11, 6);  // 10 x 5 pixels of each destination plane

  std::vector<PlaneLayout> SourceLayouts() const {
    std::vector<PlaneLayout> layouts;
    for (int p = 0; p < kPlanes; ++p) {
      const Case& c = GetParam();
      layouts.emplace_back(Format(p), 14, 9, BlockSide(p, c.srcBlockW, c.otherSrcBlockW),
                           BlockSide(p, c.srcBlockH, c.otherSrcBlockH));
    }
    return layouts;
  }
  std::vector<PlaneLayout> DestinationLayouts() const {
    std::vector<PlaneLayout> layouts;
    for (int p = 0; p < kPlanes; ++p) {
      const Case& c = GetParam();
      layouts.emplace_back(Format(p), kDstW, kDstH, BlockSide(p, c.dstBlockW, c.otherDstBlockW),
                           BlockSide(p, c.dstBlockH, c.otherDstBlockH));
    }
    return layouts;
  }

  static void FillSource(RecordingSite& src) {
    for (int p = 0; p < kPlanes; ++p) {
      std::vector<unsigned char>& px = src.Pixels(p);
      for (std::size_t i = 0; i < px.size(); ++i) {
        px[i] = static_cast<unsigned char>((i * 37 + p * 11) % 250);  // never kUnwritten
      }
    }
  }
  static void ClearDestination(RecordingSite& dst) {
    for (int p = 0; p < kPlanes; ++p) {
      std::vector<unsigned char>& px = dst.Pixels(p);
      px.assign(px.size(), kUnwritten);
    }
  }

  // The destination after the first `written` pixels of the fill order have been stretched.
  std::vector<std::vector<unsigned char>> ExpectedAfter(RecordingSite& src, const QZXFORM& t,
                                                        long written) const {
    std::vector<std::vector<unsigned char>> out;
    long left = written;
    for (int p = 0; p < kPlanes; ++p) {
      const int bpp = Format(p).pixelBytes;
      std::vector<unsigned char> plane(static_cast<std::size_t>(kDstW * kDstH * bpp), kUnwritten);
      for (int y = rect_.top; y < rect_.bottom; ++y) {
        for (int x = rect_.left; x < rect_.right; ++x) {
          if (left <= 0) {
            continue;
          }
          --left;
          const unsigned char* s =
              src.PixelAt(p, SourceOf(t.GetXFactor(), x), SourceOf(t.GetYFactor(), y));
          std::copy(s, s + bpp, plane.begin() + (y * kDstW + x) * bpp);
        }
      }
      out.push_back(plane);
    }
    return out;
  }

  static std::vector<std::vector<unsigned char>> Snapshot(RecordingSite& site) {
    std::vector<std::vector<unsigned char>> out;
    for (int p = 0; p < kPlanes; ++p) {
      out.push_back(site.Pixels(p));
    }
    return out;
  }
};

// A run of the clean stretch: its pixel count, and the counted call after which it is copied
// (its source block's GetDataReadPtr).
struct RunInfo {
  long copiedAfterCall;
  long pixels;
};

// The counted calls of a log (every line but the deletions), without their results.
std::vector<std::string> CountedCalls(const std::vector<std::string>& log) {
  std::vector<std::string> out;
  for (const std::string& line : log) {
    if (line[0] != '~') {
      out.push_back(line.substr(0, line.find("->")));
    }
  }
  return out;
}

// Reads the runs from the clean log: each destination position is a "CreateData(x,y)" pair, and
// a run ends where the next one of its row starts, or at the rectangle's right edge.
std::vector<RunInfo> RunsOf(const std::vector<std::string>& calls, const tagRECT& rect) {
  struct Start {
    int x, y;
    long readPtrCall;
  };
  std::vector<Start> starts;
  std::string lastPos;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const std::string& c = calls[i];
    const std::size_t at = c.find(".CreateData(");
    if (at != std::string::npos && c != lastPos) {
      lastPos = c;
      int x = 0, y = 0;
      std::sscanf(c.c_str() + at, ".CreateData(%d,%d)", &x, &y);
      starts.push_back(Start{x, y, 0});
    } else if (c.find(".GetDataReadPtr") != std::string::npos) {
      starts.back().readPtrCall = static_cast<long>(i) + 1;
    }
  }
  std::vector<RunInfo> runs;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const bool nextOnRow =
        i + 1 < starts.size() && starts[i + 1].y == starts[i].y && starts[i + 1].x > starts[i].x;
    const int end = nextOnRow ? starts[i + 1].x : rect.right;
    runs.push_back(RunInfo{starts[i].readPtrCall, end - starts[i].x});
  }
  return runs;
}

// The deletions that must follow a fault: what the read cursor held (block, then plane), then
// what the write cursor held (the newer block first: the writable one, then the first one), then
// the destination plane. Found by replaying the log up to the failing call.
std::vector<std::string> DeletionsAfter(const std::vector<std::string>& log) {
  std::map<std::string, std::string> siteOf;  // object -> "src" or "dst"
  std::vector<std::string> live;              // in order of creation
  for (const std::string& line : log) {
    if (line[0] == '~') {
      const std::string name = line.substr(1);
      for (std::size_t i = 0; i < live.size(); ++i) {
        if (live[i] == name) {
          live.erase(live.begin() + static_cast<std::ptrdiff_t>(i));
          break;
        }
      }
      continue;
    }
    const std::size_t arrow = line.find("->");
    if (arrow == std::string::npos || line.compare(arrow, 6, "->null") == 0 ||
        line.compare(arrow, 7, "->throw") == 0) {
      continue;
    }
    const std::string made = line.substr(arrow + 2);
    const std::string maker = line.substr(0, line.find('.'));
    siteOf[made] = siteOf.count(maker) ? siteOf[maker] : maker;
    live.push_back(made);
  }
  std::vector<std::string> out;
  auto take = [&](const char* site, char kind, bool newestFirst) {
    std::vector<std::string> picked;
    for (const std::string& o : live) {
      if (siteOf[o] == site && o[0] == kind) {
        picked.push_back("~" + o);
      }
    }
    if (newestFirst) {
      out.insert(out.end(), picked.rbegin(), picked.rend());
    } else {
      out.insert(out.end(), picked.begin(), picked.end());
    }
  };
  take("src", 'B', true);
  take("src", 'P', false);
  take("dst", 'B', true);
  take("dst", 'P', false);
  return out;
}

TEST_P(FaultInjection, EveryCallThrowsInTurn) {
  const Case& c = GetParam();
  const QZXFORM t(rect_, c.srcRect);

  // The clean stretch: the reference result, the calls, and where each run is copied.
  Recorder cleanRec;
  RecordingSite cleanSrc(cleanRec, "src", SourceLayouts());
  FillSource(cleanSrc);
  const std::vector<std::vector<unsigned char>> srcPixels = Snapshot(cleanSrc);
  long calls = 0;
  std::vector<std::string> cleanCalls;
  std::vector<RunInfo> runs;
  long totalPixels = 0;
  {
    RecordingSite dst(cleanRec, "dst", DestinationLayouts());
    ClearDestination(dst);
    QZXFSTR engine(t, cleanSrc, 0);
    engine.Stretch(dst, rect_, nullptr);
    const std::vector<std::string> log = cleanRec.TakeLog();
    cleanCalls = CountedCalls(log);
    calls = static_cast<long>(cleanCalls.size());
    ASSERT_EQ(calls, cleanRec.Calls());
    EXPECT_TRUE(NoProblems(cleanRec));
    runs = RunsOf(cleanCalls, rect_);
    for (const RunInfo& r : runs) {
      ASSERT_GT(r.copiedAfterCall, 0);
      ASSERT_GT(r.pixels, 0);
      totalPixels += r.pixels;
    }
    const long rectPixels = (rect_.right - rect_.left) * (rect_.bottom - rect_.top);
    ASSERT_EQ(totalPixels, kPlanes * rectPixels);
    ASSERT_EQ(Snapshot(dst), ExpectedAfter(cleanSrc, t, totalPixels));
  }
  RecordProperty("calls", static_cast<int>(calls));
  // Enough runs that faults land between copies, inside rows and across planes.
  ASSERT_GT(runs.size(), 3u * kPlanes * (rect_.bottom - rect_.top) / 2);

  for (long k = 1; k <= calls; ++k) {
    SCOPED_TRACE("call " + std::to_string(k) + " of " + std::to_string(calls) + ": " +
                 cleanCalls[static_cast<std::size_t>(k - 1)]);
    // A fresh recorder, sites and engine for each k, so that object names match the clean run.
    Recorder rec;
    RecordingSite src(rec, "src", SourceLayouts());
    FillSource(src);
    RecordingSite dst(rec, "dst", DestinationLayouts());
    ClearDestination(dst);
    QZXFSTR engine(t, src, 0);
    rec.ThrowAtCall(k);

    bool caught = false;
    std::string callText;
    try {
      engine.Stretch(dst, rect_, nullptr);
    } catch (const InjectedFault& f) {
      caught = true;
      EXPECT_EQ(f.number, k);
      callText = f.call;
    } catch (...) {
      ADD_FAILURE() << "another exception came out instead of the caller's";
    }
    ASSERT_TRUE(caught) << "the stretch did not fail";

    // The calls up to the fault are the clean run's; then only deletions, in order.
    const std::vector<std::string> raw = rec.TakeLog();
    std::size_t throwLine = 0;
    while (throwLine < raw.size() && raw[throwLine].find("->throw") == std::string::npos) {
      ++throwLine;
    }
    ASSERT_LT(throwLine, raw.size());
    EXPECT_EQ(raw[throwLine], callText + "->throw");  // the exception names the failing call
    const std::vector<std::string>& log = raw;
    const std::vector<std::string> before(log.begin(),
                                          log.begin() + static_cast<std::ptrdiff_t>(throwLine + 1));
    const std::vector<std::string> prefix = CountedCalls(before);
    EXPECT_EQ(prefix, std::vector<std::string>(cleanCalls.begin(), cleanCalls.begin() + k));
    const std::vector<std::string> after(log.begin() + static_cast<std::ptrdiff_t>(throwLine + 1),
                                         log.end());
    EXPECT_EQ(after, DeletionsAfter(before));
    EXPECT_TRUE(NoProblems(rec));

    // Exactly the runs copied before the fault are written.
    long written = 0;
    for (const RunInfo& r : runs) {
      if (r.copiedAfterCall < k) {
        written += r.pixels;
      }
    }
    EXPECT_EQ(Snapshot(dst), ExpectedAfter(src, t, written)) << written << " pixels expected";
    EXPECT_EQ(Snapshot(src), srcPixels);

    // The same engine, its tables as the failed call left them, now gives the whole result.
    rec.ClearFaults();
    ClearDestination(dst);
    engine.Stretch(dst, rect_, nullptr);
    rec.ClearLog();
    EXPECT_TRUE(NoProblems(rec));
    EXPECT_EQ(Snapshot(dst), ExpectedAfter(src, t, totalPixels));
    if (HasFailure()) {
      break;  // one failing k tells the story; the rest would repeat it
    }
  }
}

// Source 14 x 9, destination rectangle 10 x 5 in a 12 x 8 plane; blocks narrower than the runs
// on the destination side, and source blocks whose edges fall between destination columns; in
// the last case the planes are cut differently, the destination's later planes whole.
const Case kCases[] = {
    {"ReduceXEnlargeY", {0, 0, 14, 3}, 4, 2, 3, 2},
    {"MirrorX", {14, 1, 0, 9}, 5, 3, 4, 0},
    {"OddScale", {0, 0, 14, 9}, 3, 4, 0, 1},
    {"Enlarge", {2, 2, 7, 5}, 2, 2, 3, 3},
    {"MirrorXReducedPlanesCutApart", {12, 0, 0, 7}, 4, 3, 3, 2, 3, 2, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(TiledSites, FaultInjection, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
