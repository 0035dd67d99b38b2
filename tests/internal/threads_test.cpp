// The stretch's thread plumbing (src/workers/threads.h): how many threads a call gets from its
// asked count, what is available, its rows and bytes and the least share worth a thread; and
// that a call's own threads and a pool's run the work on as many threads as were asked, the
// calling thread's share on the calling thread.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "qzxform/workers.h"
#include "workers/threads.h"

namespace {

using qzxf::detail::ThreadsFor;

TEST(ThreadsFor, ClampsToWhatTheJobCanFeed) {
  struct Case {
    int asked, available;
    std::int64_t bytes;
    qzxf_long rows;
    std::int64_t share;
    int want;
  };
  const Case cases[] = {
      {1, 8, 1 << 30, 1000, 1, 1},           // one asked, one given
      {4, 8, 1 << 30, 1000, 1, 4},           // as asked
      {0, 8, 1 << 30, 1000, 1, 8},           // 0: all available
      {16, 8, 1 << 30, 1000, 1, 8},          // no more than available
      {INT_MAX, 15, 100000, 100000, 1, 15},  // the count that once started a thread a row
      {8, 8, 1 << 30, 3, 1, 3},              // a thread a row at most
      {8, 8, 1000, 1000, 300, 3},            // 1000 bytes feed 3 shares of 300
      {8, 8, 299, 1000, 300, 1},             // less than a share: the calling thread alone
      {8, 8, 0, 1000, 300, 1},               //
      {0, 1, 1 << 30, 1000, 1, 1},           // nothing available beyond the calling thread
      {8, 8, std::int64_t{1} << 40, INT_MAX, 1 << 20, 8},
      {8, 8, 1000, 1000, 0, 8},  // no least share
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("asked " + std::to_string(c.asked) + ", available " + std::to_string(c.available) +
                 ", " + std::to_string(c.bytes) + " bytes, " + std::to_string(c.rows) +
                 " rows, share " + std::to_string(c.share));
    EXPECT_EQ(ThreadsFor(c.asked, c.available, c.bytes, c.rows, c.share), c.want);
  }
}

TEST(ThreadsFor, StretchOnAPoolTakesAllOfItUnlessCapped) {
  qzxf::Workers pool(6);
  const std::int64_t big = std::int64_t{1} << 40;
  EXPECT_EQ(qzxf::detail::StretchThreads(1, &pool, big, 1000), 6);
  EXPECT_EQ(qzxf::detail::StretchThreads(0, &pool, big, 1000), 6);
  EXPECT_EQ(qzxf::detail::StretchThreads(3, &pool, big, 1000), 3);
  EXPECT_EQ(qzxf::detail::StretchThreads(INT_MAX, &pool, big, 1000), 6);
  EXPECT_EQ(qzxf::detail::StretchThreads(1, nullptr, big, 1000), 1);
  EXPECT_LE(qzxf::detail::StretchThreads(INT_MAX, nullptr, big, 1000), 1024);
}

// A call's own threads: counted in the bytes written and read, one per share, and none beyond
// the calling thread for a call of fewer than kOwnFewThreads of them below kOwnFewThreadsBytes.
TEST(ThreadsFor, OwnThreadsCountBytesReadAndNeedSeveralOrALargeCall) {
  using qzxf::detail::kOwnFewThreads;
  using qzxf::detail::kOwnFewThreadsBytes;
  using qzxf::detail::kOwnThreadShare;
  const int hardware = qzxf::detail::HardwareThreads();
  struct Case {
    int asked;
    std::int64_t written, read;  // in shares
    int want;                    // before the hardware's count; 0: the hardware's count
  };
  const std::int64_t few = kOwnFewThreadsBytes / kOwnThreadShare;
  const Case cases[] = {
      {kOwnFewThreads, kOwnFewThreads, 0, kOwnFewThreads},
      {kOwnFewThreads, 1, kOwnFewThreads - 1, kOwnFewThreads},  // the bytes read count
      {kOwnFewThreads, 0, kOwnFewThreads - 1, 1},               // a share short
      {kOwnFewThreads - 1, few - 1, 0, 1},                      // too few below the large call
      {kOwnFewThreads - 1, few / 2, few - few / 2, kOwnFewThreads - 1},  // a large call
      {2, 0, few, 2},
      {0, few, few, 0},
      {1, few, few, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("asked " + std::to_string(c.asked) + ", shares written " +
                 std::to_string(c.written) + ", read " + std::to_string(c.read));
    const int want = c.want == 0 || c.want > hardware ? hardware : c.want;
    // A call without enough hardware threads for several takes the same rule at its count.
    const int expected =
        want < kOwnFewThreads && (c.written + c.read) * kOwnThreadShare < kOwnFewThreadsBytes
            ? 1
            : want;
    EXPECT_EQ(qzxf::detail::StretchThreads(c.asked, nullptr, c.written * kOwnThreadShare, 1 << 20,
                                           c.read * kOwnThreadShare),
              expected);
  }
}

// A job that counts the threads it ran on and waits, in every share, until `want` of them have
// started, so that no share finishes before the others have begun and each runs on a thread of
// its own.
struct Gather {
  int want;
  std::atomic<int> arrived{0};
  std::atomic<int> mineCalls{0};
  std::thread::id caller;
  std::mutex mutex;
  std::set<std::thread::id> seen;
  bool mineElsewhere = false;

  void Arrive() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      seen.insert(std::this_thread::get_id());
    }
    ++arrived;
    while (arrived.load() < want)
      std::this_thread::yield();
  }
  static void Work(void* p) { static_cast<Gather*>(p)->Arrive(); }
  static void Mine(void* p) {
    Gather& g = *static_cast<Gather*>(p);
    ++g.mineCalls;
    g.mineElsewhere = std::this_thread::get_id() != g.caller;
    g.Arrive();
  }
};

TEST(RunOnThreads, EveryThreadRunsOnceTheCallersShareOnTheCaller) {
  for (int extra : {0, 1, 2, 3, 6, 9}) {
    SCOPED_TRACE("extra " + std::to_string(extra));
    Gather g;
    g.want = extra + 1;
    g.caller = std::this_thread::get_id();
    qzxf::detail::RunOnThreads(extra, Gather::Work, Gather::Mine, &g);
    EXPECT_EQ(g.arrived.load(), extra + 1);
    EXPECT_EQ(g.mineCalls.load(), 1);
    EXPECT_FALSE(g.mineElsewhere);
    EXPECT_EQ(g.seen.size(), static_cast<std::size_t>(extra + 1));
  }
}

TEST(RunOnWorkers, TheFreeThreadsOfThePoolJoin) {
  qzxf::Workers pool(5);
  for (int round = 0; round < 20; ++round) {
    const int extra = round % 5;
    SCOPED_TRACE("round " + std::to_string(round) + ", extra " + std::to_string(extra));
    Gather g;
    g.want = extra + 1;
    g.caller = std::this_thread::get_id();
    qzxf::detail::RunOnWorkers(pool, extra, Gather::Work, Gather::Mine, &g);
    EXPECT_EQ(g.arrived.load(), extra + 1);
    EXPECT_EQ(g.mineCalls.load(), 1);
    EXPECT_FALSE(g.mineElsewhere);
    EXPECT_EQ(g.seen.size(), static_cast<std::size_t>(extra + 1));
  }
  // More than the pool has: the pool's threads and the caller's, no more.
  Gather g;
  g.want = 5;
  g.caller = std::this_thread::get_id();
  qzxf::detail::RunOnWorkers(pool, 100, Gather::Work, Gather::Mine, &g);
  EXPECT_EQ(g.arrived.load(), 5);
}

// Helpers that come when the calling thread has taken all the work: those that take a seat find
// nothing and leave, the rest never start, and none is still inside the work when the call
// returns.
struct TakenAtOnce {
  std::atomic<bool> taken{false};
  std::atomic<int> entered{0}, left{0};
  static void Work(void* p) {
    TakenAtOnce& t = *static_cast<TakenAtOnce*>(p);
    ++t.entered;
    if (!t.taken.load())  // came before the calling thread took it: waits for that
      while (!t.taken.load())
        std::this_thread::yield();
    ++t.left;
  }
  static void Mine(void* p) { static_cast<TakenAtOnce*>(p)->taken.store(true); }
};

TEST(RunOnWorkers, HelpersThatComeAfterTheWorkIsTakenLeaveAtOnce) {
  qzxf::Workers pool(8);
  int joined = 0;
  for (int round = 0; round < 200; ++round) {
    TakenAtOnce t;
    qzxf::detail::RunOnWorkers(pool, 7, TakenAtOnce::Work, TakenAtOnce::Mine, &t);
    const int entered = t.entered.load();
    EXPECT_EQ(t.left.load(), entered) << "round " << round << ": a helper outlived the call";
    joined += entered;
    ASSERT_LE(entered, 7);
  }
  std::printf("helpers that joined a call whose work was taken: %d in 200 calls\n", joined);
}

}  // namespace
