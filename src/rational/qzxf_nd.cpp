// The allocation base shared by the value classes and the caller-implemented interfaces: one
// pair of heap operators, defined here so that objects created on either side of the library
// boundary are freed by the same heap.
//
// A stretch creates and deletes three of the caller's blocks per run, so the heap's cost counts
// in every step. Where the platform has cheap thread-local storage (ELF's initial-exec model),
// small blocks freed on a thread go onto that thread's free list, from which the thread's next
// allocations of that size class are served. A block remembers its size class in a header, so a
// block may be freed on any thread: it joins the list of the thread that frees it. The lists are
// bounded; what a thread still holds when it ends goes back to the heap. The lists are off on
// Windows (a DLL's thread-local objects with destructors go through emulation there), in
// sanitizer builds and with QZXF_NO_SMALL_OBJECT_CACHE, so that a heap checker sees every block
// used after its deletion.
#include <cstddef>
#include <cstdint>
#include <new>

#include "platform_internal.h"
#include "qzxform/factor.h"
#include "rational/int_math.h"

#if !defined(QZXF_NO_SMALL_OBJECT_CACHE) && !defined(QZXF_UNDER_SANITIZER) && \
    defined(QZXF_HAVE_INITIAL_EXEC_TLS)
#define QZXF_FREE_LISTS 1
#endif

#if defined(QZXF_FREE_LISTS)

namespace {

// Blocks of up to kMaxSmall bytes fall into classes of kGranule bytes; the header in front of
// each block keeps its class (kLarge for a block from the heap alone) and the alignment that
// operator new promises.
constexpr std::size_t kGranule = 16;
constexpr std::size_t kClasses = 16;
constexpr std::size_t kMaxSmall = kGranule * kClasses;
constexpr std::size_t kHeader = alignof(std::max_align_t) > 16 ? alignof(std::max_align_t) : 16;
constexpr std::uint32_t kLarge = 0xFFFFFFFFu;
// The longest list per class: enough for the objects that a few cursors hold at once.
constexpr std::uint32_t kMaxListed = 64;

struct Header {
  std::uint32_t sizeClass;
};

struct FreeBlock {
  FreeBlock* next;
};

// One thread's lists. Trivially destructible, so that reaching it costs one thread-pointer
// relative access; a separate object with a destructor (Flush) hands the lists back to the heap
// when the thread ends, after which the thread frees straight to the heap.
struct Lists {
  FreeBlock* head[kClasses];
  std::uint32_t count[kClasses];
  int state;  // 0: not yet used on this thread, 1: in use, 2: the thread is ending
};

QZXF_TLS_INITIAL_EXEC thread_local Lists lists = {};

void ReleaseAll() {
  for (std::size_t c = 0; c < kClasses; ++c) {
    while (lists.head[c] != nullptr) {
      FreeBlock* b = lists.head[c];
      lists.head[c] = b->next;
      ::operator delete(reinterpret_cast<unsigned char*>(b) - kHeader);
    }
    lists.count[c] = 0;
  }
}

struct Flush {
  ~Flush() {
    ReleaseAll();
    lists.state = 2;
  }
};

// Puts a block of class c on this thread's list when the list is in use and has room.
inline bool PushFree(void* p, std::uint32_t c) {
  if (lists.state != 1 || lists.count[c] >= kMaxListed)
    return false;
  FreeBlock* b = static_cast<FreeBlock*>(p);
  b->next = lists.head[c];
  lists.head[c] = b;
  ++lists.count[c];
  return true;
}

// The first use on a thread creates its Flush, which registers the thread-exit release. Kept
// out of line, with the heap's own delete, so that the operators' common paths save no
// registers.
QZXF_NOINLINE void StartLists() {
  static thread_local Flush flush;
  (void)&flush;
  lists.state = 1;
}

QZXF_NOINLINE void FreeToHeap(unsigned char* raw) {
  ::operator delete(raw);
}

// Frees a small block of class c when its list cannot take it: the thread's first free, a full
// list or an ending thread.
QZXF_NOINLINE void FreeSlow(void* p, unsigned char* raw, std::uint32_t c) {
  if (lists.state == 0)
    StartLists();
  if (PushFree(p, c))
    return;
  FreeToHeap(raw);
}

void* Allocate(std::size_t size, std::uint32_t sizeClass) {
  unsigned char* raw = static_cast<unsigned char*>(::operator new(size + kHeader));
  reinterpret_cast<Header*>(raw)->sizeClass = sizeClass;
  return raw + kHeader;
}

}  // namespace

void* Qzxf_nd::operator new(std::size_t size) {
  if (size > kMaxSmall)
    return Allocate(size, kLarge);
  const std::uint32_t c = static_cast<std::uint32_t>(size == 0 ? 0 : (size - 1) / kGranule);
  FreeBlock* b = lists.head[c];
  if (b != nullptr) {
    lists.head[c] = b->next;
    --lists.count[c];
    return b;
  }
  return Allocate((static_cast<std::size_t>(c) + 1) * kGranule, c);
}

void Qzxf_nd::operator delete(void* p) {
  if (p == nullptr)
    return;
  unsigned char* raw = static_cast<unsigned char*>(p) - kHeader;
  const std::uint32_t c = reinterpret_cast<const Header*>(raw)->sizeClass;
  if (c == kLarge) {
    FreeToHeap(raw);
    return;
  }
  QZXF_ASSERT(c < kClasses);
  if (PushFree(p, c))
    return;
  FreeSlow(p, raw, c);
}

#else

void* Qzxf_nd::operator new(std::size_t size) {
  return ::operator new(size);
}

void Qzxf_nd::operator delete(void* p) {
  ::operator delete(p);
}

#endif
