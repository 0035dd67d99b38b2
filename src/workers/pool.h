// The inside of a pool of workers: the jobs that calls offer, the threads that take them, and how
// long a thread spins before it sleeps.
#ifndef QZXF_SRC_WORKERS_POOL_H_
#define QZXF_SRC_WORKERS_POOL_H_

#include <atomic>

#include "qzxform/workers.h"
#include "workers/system.h"

namespace qzxf {
namespace detail {

// Spins of a waiting thread before it sleeps: about 120 us on a current x86 processor (a pause
// is about a hundred cycles), longer than the gap between a caller's stretches in a loop and
// about what a wake from sleep costs, so that a thread spins away at most what sleeping saves.
constexpr int kSpins = 4000;

// A call's offer of work to the pool's threads.
struct PoolJob {
  void (*work)(void*);
  void* arg;
  int wanted;                   // helpers still taken, under the pool's lock
  std::atomic<int> running{0};  // helpers that joined and have not yet returned
  PoolJob* next = nullptr;
};

struct WorkersAccess {
  static WorkersPool& Of(Workers& w) { return *w.pool_; }
};

struct WorkersPool {
  int threads = 1;  // in all, the calling thread among them
  Mutex mutex;
  Condition work;  // a job was offered, or the pool closes
  Condition done;  // a helper returned from a job
  PoolJob* first = nullptr;
  std::atomic<int> offered{0};  // helpers that the listed jobs still take, read by spinners
  std::atomic<bool> closing{false};
  int sleeping = 0;
  int started = 0;
  Thread** handles = nullptr;
};

}  // namespace detail
}  // namespace qzxf

#endif  // QZXF_SRC_WORKERS_POOL_H_
