// The engine's coordinate tables are its only arrays: every one that it allocates is deleted by
// the time the engine goes, through refills, copies, assignments and failed allocations alike.
// The program's array new and delete are replaced to count the arrays alive; the library is
// linked statically here, so its own table allocations come through them on every platform.
// Valgrind and ThreadSanitizer bring their own (valgrind checks for leaks itself); the test then
// says that it is skipped.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "qzxform/stretch.h"

namespace {

std::atomic<long> g_arrays{0};

}  // namespace

// ThreadSanitizer's runtime defines array new too, and not weakly: there these give way.
#if defined(__SANITIZE_THREAD__)
#define QZXF_GIVES_WAY __attribute__((weak))
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QZXF_GIVES_WAY __attribute__((weak))
#endif
#endif
#ifndef QZXF_GIVES_WAY
#define QZXF_GIVES_WAY
#endif

QZXF_GIVES_WAY void* operator new[](std::size_t n) {
  void* p = std::malloc(n != 0 ? n : 1);
  if (p == nullptr)
    throw std::bad_alloc();
  ++g_arrays;
  return p;
}

QZXF_GIVES_WAY void operator delete[](void* p) noexcept {
  if (p == nullptr)
    return;
  --g_arrays;
  std::free(p);
}

QZXF_GIVES_WAY void operator delete[](void* p, std::size_t) noexcept {
  operator delete[](p);
}

// The nothrow forms too (the pool of workers allocates with them): AddressSanitizer's own
// nothrow array new does not call the one above, and its arrays would reach the delete above.
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  void* p = std::malloc(n != 0 ? n : 1);
  if (p != nullptr)
    ++g_arrays;
  return p;
}

void operator delete[](void* p, const std::nothrow_t&) noexcept {
  operator delete[](p);
}

namespace {

// Both sites without planes: a stretch builds its tables and does nothing else.
struct NoPlanes : QZXFPLANESITE {
  int GetPlaneCount() override { return 0; }
  QZXFPLANE* CreatePlane(int) override { return nullptr; }
};

// Whether array new is the one above, called as the library calls it (not inlined here).
bool Counted() {
  void* (*volatile allocate)(std::size_t) = &::operator new[];
  void (*volatile release)(void*) noexcept = &::operator delete[];
  const long was = g_arrays;
  void* p = allocate(1);
  const bool counted = g_arrays != was;
  release(p);
  return counted;
}

TEST(EngineTables, AllGoWithTheEngine) {
  if (!Counted())
    GTEST_SKIP() << "array new is a memory checker's, which reports leaks itself";
  NoPlanes site;
  const QZXFORM xform(tagRECT{0, 0, 10, 10}, tagRECT{0, 0, 25, 7});
  const long before = g_arrays;
  {
    QZXFSTR engine(xform, site, 0);
    engine.Stretch(site, tagRECT{0, 0, 10, 5}, nullptr);
    EXPECT_EQ(g_arrays - before, 2) << "an x and a y table";
    engine.Stretch(site, tagRECT{0, 0, 30, 40}, nullptr);  // both grow: new tables
    EXPECT_EQ(g_arrays - before, 2);
    QZXFSTR copy(engine);
    copy.Stretch(site, tagRECT{0, 0, 4, 4}, nullptr);
    EXPECT_EQ(g_arrays - before, 4);
    engine = copy;  // the old transform's tables go
    EXPECT_EQ(g_arrays - before, 2);
    engine.Stretch(site, tagRECT{0, 0, 4, 4}, nullptr);
    // 2^32 - 1 rows: the y table cannot be had, and the new x table goes with it.
    EXPECT_THROW(engine.Stretch(site, tagRECT{0, -0x7FFFFFFF - 1, 6, 0x7FFFFFFF}, nullptr),
                 std::bad_alloc);
    EXPECT_EQ(g_arrays - before, 2) << "the copy's";
  }
  EXPECT_EQ(g_arrays - before, 0);
}

}  // namespace
