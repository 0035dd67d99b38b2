// A randomized comparison of the stretch with a plain reference: random source and destination
// sizes, transforms built from random rectangles (reductions, enlargements, odd ratios, offsets,
// mirrors on either axis), random stretch rectangles inside the transform's destination, source
// and destination blocks of random widths and heights, several planes with 1, 2, 3, 4, 5 and 8
// bytes per pixel, and several calls on one engine (or its copy). A third of the cases take an x
// axis made for the copy routines' fast paths (copies, mirrors, integer reductions, wide
// enlargements, slight scalings, over runs long enough for them). The recording fixture backs
// every block with a buffer of exactly its size, so the sanitizer build sees any access outside a
// block, and checks that every object handed out is deleted once. Each stretch must also ask
// for exactly the blocks of one step per run, at the run's positions, a run being as long as
// both the source and the destination block allow.
//
// Seeds: tests/support/seed.h (QZXF_SEED, and QZXF_CASE=n to rerun case n alone).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qzxform/stretch.h"
#include "reference/coordinate_rule.h"
#include "support/recording_site.h"
#include "support/rect.h"
#include "support/seed.h"

namespace {

using qzxf_test::NoProblems;
using qzxf_test::PlaneLayout;
using qzxf_test::R;
using qzxf_test::Recorder;
using qzxf_test::RecordingSite;

// The reference rule, straight from the two rectangles of the transform (which takes d0 to s0
// and d1 to s1).
int SourceOf(std::int64_t v, std::int64_t d0, std::int64_t d1, std::int64_t s0, std::int64_t s1) {
  return static_cast<int>(qzxf_ref::SourceCell(v, d0, d1, s0, s1));
}

// Block boundaries along one axis: sorted, starting at 0 and ending at the plane's length.
std::vector<int> DrawCuts(std::mt19937& rng, int length) {
  std::vector<int> cuts = {0, length};
  switch (rng() % 4) {
    case 0:  // one block across the plane
      break;
    case 1: {  // a regular grid
      const int step = 1 + static_cast<int>(rng() % static_cast<unsigned>(length));
      for (int c = step; c < length; c += step)
        cuts.push_back(c);
      break;
    }
    case 2:  // blocks one pixel wide, now and then
      for (int c = 1; c < length; ++c) {
        if (rng() % 2)
          cuts.push_back(c);
      }
      break;
    default: {  // a few cuts anywhere
      const int n = 1 + static_cast<int>(rng() % 5);
      for (int i = 0; i < n; ++i)
        cuts.push_back(static_cast<int>(rng() % (length + 1u)));
      break;
    }
  }
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  return cuts;
}

// The cell [cuts[i - 1], cuts[i]) that holds v; a one-pixel cell outside the plane.
void CellOf(const std::vector<int>& cuts, int v, qzxf_long& lo, qzxf_long& hi) {
  if (v < 0 || v >= cuts.back()) {
    lo = v;
    hi = v + 1;
    return;
  }
  const auto it = std::upper_bound(cuts.begin(), cuts.end(), v);
  lo = *(it - 1);
  hi = *it;
}

struct Tiling {
  std::vector<int> xs, ys;
};

const QZXFROWFMT kFormats[] = {QZXFROWFMT(1, 1, 1), QZXFROWFMT(1, 2, 2), QZXFROWFMT(3, 1, 3),
                               QZXFROWFMT(4, 1, 4), QZXFROWFMT(1, 4, 4), QZXFROWFMT(5, 1, 5),
                               QZXFROWFMT(3, 1, 5), QZXFROWFMT(2, 4, 8), QZXFROWFMT(4, 2, 8)};

// One axis of a transform: destination range (d0, d1) onto source range (s0, s1), each inside
// its plane, so that every mapped centre lies in the source.
struct Axis {
  int d0, d1, s0, s1;
};

Axis DrawAxis(std::mt19937& rng, int dstLen, int srcLen) {
  auto range = [&rng](int len, int w) {  // a range of width w inside [0, len]
    const int lo = static_cast<int>(rng() % static_cast<unsigned>(len - w + 1));
    return std::make_pair(lo, lo + w);
  };
  int dw = 1 + static_cast<int>(rng() % static_cast<unsigned>(dstLen));
  int sw = 1 + static_cast<int>(rng() % static_cast<unsigned>(srcLen));
  switch (rng() % 6) {
    case 0:  // integer reduction
      sw = std::max(1, std::min(srcLen / dw, 1 + static_cast<int>(rng() % 4))) * dw;
      if (sw > srcLen)
        sw = dw = std::min(dw, srcLen);
      break;
    case 1:  // integer enlargement
      dw = std::max(1, std::min(dstLen / sw, 1 + static_cast<int>(rng() % 4))) * sw;
      if (dw > dstLen)
        dw = sw = std::min(sw, dstLen);
      break;
    case 2:  // same size, offset
      dw = sw = std::min(dw, sw);
      break;
    default:  // any ratio
      break;
  }
  const auto d = range(dstLen, dw);
  const auto s = range(srcLen, sw);
  Axis a{d.first, d.second, s.first, s.second};
  if (rng() % 4 == 0)
    std::swap(a.s0, a.s1);  // mirror through the source
  if (rng() % 6 == 0) {     // or through the destination
    std::swap(a.d0, a.d1);
  }
  return a;
}

// The copy routines take faster paths over spans of at least 16 pixels whose source columns
// advance by a constant step. These x axes make sure that each is taken: a plain copy (step 1),
// a mirror (-1), integer reductions (2 and more), enlargements of 16 times or more (0), and
// slight scalings (long spans of step 1 cut by a single step of 0 or 2), enlargements by less
// than 16 times (gathers whose 16 pixels read fewer than 16 columns, for the SSSE3 routine), on
// source and destination widths chosen to fit; and the same enlargements with the y axis
// enlarged too over taller planes, so that rows repeat the source row of the row before them,
// within one destination block and across blocks, which the engine copies from the run it
// gathered for the first of them. kind runs from 1 to kFastKinds.
constexpr int kFastKinds = 8;
constexpr int kRepeatedRows = 8;
const char* const kFastNames[kFastKinds + 1] = {"",
                                                "copy",
                                                "mirror",
                                                "integer reduction",
                                                "16x or more enlargement",
                                                "slight scaling",
                                                "mirrored reduction",
                                                "enlargement below 16x",
                                                "rows repeated"};

Axis DrawFastAxis(std::mt19937& rng, int kind, int& sw, int& dw) {
  const int w = 16 + static_cast<int>(rng() % 400);
  switch (kind) {
    case 1:  // plain copy
    case 2:  // mirror
      sw = dw = w;
      break;
    case 3: {  // reduction by 2 to 6
      dw = w / 2;
      sw = dw * (2 + static_cast<int>(rng() % 5));
      break;
    }
    case 4:  // enlargement by 16 to 40
      sw = 1 + static_cast<int>(rng() % 8);
      dw = sw * (16 + static_cast<int>(rng() % 25));
      break;
    case 5:  // slight scaling, either way
      dw = 100 + w;
      sw = dw + (rng() % 2 ? 1 : -1) * (1 + static_cast<int>(rng() % 3));
      break;
    case 6:  // mirrored reduction by 2
      dw = w;
      sw = 2 * w;
      break;
    default:  // enlargement by 1 to 16 times, often not an integer ratio
      sw = 16 + static_cast<int>(rng() % 150);
      dw = sw + 1 + static_cast<int>(rng() % (15u * static_cast<unsigned>(sw)));
      break;
  }
  Axis a{0, dw, 0, sw};
  if (kind == 2 || kind == 6)
    std::swap(a.s0, a.s1);
  return a;
}

struct Counters {
  long stretches = 0;
  long mirrors = 0;
  long reductions = 0;
  long enlargements = 0;
  long tiledDst = 0;
  long tiledSrc = 0;
  long pixels = 0;
  long fast[kFastKinds + 1] = {};
};

// Runs case `index` of the run seeded `seed`; returns false after reporting a mismatch.
bool RunCase(std::uint32_t seed, int index, Counters& count) {
  std::mt19937 rng(seed ^ (0x9E3779B9u * static_cast<std::uint32_t>(index + 1)));
  const bool wide = rng() % 16 == 0;
  // One case in three has an x axis for the copy routines' fast paths (DrawFastAxis).
  const int fast = rng() % 3 == 0 ? 1 + static_cast<int>(rng() % kFastKinds) : 0;
  int sw = 1 + static_cast<int>(rng() % (wide ? 300 : 40));
  int sh = 1 + static_cast<int>(rng() % (wide || fast ? 4 : 24));
  int dw = 1 + static_cast<int>(rng() % (wide ? 300 : 40));
  int dh = 1 + static_cast<int>(rng() % (wide || fast ? 4 : 24));
  if (fast == kRepeatedRows) {
    sh = 1 + static_cast<int>(rng() % 6);
    dh = sh * (2 + static_cast<int>(rng() % 3)) + static_cast<int>(rng() % 3);
  }
  Axis fastAxis{0, 1, 0, 1};
  if (fast)
    fastAxis = DrawFastAxis(rng, fast, sw, dw);
  ++count.fast[fast];
  const int planes = 1 + static_cast<int>(rng() % 3);

  std::vector<PlaneLayout> srcLayouts, dstLayouts;
  std::vector<Tiling> srcTiles, dstTiles;
  std::ostringstream what;
  what << "case " << index << " (" << qzxf_test::Rerun(index) << "): source " << sw << "x" << sh
       << ", destination " << dw << "x" << dh << ", planes";
  for (int p = 0; p < planes; ++p) {
    const QZXFROWFMT f = kFormats[rng() % (sizeof(kFormats) / sizeof(kFormats[0]))];
    srcLayouts.emplace_back(f, sw, sh);
    dstLayouts.emplace_back(f, dw, dh);
    // Fast paths need long runs: half of those cases read one block across the source. And
    // half of them give each source row a block of its own, so that the sanitizer build sees a
    // read past the end of a row (within a taller block it would land in the next row).
    std::vector<int> rows;
    if (fast && rng() % 2) {
      for (int y = 0; y <= sh; ++y)
        rows.push_back(y);
    } else {
      rows = DrawCuts(rng, sh);
    }
    srcTiles.push_back({fast && rng() % 2 ? std::vector<int>{0, sw} : DrawCuts(rng, sw), rows});
    dstTiles.push_back({DrawCuts(rng, dw), DrawCuts(rng, dh)});
    what << " [bpp " << f.pixelBytes << ", source blocks " << srcTiles.back().xs.size() - 1 << "x"
         << srcTiles.back().ys.size() - 1 << ", destination blocks "
         << dstTiles.back().xs.size() - 1 << "x" << dstTiles.back().ys.size() - 1 << "]";
    count.tiledSrc += srcTiles.back().xs.size() > 2 ? 1 : 0;
    count.tiledDst += dstTiles.back().xs.size() > 2 ? 1 : 0;
  }

  Recorder rec;
  RecordingSite src(rec, "src", srcLayouts);
  RecordingSite dst(rec, "dst", dstLayouts);
  auto tiled = [](const std::vector<Tiling>& tiles) {
    return [tiles](int p, int x, int y) {
      tagRECT e;
      CellOf(tiles.at(static_cast<std::size_t>(p)).xs, x, e.left, e.right);
      CellOf(tiles.at(static_cast<std::size_t>(p)).ys, y, e.top, e.bottom);
      return e;
    };
  };
  src.SetExtentFunction(tiled(srcTiles));
  dst.SetExtentFunction(tiled(dstTiles));
  src.FillPattern(seed + static_cast<unsigned>(index));
  dst.FillPattern(~seed + static_cast<unsigned>(index));

  const Axis ax = fast ? fastAxis : DrawAxis(rng, dw, sw);
  Axis ay = DrawAxis(rng, dh, sh);
  if (fast == kRepeatedRows)
    ay = Axis{0, dh, 0, sh};
  what << ", x (" << ax.d0 << ", " << ax.d1 << ") onto (" << ax.s0 << ", " << ax.s1 << "), y ("
       << ay.d0 << ", " << ay.d1 << ") onto (" << ay.s0 << ", " << ay.s1 << ")";
  const QZXFORM t(R(ax.d0, ay.d0, ax.d1, ay.d1), R(ax.s0, ay.s0, ax.s1, ay.s1));
  const bool mirrored =
      ((ax.d1 - ax.d0) ^ (ax.s1 - ax.s0)) < 0 || ((ay.d1 - ay.d0) ^ (ay.s1 - ay.s0)) < 0;
  count.mirrors += mirrored ? 1 : 0;
  const int xRatio = std::abs(ax.s1 - ax.s0) - std::abs(ax.d1 - ax.d0);
  count.reductions += xRatio > 0 ? 1 : 0;
  count.enlargements += xRatio < 0 ? 1 : 0;

  std::vector<std::vector<unsigned char>> model;
  for (int p = 0; p < planes; ++p)
    model.push_back(dst.Pixels(p));
  std::vector<std::vector<unsigned char>> srcBefore;
  for (int p = 0; p < planes; ++p)
    srcBefore.push_back(src.Pixels(p));

  QZXFSTR engine(t, src, static_cast<int>(rng() % 0x1000));
  const int calls = 1 + static_cast<int>(rng() % 3);
  const int dl = std::min(ax.d0, ax.d1), dr = std::max(ax.d0, ax.d1);
  const int dt = std::min(ay.d0, ay.d1), db = std::max(ay.d0, ay.d1);
  tagRECT rect = R(dl, dt, dr, db);
  for (int call = 0; call < calls; ++call) {
    // Any non-empty part of the transform's destination; sometimes only one axis changes, so
    // that the engine keeps the other axis's table.
    if (call > 0 || rng() % 2) {
      const unsigned which = rng() % 3;
      if (which != 1) {
        rect.left = dl + static_cast<int>(rng() % static_cast<unsigned>(dr - dl));
        rect.right =
            rect.left + 1 + static_cast<int>(rng() % static_cast<unsigned>(dr - rect.left));
      }
      if (which != 0) {
        rect.top = dt + static_cast<int>(rng() % static_cast<unsigned>(db - dt));
        rect.bottom = rect.top + 1 + static_cast<int>(rng() % static_cast<unsigned>(db - rect.top));
      }
    }
    std::ostringstream where;
    where << what.str() << ", call " << call << " rect (" << rect.left << ", " << rect.top << ", "
          << rect.right << ", " << rect.bottom << ")";
    if (call == 2 && rng() % 2) {
      QZXFSTR copy(engine);
      copy.Stretch(dst, rect, nullptr);
    } else {
      engine.Stretch(dst, rect, nullptr);
    }
    ++count.stretches;
    // The requests: one step per run, and a run as long as both blocks allow, so a row takes
    // one step per change of source block (by the table) or of destination block. Each step
    // asks for two destination blocks at (x, y), then for the source block at (sx, sy) unless
    // the read cursor holds that position already (since the plane was set), and for one
    // writable pointer.
    std::vector<std::string> wantDst, wantSrc;
    long wantSteps = 0;
    for (int p = 0; p < planes; ++p) {
      const Tiling& srcCuts = srcTiles[static_cast<std::size_t>(p)];
      const Tiling& dstCuts = dstTiles[static_cast<std::size_t>(p)];
      std::string held;  // the read cursor's position
      for (int y = rect.top; y < rect.bottom; ++y) {
        const int sy = SourceOf(y, ay.d0, ay.d1, ay.s0, ay.s1);
        qzxf_long srcLo = 0, srcHi = 0, dstLo = 0, dstHi = 0;
        for (int x = rect.left; x < rect.right; ++x) {
          const int sx = SourceOf(x, ax.d0, ax.d1, ax.s0, ax.s1);
          if (x == rect.left || sx < srcLo || sx >= srcHi || x >= dstHi) {
            ++wantSteps;
            CellOf(srcCuts.xs, sx, srcLo, srcHi);
            CellOf(dstCuts.xs, x, dstLo, dstHi);
            const std::string at = "(" + std::to_string(x) + "," + std::to_string(y) + ")";
            wantDst.push_back(at);
            wantDst.push_back(at);
            const std::string from = "(" + std::to_string(sx) + "," + std::to_string(sy) + ")";
            if (from != held)
              wantSrc.push_back(from);
            held = from;
          }
        }
      }
    }
    // The position of each block request, in order, and the writable pointers asked for.
    std::vector<std::string> gotDst, gotSrc;
    long gotPtrs = 0;
    for (const std::string& line : rec.Log()) {
      const std::size_t open = line.find('(');
      const std::string at =
          line.substr(open == std::string::npos ? 0 : open, line.find(')') - open + 1);
      if (line.find(".CreateData(") != std::string::npos)
        gotDst.push_back(at);
      if (line.find(".CreateReadData(") != std::string::npos)
        gotSrc.push_back(at);
      gotPtrs += line.find(".GetDataPtr") != std::string::npos ? 1 : 0;
    }
    if (gotDst != wantDst || gotSrc != wantSrc || gotPtrs != wantSteps) {
      ADD_FAILURE() << where.str() << ": " << gotPtrs << " steps, " << gotDst.size()
                    << " destination and " << gotSrc.size() << " source block requests, want "
                    << wantSteps << ", " << wantDst.size() << " and " << wantSrc.size()
                    << (gotDst == wantDst ? "" : "; the destination positions differ")
                    << (gotSrc == wantSrc ? "" : "; the source positions differ");
      return false;
    }
    rec.ClearLog();

    for (int p = 0; p < planes; ++p) {
      const int bpp = dstLayouts[static_cast<std::size_t>(p)].format.pixelBytes;
      for (int y = rect.top; y < rect.bottom; ++y) {
        const int sy = SourceOf(y, ay.d0, ay.d1, ay.s0, ay.s1);
        for (int x = rect.left; x < rect.right; ++x) {
          const int sx = SourceOf(x, ax.d0, ax.d1, ax.s0, ax.s1);
          const std::size_t to = (static_cast<std::size_t>(y) * dw + x) * bpp;
          const std::size_t from = (static_cast<std::size_t>(sy) * sw + sx) * bpp;
          std::copy(srcBefore[p].begin() + from, srcBefore[p].begin() + from + bpp,
                    model[p].begin() + to);
        }
      }
      count.pixels += static_cast<long>(rect.right - rect.left) * (rect.bottom - rect.top);
      const std::vector<unsigned char>& got = dst.Pixels(p);
      if (got != model[p]) {
        const auto at = std::mismatch(got.begin(), got.end(), model[p].begin()).first - got.begin();
        const long pixel = static_cast<long>(at) / bpp;
        ADD_FAILURE() << where.str() << ": plane " << p << " differs first at pixel (" << pixel % dw
                      << ", " << pixel / dw << ")";
        return false;
      }
      if (src.Pixels(p) != srcBefore[p]) {
        ADD_FAILURE() << where.str() << ": the source of plane " << p << " changed";
        return false;
      }
    }
  }
  const ::testing::AssertionResult clean = NoProblems(rec);
  if (!clean) {
    ADD_FAILURE() << what.str() << ": " << clean.message();
    return false;
  }
  return true;
}

// The cases run in batches, one test each, so that a sharded run (the memcheck stage) spreads
// them over its shards.
constexpr int kBatches = 8;
constexpr int kCasesPerBatch = 200;

std::uint32_t RunSeed() {
  return static_cast<std::uint32_t>(qzxf_test::RunSeed());
}

class StretchRandom : public ::testing::TestWithParam<int> {};

TEST_P(StretchRandom, MatchesThePlainRuleEverywhere) {
  const std::uint32_t seed = RunSeed();
  const int batch = GetParam();
  Counters count;
  int first = batch * kCasesPerBatch;
  int last = first + kCasesPerBatch;
  if (qzxf_test::OnlyCase() >= 0) {
    const int only = static_cast<int>(qzxf_test::OnlyCase());
    if (only < first || only >= last)
      GTEST_SKIP() << "case " << only << " is in another batch";
    first = only;
    last = only + 1;
  }
  for (int i = first; i < last; ++i) {
    if (!RunCase(seed, i, count)) {
      std::printf("rerun with %s\n", qzxf_test::Rerun(i).c_str());
      break;
    }
  }
  std::printf(
      "stretch random batch %d: %ld stretches in %d cases, %ld pixels per plane compared; cases "
      "with a mirror %ld, x reduced %ld, x enlarged %ld; planes with a tiled source %ld, with a "
      "tiled destination %ld\n",
      batch, count.stretches, last - first, count.pixels, count.mirrors, count.reductions,
      count.enlargements, count.tiledSrc, count.tiledDst);
  std::printf("stretch random batch %d, cases with a fast-path x axis:", batch);
  for (int k = 1; k <= kFastKinds; ++k)
    std::printf(" %s %ld%s", kFastNames[k], count.fast[k], k < kFastKinds ? "," : "\n");
}

INSTANTIATE_TEST_SUITE_P(Batches, StretchRandom, ::testing::Range(0, kBatches));

// Stretches on several threads at once, each with its own sites and engine: the caller's planes
// and blocks are created and deleted on every thread, through the library's allocation base and
// whatever per-thread lists it keeps. Cases numbered after the batches'.
TEST(StretchRandomThreads, MatchesThePlainRuleOnFourThreadsAtOnce) {
  const std::uint32_t seed = RunSeed();
  constexpr int kThreads = 4;
  constexpr int kCasesPerThread = 60;
  constexpr int firstCase = kBatches * kCasesPerBatch;
  if (qzxf_test::OnlyCase() >= 0) {
    const int only = static_cast<int>(qzxf_test::OnlyCase());
    if (only < firstCase || only >= firstCase + kThreads * kCasesPerThread)
      GTEST_SKIP() << "case " << only << " is in a batch";
    Counters count;
    EXPECT_TRUE(RunCase(seed, only, count));  // alone, on this thread
    return;
  }
  std::vector<std::thread> pool;
  std::vector<int> failedAt(kThreads, -1);
  for (int t = 0; t < kThreads; ++t) {
    pool.emplace_back([seed, t, &failedAt] {
      Counters count;
      const int first = firstCase + t * kCasesPerThread;
      for (int i = first; i < first + kCasesPerThread; ++i) {
        // An exception must not leave the thread (that would end the program): it fails the case.
        bool ok = false;
        try {
          ok = RunCase(seed, i, count);
        } catch (...) {
        }
        if (!ok) {
          failedAt[static_cast<std::size_t>(t)] = i;
          return;
        }
      }
    });
  }
  for (std::thread& th : pool)
    th.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failedAt[static_cast<std::size_t>(t)], -1)
        << "rerun with " << qzxf_test::Rerun(failedAt[static_cast<std::size_t>(t)]);
  }
}

}  // namespace
