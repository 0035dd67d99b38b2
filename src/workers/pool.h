// The inside of a pool of workers: the slots in which calls offer seats to the pool's threads,
// the one wake that tells every thread of a new offer, and how long a thread spins before it
// sleeps.
#ifndef QZXF_SRC_WORKERS_POOL_H_
#define QZXF_SRC_WORKERS_POOL_H_

#include <atomic>
#include <chrono>
#include <cstdint>

#include "qzxform/workers.h"
#include "workers/system.h"

namespace qzxf {
namespace detail {

// How long a thread with nothing to do spins before it sleeps: longer than the gap between a
// caller's stretches in a loop, so that back-to-back calls find their helpers awake, and short
// enough that an idle pool costs no processor time to speak of (bench/wake_bench.cpp
// measures both).
constexpr std::int64_t kSpinNanoseconds = 300 * 1000;

// Spins until done() or kSpinNanoseconds have passed; returns done(). Every few microseconds
// the spinner offers its core to any thread waiting for it: the system may have put a thread of
// the same call there (woken helpers shared a core here), which would otherwise wait the whole
// spin to finish its band, and hold the call as long.
template <class Done>
bool SpinFor(Done done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(kSpinNanoseconds);
  for (int i = 1; !done(); ++i) {
    CpuRelax();
    if (i % 64 == 0) {
      if (std::chrono::steady_clock::now() > until)
        return done();
      YieldCore();
    }
  }
  return true;
}

// Calls that can offer seats at once; a call that finds every slot taken runs on its own thread.
constexpr int kSlots = 16;

// One call's offer of work. The slot belongs to the pool, so a thread may look at it whatever
// became of the call: a seat is taken by lowering `seats` while counted in `inside`, and work
// and arg are read only by a thread that took a seat.
struct PoolSlot {
  std::atomic<bool> taken{false};  // by a call, from its offer until its helpers left
  std::atomic<int> seats{0};       // helpers the call still takes
  std::atomic<int> inside{0};      // threads between looking at the seats and leaving
  std::atomic<bool> callerAsleep{false};
  std::atomic<void (*)(void*)> work{nullptr};
  std::atomic<void*> arg{nullptr};
};

struct WorkersAccess {
  static WorkersPool& Of(Workers& w) { return *w.pool_; }
};

struct WorkersPool;

// One of the pool's threads: where it starts looking for seats, so that threads spread out.
struct PoolHelper {
  WorkersPool* pool;
  int index;
  Thread* thread;
};

struct WorkersPool {
  int threads = 1;  // in all, the calling thread among them
  int process = 0;  // the process that started the threads: a child of fork has none of them
  PoolSlot slots[kSlots];
  std::atomic<std::uint32_t> offers{0};  // raised by every offer; the pool's threads watch it
  std::atomic<int> sleeping{0};          // pool threads asleep or about to sleep on `work`
  std::atomic<int> calls{0};             // calls running on the pool
  std::atomic<bool> closing{false};
  Mutex mutex;
  Condition work;  // a new offer, or the pool closes
  Condition done;  // a helper left a slot whose caller sleeps
  int started = 0;
  PoolHelper* helpers = nullptr;
};

}  // namespace detail
}  // namespace qzxf

#endif  // QZXF_SRC_WORKERS_POOL_H_
