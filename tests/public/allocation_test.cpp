// The allocation base across threads: objects of every small size class and of a large one,
// created through Qzxf_nd's operator new on one thread and deleted on another (where the library
// keeps per-thread free lists, a block joins the list of the thread that frees it), with threads
// that end while their lists hold blocks. No block may be handed out twice while it is alive,
// and every object keeps its bytes until it is deleted. Seeded (tests/support/seed.h).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "qzxform/factor.h"
#include "support/seed.h"

namespace {

// An object of the library's base with N bytes of its own.
template <int N>
struct Sized : Qzxf_nd {
  unsigned char bytes[N];
};

// One live object: its address, size and the byte it was filled with.
struct Live {
  Qzxf_nd* p;
  unsigned char* bytes;
  int size;
  unsigned char fill;
};

constexpr int kSizes[] = {1, 8, 16, 17, 40, 64, 100, 200, 256, 257, 1000};

Live Make(int which, unsigned char fill) {
  Qzxf_nd* p = nullptr;
  unsigned char* bytes = nullptr;
  switch (which) {
#define QZXF_SIZED_CASE(i, n) \
  case i: {                   \
    auto* o = new Sized<n>;   \
    p = o;                    \
    bytes = o->bytes;         \
    break;                    \
  }
    QZXF_SIZED_CASE(0, 1)
    QZXF_SIZED_CASE(1, 8)
    QZXF_SIZED_CASE(2, 16)
    QZXF_SIZED_CASE(3, 17)
    QZXF_SIZED_CASE(4, 40)
    QZXF_SIZED_CASE(5, 64)
    QZXF_SIZED_CASE(6, 100)
    QZXF_SIZED_CASE(7, 200)
    QZXF_SIZED_CASE(8, 256)
    QZXF_SIZED_CASE(9, 257)
    default: {
      auto* o = new Sized<1000>;
      p = o;
      bytes = o->bytes;
      break;
    }
#undef QZXF_SIZED_CASE
  }
  for (int i = 0; i < kSizes[which]; ++i)
    bytes[i] = fill;
  return Live{p, bytes, which, fill};
}

bool Intact(const Live& o) {
  for (int i = 0; i < kSizes[o.size]; ++i) {
    if (o.bytes[i] != o.fill)
      return false;
  }
  return true;
}

TEST(AllocationBase, ObjectsMoveBetweenThreads) {
  const std::uint32_t seed = static_cast<std::uint32_t>(qzxf_test::RunSeed());
  constexpr int kThreads = 4;
  constexpr int kRounds = 40;
  constexpr int kPerRound = 300;
  std::mutex lock;
  std::set<const void*> alive;                      // every object alive now, on any thread
  std::vector<std::vector<Live>> handed(kThreads);  // objects for thread t to delete
  int duplicates = 0, damaged = 0;
  for (int round = 0; round < kRounds; ++round) {
    // Each round's threads are new: the last round's ended holding their lists.
    std::vector<std::thread> pool;
    for (int t = 0; t < kThreads; ++t) {
      pool.emplace_back([&, t, round] {
        std::mt19937 rng(seed + static_cast<std::uint32_t>(round * kThreads + t));
        std::vector<Live> mine;
        {
          std::lock_guard<std::mutex> g(lock);
          mine.swap(handed[static_cast<std::size_t>(t)]);
        }
        // Delete what another thread made, then make new objects, some for other threads.
        for (const Live& o : mine) {
          std::lock_guard<std::mutex> g(lock);
          damaged += Intact(o) ? 0 : 1;
          alive.erase(o.p);
          delete o.p;
        }
        std::vector<Live> kept;
        for (int i = 0; i < kPerRound; ++i) {
          const Live o = Make(static_cast<int>(rng() % 11), static_cast<unsigned char>(rng()));
          {
            std::lock_guard<std::mutex> g(lock);
            duplicates += alive.insert(o.p).second ? 0 : 1;
          }
          if (rng() % 3 == 0) {
            std::lock_guard<std::mutex> g(lock);
            handed[(static_cast<std::size_t>(t) + 1 + rng() % (kThreads - 1)) % kThreads].push_back(
                o);
          } else {
            kept.push_back(o);
          }
          if (!kept.empty() && rng() % 2 == 0) {
            const std::size_t k = rng() % kept.size();
            std::lock_guard<std::mutex> g(lock);
            damaged += Intact(kept[k]) ? 0 : 1;
            alive.erase(kept[k].p);
            delete kept[k].p;
            kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(k));
          }
        }
        std::lock_guard<std::mutex> g(lock);
        for (const Live& o : kept)
          handed[static_cast<std::size_t>(rng() % kThreads)].push_back(o);
      });
    }
    for (std::thread& th : pool)
      th.join();
  }
  for (std::vector<Live>& list : handed) {
    for (const Live& o : list) {
      damaged += Intact(o) ? 0 : 1;
      alive.erase(o.p);
      delete o.p;
    }
  }
  EXPECT_EQ(duplicates, 0) << "a live block was handed out again";
  EXPECT_EQ(damaged, 0) << "an object's bytes changed before its deletion";
  EXPECT_TRUE(alive.empty());
}

}  // namespace
