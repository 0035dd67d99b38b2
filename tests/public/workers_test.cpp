// The pool of workers of qzxform/workers.h and the stretch's threads: every thread count, on a
// pool and on a call's own threads, writes the bytes of the plain per-pixel rule; several threads
// share one pool at once while others make and destroy pools; a pool destroyed during a call
// and one inherited through fork; pools made and destroyed in a row; progress counts every band and
// comes on the calling thread only; a thread held mid-band has the rest of its band split off;
// cancellation and a failing tile source on a pool; a thread count far beyond what a job can feed
// is clamped.
//
// The library gives a thread only a share of the destination big enough to pay for it, so the
// images here are big enough for several pool threads; the ThreadSanitizer build sets the share
// to one byte (CMakePresets.json), so that there every case runs on all its threads.
//
// Seeds: tests/support/seed.h (QZXF_SEED, and QZXF_CASE=n to rerun case n alone).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#if defined(__unix__) || defined(__APPLE__)
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "qzxform/image.h"
#include "qzxform/workers.h"
#include "reference/coordinate_rule.h"
#include "support/seed.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A packed image of random bytes, each plane in a buffer of exactly its size.
struct Picture {
  int width, height, pixelBytes;
  std::vector<Bytes> planes;

  Picture(int w, int h, int pb, int planeCount, std::mt19937& rng)
      : width(w), height(h), pixelBytes(pb) {
    for (int p = 0; p < planeCount; ++p) {
      Bytes b(static_cast<std::size_t>(w) * h * pb);
      for (unsigned char& c : b)
        c = static_cast<unsigned char>(rng());
      planes.push_back(b);
    }
  }
  qzxf::Image Describe() {
    qzxf::Image image(width, height, pixelBytes);
    for (Bytes& b : planes)
      image.AddPlane(b.data(), static_cast<std::ptrdiff_t>(width) * pixelBytes);
    return image;
  }
};

// The plain rule over whole images: destination pixel (x, y) of every plane takes the source
// pixel that contains the image of its centre.
std::vector<Bytes> Reference(const Picture& src, const Picture& dst, bool mx, bool my) {
  std::vector<Bytes> out = dst.planes;
  const int pb = src.pixelBytes;
  for (std::size_t p = 0; p < src.planes.size(); ++p) {
    for (int y = 0; y < dst.height; ++y) {
      const std::int64_t sy = qzxf_ref::SourceCell(y, dst.height, src.height, my);
      for (int x = 0; x < dst.width; ++x) {
        const std::int64_t sx = qzxf_ref::SourceCell(x, dst.width, src.width, mx);
        std::memcpy(&out[p][(static_cast<std::size_t>(y) * dst.width + x) * pb],
                    &src.planes[p][(static_cast<std::size_t>(sy) * src.width + sx) * pb],
                    static_cast<std::size_t>(pb));
      }
    }
  }
  return out;
}

struct Shape {
  int sw, sh, dw, dh, pixelBytes, planes;
  bool mirrorX, mirrorY;
};

// Shapes whose destinations hold at least 64 KB a pool thread at 8 threads, or nearly.
Shape RandomShape(std::mt19937& rng) {
  const auto in = [&rng](int lo, int hi) {
    return lo + static_cast<int>(rng() % static_cast<unsigned>(hi - lo + 1));
  };
  Shape s;
  s.pixelBytes = in(1, 6);
  s.planes = in(1, 2);
  s.dw = in(200, 700);
  s.dh = in(300, 900);
  s.sw = in(1, 900);
  s.sh = in(1, 900);
  s.mirrorX = rng() % 2 != 0;
  s.mirrorY = rng() % 2 != 0;
  return s;
}

std::string Text(const Shape& s) {
  return std::to_string(s.sw) + "x" + std::to_string(s.sh) + " -> " + std::to_string(s.dw) + "x" +
         std::to_string(s.dh) + ", " + std::to_string(s.pixelBytes) + " B, " +
         std::to_string(s.planes) + " planes" + (s.mirrorX ? ", mirror x" : "") +
         (s.mirrorY ? ", mirror y" : "");
}

TEST(Workers, EveryThreadCountPooledOrNotWritesTheRule) {
  qzxf::Workers pools[] = {qzxf::Workers(1), qzxf::Workers(2), qzxf::Workers(3), qzxf::Workers(8)};
  for (long n = 0; n < 6; ++n) {
    if (!qzxf_test::RunsCase(n))
      continue;
    std::mt19937 rng(static_cast<std::uint32_t>(qzxf_test::CaseSeed(n)));
    const Shape s = RandomShape(rng);
    SCOPED_TRACE(qzxf_test::Rerun(n) + ": " + Text(s));
    Picture src(s.sw, s.sh, s.pixelBytes, s.planes, rng);
    Picture dst(s.dw, s.dh, s.pixelBytes, s.planes, rng);
    const std::vector<Bytes> want = Reference(src, dst, s.mirrorX, s.mirrorY);
    const std::vector<Bytes> before = dst.planes;
    struct Run {
      qzxf::Workers* workers;
      int threads;
    };
    std::vector<Run> runs;
    for (int t : {1, 2, 3, 8, 0, INT_MAX})
      runs.push_back({nullptr, t});
    for (qzxf::Workers& w : pools)
      for (int t : {1, 2, 5, INT_MAX})
        runs.push_back({&w, t});
    for (const Run& r : runs) {
      SCOPED_TRACE("threads " + std::to_string(r.threads) +
                   (r.workers ? ", pool of " + std::to_string(r.workers->threads()) : ""));
      dst.planes = before;
      qzxf::StretchOptions o;
      o.mirrorX = s.mirrorX;
      o.mirrorY = s.mirrorY;
      o.threads = r.threads;
      o.workers = r.workers;
      qzxf::Stretch(src.Describe(), dst.Describe(), o);
      for (std::size_t p = 0; p < want.size(); ++p)
        ASSERT_TRUE(dst.planes[p] == want[p]) << "plane " << p;
    }
  }
}

// Several callers on one pool while other threads make pools, stretch on them and destroy them.
TEST(Workers, SeveralThreadsShareOnePool) {
  qzxf::Workers pool(4);
  const int kCallers = 4, kCalls = 6, kMakers = 2;
  std::vector<std::string> failures(kCallers + kMakers);
  std::atomic<int> callersLeft{kCallers};
  std::vector<std::thread> callers;
  for (int m = 0; m < kMakers; ++m) {
    callers.emplace_back([&, m] {
      std::mt19937 rng(static_cast<std::uint32_t>(qzxf_test::CaseSeed(190 + m)));
      Picture src(40, 30, 4, 1, rng), dst(64, 48, 4, 1, rng);
      const std::vector<Bytes> want = Reference(src, dst, false, false);
      for (int k = 0; callersLeft.load() > 0 || k < 3; ++k) {
        qzxf::Workers mine(1 + k % 4);
        if (k % 2 == 0)
          continue;  // destroyed without a call
        qzxf::StretchOptions o;
        o.workers = &mine;
        std::fill(dst.planes[0].begin(), dst.planes[0].end(), 0);
        qzxf::Stretch(src.Describe(), dst.Describe(), o);
        if (dst.planes != want)
          failures[kCallers + m] += qzxf_test::Rerun(190 + m) + ": wrong pixels; ";
      }
    });
  }
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int k = 0; k < kCalls; ++k) {
        const long n = 100 + c * kCalls + k;
        std::mt19937 rng(static_cast<std::uint32_t>(qzxf_test::CaseSeed(n)));
        const Shape s = RandomShape(rng);
        Picture src(s.sw, s.sh, s.pixelBytes, s.planes, rng);
        Picture dst(s.dw, s.dh, s.pixelBytes, s.planes, rng);
        const std::vector<Bytes> want = Reference(src, dst, s.mirrorX, s.mirrorY);
        qzxf::StretchOptions o;
        o.mirrorX = s.mirrorX;
        o.mirrorY = s.mirrorY;
        o.workers = &pool;
        std::atomic<int> reports{0};
        const std::thread::id me = std::this_thread::get_id();
        bool elsewhere = false;
        if (k % 2 != 0)
          o.progress = [&](double) {
            elsewhere = elsewhere || std::this_thread::get_id() != me;
            ++reports;
            return true;
          };
        try {
          qzxf::Stretch(src.Describe(), dst.Describe(), o);
        } catch (const std::exception& e) {
          failures[c] += qzxf_test::Rerun(n) + " threw " + e.what() + "; ";
          continue;
        }
        if (dst.planes != want)
          failures[c] += qzxf_test::Rerun(n) + ": " + Text(s) + " wrong pixels; ";
        if (elsewhere)
          failures[c] += qzxf_test::Rerun(n) + ": progress on another thread; ";
      }
      --callersLeft;
    });
  }
  for (std::thread& t : callers)
    t.join();
  for (int c = 0; c < kCallers + kMakers; ++c)
    EXPECT_EQ(failures[c], "") << (c < kCallers ? "caller " : "maker ") << c;
}

TEST(Workers, PoolsMadeAndDestroyedInARow) {
  std::mt19937 rng(static_cast<std::uint32_t>(qzxf_test::CaseSeed(200)));
  SCOPED_TRACE(qzxf_test::Rerun(200));
  Picture src(300, 200, 4, 1, rng), dst(256, 512, 4, 1, rng);
  const std::vector<Bytes> want = Reference(src, dst, false, true);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    qzxf::Workers idle(1 + round % 5);  // destroyed without ever working
    qzxf::Workers pool(1 + round % 6);
    EXPECT_EQ(pool.threads(), 1 + round % 6);
    if (round % 3 == 0)
      continue;  // destroyed right after its threads started
    std::fill(dst.planes[0].begin(), dst.planes[0].end(), 0);
    qzxf::StretchOptions o;
    o.mirrorY = true;
    o.workers = &pool;
    qzxf::Stretch(src.Describe(), dst.Describe(), o);
    ASSERT_TRUE(dst.planes == want);
  }
}

TEST(Workers, ThreadCounts) {
  EXPECT_THROW(qzxf::Workers(-1), std::invalid_argument);
  EXPECT_GE(qzxf::Workers(0).threads(), 1);
  EXPECT_EQ(qzxf::Workers(0).threads(),
            static_cast<int>(std::thread::hardware_concurrency() == 0
                                 ? 1
                                 : std::min(1024u, std::thread::hardware_concurrency())));
  EXPECT_EQ(qzxf::Workers(7).threads(), 7);
}

// Progress on a pool: every band counts, whichever thread finished it; the reports rise, come
// on the calling thread, and end with 1.
TEST(Workers, ProgressCountsEveryThreadsBands) {
  std::mt19937 rng(static_cast<std::uint32_t>(qzxf_test::CaseSeed(300)));
  SCOPED_TRACE(qzxf_test::Rerun(300));
  Picture src(640, 480, 4, 1, rng), dst(512, 1024, 4, 1, rng);
  const std::vector<Bytes> want = Reference(src, dst, false, false);
  qzxf::Workers pool(4);
  for (int round = 0; round < 5; ++round) {
    std::vector<double> seen;
    bool elsewhere = false;
    const std::thread::id me = std::this_thread::get_id();
    qzxf::StretchOptions o;
    o.workers = &pool;
    o.progress = [&](double f) {
      elsewhere = elsewhere || std::this_thread::get_id() != me;
      seen.push_back(f);
      return true;
    };
    qzxf::Stretch(src.Describe(), dst.Describe(), o);
    ASSERT_TRUE(dst.planes == want);
    EXPECT_FALSE(elsewhere);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), 1.0);
    for (std::size_t i = 1; i < seen.size(); ++i) {
      EXPECT_LT(seen[i - 1], seen[i]) << "report " << i;
      EXPECT_LE(seen[i] - seen[i - 1], 1.0 / 64) << "report " << i;
    }
    EXPECT_LE(seen.front(), 1.0 / 64);
    // One report may cover several bands finished together, never a report of 1 twice.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1.0), 1);
  }
}

// The calling thread reports the bands that the others finish after it has run out of its own.
// A source holds the pool's three threads at their first band until the calling thread has
// finished all 61 others, then lets one go each time a report comes: every band must then be
// reported, one report each, or the held threads would wait for a report that never comes (a
// deadline 30 s after the source was made ends every wait, and the count of reports fails;
// one deadline for all, so that a pool that never joins costs 30 s, not 30 s a band).
class GatedTiles : public qzxf::TileSource {
 public:
  GatedTiles(const Picture& p, std::thread::id caller)
      : p_(p),
        caller_(caller),
        deadline_(std::chrono::steady_clock::now() + std::chrono::seconds(30)) {}
  qzxf::Tile AcquireTile(int plane, int, int) override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (std::this_thread::get_id() == caller_) {
      changed_.wait_until(lock, deadline_, [&] { return order_.size() == 3; });
    } else {
      auto at = std::find(order_.begin(), order_.end(), std::this_thread::get_id());
      if (at == order_.end()) {
        order_.push_back(std::this_thread::get_id());
        at = order_.end() - 1;
        changed_.notify_all();
      }
      const int k = static_cast<int>(at - order_.begin());
      changed_.wait_until(lock, deadline_, [&] { return reports_ >= 61 + k; });
    }
    return qzxf::Tile{const_cast<unsigned char*>(p_.planes[plane].data()),
                      static_cast<std::ptrdiff_t>(p_.width) * p_.pixelBytes};
  }
  void ReleaseTile(int, int, int) noexcept override {}
  void Reported() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++reports_;
    changed_.notify_all();
  }

 private:
  const Picture& p_;
  std::thread::id caller_;
  std::chrono::steady_clock::time_point deadline_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::thread::id> order_;  // the pool's threads, in the order they came
  int reports_ = 0;
};

TEST(Workers, TheOthersBandsAreReportedAfterTheCallersOwn) {
  std::mt19937 rng(static_cast<std::uint32_t>(qzxf_test::CaseSeed(350)));
  SCOPED_TRACE(qzxf_test::Rerun(350));
  // 128 rows make 64 bands of 2 with progress; 1 MB of destination feeds 4 pool threads.
  Picture src(300, 100, 4, 1, rng), dst(2048, 128, 4, 1, rng);
  const std::vector<Bytes> want = Reference(src, dst, false, false);
  qzxf::Workers pool(4);
  GatedTiles tiles(src, std::this_thread::get_id());
  qzxf::Image in(src.width, src.height, src.pixelBytes);
  in.AddTiledPlane(src.width, src.height, tiles);
  std::vector<double> seen;
  qzxf::StretchOptions o;
  o.workers = &pool;
  o.progress = [&](double f) {
    seen.push_back(f);
    tiles.Reported();
    return true;
  };
  qzxf::Stretch(in, dst.Describe(), o);
  EXPECT_TRUE(dst.planes == want);
  ASSERT_EQ(seen.size(), 64u);
  for (std::size_t i = 0; i < seen.size(); ++i)
    EXPECT_EQ(seen[i], static_cast<double>(i + 1) / 64) << "report " << i;
}

// A pool thread stopped in the middle of its band: the source holds the first pool thread to
// ask for a row (tiles one row high, so that each acquisition names its row) until another
// thread has asked for a row of that thread's band beyond the piece it holds, which only a split
// of the band gives; the calling thread's first row waits for the held thread, so that its band
// is one of the first, of H / 16 rows or more (a deadline 30 s after the source was made ends
// every wait, and the split is then missing). The bytes are the rule's.
class HeldBandTiles : public qzxf::TileSource {
 public:
  HeldBandTiles(const Picture& p, std::thread::id caller, bool mirrorY)
      : p_(p),
        caller_(caller),
        mirrorY_(mirrorY),
        deadline_(std::chrono::steady_clock::now() + std::chrono::seconds(30)) {}
  qzxf::Tile AcquireTile(int plane, int, int row) override {
    const int y = mirrorY_ ? p_.height - 1 - row : row;  // the destination row (same size)
    std::unique_lock<std::mutex> lock(mutex_);
    const std::thread::id me = std::this_thread::get_id();
    if (me != caller_ && heldRow_ < 0) {
      held_ = me;
      heldRow_ = y;
      changed_.notify_all();
      changed_.wait_until(lock, deadline_, [&] { return split_; });
    } else if (me == caller_ && !callerStarted_) {
      callerStarted_ = true;
      changed_.wait_until(lock, deadline_, [&] { return heldRow_ >= 0; });
    } else if (me != held_ && heldRow_ >= 0 && y > heldRow_ && y < heldRow_ + p_.height / 16) {
      split_ = true;
      changed_.notify_all();
    }
    return qzxf::Tile{
        const_cast<unsigned char*>(
            &p_.planes[plane][static_cast<std::size_t>(row) * p_.width * p_.pixelBytes]),
        static_cast<std::ptrdiff_t>(p_.width) * p_.pixelBytes};
  }
  void ReleaseTile(int, int, int) noexcept override {}
  bool split() {
    std::lock_guard<std::mutex> lock(mutex_);
    return split_;
  }

 private:
  const Picture& p_;
  std::thread::id caller_, held_;
  bool mirrorY_;
  std::chrono::steady_clock::time_point deadline_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int heldRow_ = -1;
  bool callerStarted_ = false, split_ = false;
};

TEST(Workers, AThreadHeldMidBandHasTheRestOfItSplitOff) {
  struct Case {
    int pool;
    bool mirrorY;
  };
  const Case cases[] = {{2, false}, {4, true}};
  std::mt19937 rng(static_cast<std::uint32_t>(qzxf_test::CaseSeed(380)));
  SCOPED_TRACE(qzxf_test::Rerun(380));
  // 16 KB rows: pieces of 4 rows; 1200 rows: every pool thread's first band is 75 rows or more.
  Picture src(4096, 1200, 4, 1, rng), dst(4096, 1200, 4, 1, rng);
  const Bytes before = dst.planes[0];
  for (const Case& c : cases) {
    SCOPED_TRACE("pool of " + std::to_string(c.pool) + (c.mirrorY ? ", mirror y" : ""));
    dst.planes[0] = before;
    const std::vector<Bytes> want = Reference(src, dst, false, c.mirrorY);
    qzxf::Workers pool(c.pool);
    HeldBandTiles tiles(src, std::this_thread::get_id(), c.mirrorY);
    qzxf::Image in(src.width, src.height, src.pixelBytes);
    in.AddTiledPlane(src.width, 1, tiles);
    qzxf::StretchOptions o;
    o.workers = &pool;
    o.mirrorY = c.mirrorY;
    qzxf::Stretch(in, dst.Describe(), o);
    EXPECT_TRUE(tiles.split()) << "no thread split the held thread's band";
    EXPECT_TRUE(dst.planes == want);
  }
}

// A stop asked for on a pool: Cancelled once every thread has stopped; rows written are right,
// rows not written are untouched; the pool works on afterwards.
TEST(Workers, CancelledOnAPool) {
  std::mt19937 rng(static_cast<std::uint32_t>(qzxf_test::CaseSeed(400)));
  SCOPED_TRACE(qzxf_test::Rerun(400));
  Picture src(300, 300, 2, 1, rng), dst(600, 800, 2, 1, rng);
  const std::vector<Bytes> want = Reference(src, dst, true, false);
  const Bytes before = dst.planes[0];
  qzxf::Workers pool(4);
  for (int stopAt : {1, 2, 5}) {
    SCOPED_TRACE("stop at report " + std::to_string(stopAt));
    dst.planes[0] = before;
    int calls = 0;
    qzxf::StretchOptions o;
    o.mirrorX = true;
    o.workers = &pool;
    o.progress = [&](double) { return ++calls < stopAt; };
    bool cancelled = false;
    try {
      qzxf::Stretch(src.Describe(), dst.Describe(), o);
    } catch (const qzxf::Cancelled&) {
      cancelled = true;
    }
    // Fewer reports only when the other threads finished everything between two of them.
    EXPECT_TRUE(calls == stopAt || (!cancelled && calls < stopAt)) << calls << " reports";
    const std::size_t row = static_cast<std::size_t>(dst.width) * 2;
    int written = 0;
    for (int y = 0; y < dst.height; ++y) {
      const unsigned char* got = &dst.planes[0][y * row];
      if (std::memcmp(got, &want[0][y * row], row) == 0) {
        ++written;
      } else {
        ASSERT_EQ(std::memcmp(got, &before[y * row], row), 0) << "row " << y << " half written";
      }
    }
    // Cancelled unless the other threads had written every row before the stop.
    EXPECT_TRUE(cancelled || written == dst.height);
  }
  dst.planes[0] = before;
  qzxf::StretchOptions o;
  o.mirrorX = true;
  o.workers = &pool;
  qzxf::Stretch(src.Describe(), dst.Describe(), o);
  EXPECT_TRUE(dst.planes == want);
}

// Tiles that fail at the n-th acquisition, counting acquisitions and releases.
class FailingTiles : public qzxf::TileSource {
 public:
  FailingTiles(const Picture& p, int tile, int failAt) : p_(p), tile_(tile), failAt_(failAt) {}
  qzxf::Tile AcquireTile(int plane, int column, int row) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (++acquired_ == failAt_)
      throw std::runtime_error("tile failure");
    const std::size_t at = (static_cast<std::size_t>(row) * tile_ * p_.width +
                            static_cast<std::size_t>(column) * tile_) *
                           p_.pixelBytes;
    return qzxf::Tile{const_cast<unsigned char*>(&p_.planes[plane][at]),
                      static_cast<std::ptrdiff_t>(p_.width) * p_.pixelBytes};
  }
  void ReleaseTile(int, int, int) noexcept override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++released_;
  }
  int acquired() {
    std::lock_guard<std::mutex> lock(mutex_);
    return acquired_;
  }
  int released() {
    std::lock_guard<std::mutex> lock(mutex_);
    return released_;
  }

 private:
  const Picture& p_;
  int tile_;
  int failAt_;
  std::mutex mutex_;
  int acquired_ = 0;
  int released_ = 0;
};

TEST(Workers, FailingTileSourceOnAPool) {
  std::mt19937 rng(static_cast<std::uint32_t>(qzxf_test::CaseSeed(500)));
  SCOPED_TRACE(qzxf_test::Rerun(500));
  Picture src(256, 256, 4, 1, rng), dst(400, 600, 4, 1, rng);
  const std::vector<Bytes> want = Reference(src, dst, false, false);
  qzxf::Workers pool(4);
  for (int failAt : {1, 3, 40, 1000000}) {
    SCOPED_TRACE("failing acquisition " + std::to_string(failAt));
    FailingTiles tiles(src, 32, failAt);
    qzxf::Image in(src.width, src.height, src.pixelBytes);
    in.AddTiledPlane(32, 32, tiles);
    qzxf::StretchOptions o;
    o.workers = &pool;
    bool failed = false;
    try {
      qzxf::Stretch(in, dst.Describe(), o);
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "tile failure");
      failed = true;
    }
    EXPECT_EQ(failed, failAt <= tiles.acquired());
    EXPECT_EQ(tiles.released(), tiles.acquired() - (failed ? 1 : 0)) << "every tile released";
    if (!failed) {
      EXPECT_TRUE(dst.planes == want);
    }
  }
}

// A pool destroyed while a call runs on it: the destructor waits until the call has ended, and
// the call finishes with every pixel right.
TEST(Workers, DestroyedWhileACallRunsWaitsForIt) {
  std::mt19937 rng(static_cast<std::uint32_t>(qzxf_test::CaseSeed(700)));
  SCOPED_TRACE(qzxf_test::Rerun(700));
  Picture src(300, 200, 4, 1, rng), dst(512, 512, 4, 1, rng);
  const std::vector<Bytes> want = Reference(src, dst, false, false);
  auto pool = std::make_unique<qzxf::Workers>(4);
  std::atomic<bool> destroying{false};
  std::atomic<int> order{0};
  int returned = -1, destroyed = -1;
  std::thread destroyer;
  qzxf::StretchOptions o;
  o.workers = pool.get();
  o.progress = [&](double) {
    if (!destroyer.joinable()) {
      destroyer = std::thread([&] {
        destroying.store(true);
        pool.reset();
        destroyed = order++;
      });
      while (!destroying.load())
        std::this_thread::yield();
    }
    // Gives the destroyer every chance to run ahead of the call.
    for (int i = 0; i < 200; ++i)
      std::this_thread::yield();
    return true;
  };
  qzxf::Stretch(src.Describe(), dst.Describe(), o);
  returned = order++;
  destroyer.join();
  EXPECT_TRUE(dst.planes == want);
  EXPECT_LT(returned, destroyed) << "the pool was freed before the call on it ended";
}

#if defined(__unix__) || defined(__APPLE__)
// ThreadSanitizer cannot start threads in a child of a process with threads: there the child's
// own pool has none beyond the calling thread.
#if defined(__SANITIZE_THREAD__)
constexpr int kChildThreads = 1;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr int kChildThreads = 1;
#else
constexpr int kChildThreads = 3;
#endif
#else
constexpr int kChildThreads = 3;
#endif

// A child of fork inherits a pool but none of its threads: a stretch on it runs on the calling
// thread, and the child destroys it (a heap one at once, a static one at its exit) without
// waiting for threads that are not there; it can make a pool of its own and stretch on it. The
// parent's pool works on.
TEST(Workers, AChildOfForkDestroysTheInheritedPool) {
  std::mt19937 rng(static_cast<std::uint32_t>(qzxf_test::CaseSeed(800)));
  SCOPED_TRACE(qzxf_test::Rerun(800));
  Picture src(300, 200, 4, 1, rng), dst(512, 256, 4, 1, rng);
  const std::vector<Bytes> want = Reference(src, dst, false, false);
  // Valgrind preloads its own libraries into the programs it runs.
  const char* preload = std::getenv("LD_PRELOAD");
  if (preload != nullptr && std::strstr(preload, "vgpreload") != nullptr)
    GTEST_SKIP() << "under valgrind: the child cannot free the state that std::thread keeps for "
                    "each of the parent's threads, which valgrind counts as lost";
  static qzxf::Workers lasting(3);  // destroyed at exit, in the child and in the parent
  for (const bool staticOnly : {false, true}) {
    SCOPED_TRACE(staticOnly ? "the static pool at the child's exit" : "a pool destroyed at once");
    auto pool = std::make_unique<qzxf::Workers>(4);
    qzxf::StretchOptions o;
    o.workers = pool.get();
    qzxf::Stretch(src.Describe(), dst.Describe(), o);  // the pool's threads have worked
    o.workers = &lasting;
    qzxf::Stretch(src.Describe(), dst.Describe(), o);
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      if (!staticOnly) {
        // The inherited pool still works, on the calling thread alone.
        std::fill(dst.planes[0].begin(), dst.planes[0].end(), 0);
        qzxf::Stretch(src.Describe(), dst.Describe(), o);
        if (dst.planes != want)
          _exit(4);
        pool.reset();
        qzxf::Workers fresh(kChildThreads);
        std::fill(dst.planes[0].begin(), dst.planes[0].end(), 0);
        qzxf::StretchOptions f;
        f.workers = &fresh;
        qzxf::Stretch(src.Describe(), dst.Describe(), f);
        if (dst.planes != want)
          _exit(3);
      }
      std::exit(0);  // static destructors run: `lasting` is destroyed in the child
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::fill(dst.planes[0].begin(), dst.planes[0].end(), 0);
    o.workers = pool.get();
    qzxf::Stretch(src.Describe(), dst.Describe(), o);
    EXPECT_TRUE(dst.planes == want);
  }
}
#endif

// A count far beyond the rows and the hardware: the call uses what can help (ASan used to
// abort here, with a thread started for every row).
TEST(Workers, ThreadCountBeyondTheJobIsClamped) {
  std::mt19937 rng(static_cast<std::uint32_t>(qzxf_test::CaseSeed(600)));
  SCOPED_TRACE(qzxf_test::Rerun(600));
  Picture src(3, 50000, 1, 1, rng), dst(1, 100000, 1, 1, rng);
  const std::vector<Bytes> want = Reference(src, dst, false, false);
  qzxf::Workers pool(3);
  for (qzxf::Workers* w : {static_cast<qzxf::Workers*>(nullptr), &pool}) {
    std::fill(dst.planes[0].begin(), dst.planes[0].end(), 0);
    qzxf::StretchOptions o;
    o.threads = INT_MAX;
    o.workers = w;
    qzxf::Stretch(src.Describe(), dst.Describe(), o);
    EXPECT_TRUE(dst.planes == want);
  }
}

}  // namespace
