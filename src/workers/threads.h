// The threads of a one-call stretch: how many a call gets, running its work on threads of its
// own or on a caller's pool of workers, and the count of rows done that lets the calling thread
// report every thread's bands. Built on system.h, which holds every use of a platform's threads.
#ifndef QZXF_SRC_WORKERS_THREADS_H_
#define QZXF_SRC_WORKERS_THREADS_H_

#include <atomic>
#include <cstdint>

#include "qzxform/platform.h"
#include "workers/system.h"

namespace qzxf {

class Workers;

namespace detail {

// The least share worth a thread. A new thread of the call's own begins on its starter's core
// here and would wait there about 2 ms (14 of them 2.0 to 2.5 ms, bench/wake_bench.cpp) until
// the system moved one of them, so RunOnThreads has each first sleep and wakes it, which puts
// it on an idle core: 14 begin 0.4 to 0.6 ms after the call, 1 after 17 µs. But a woken thread
// too is put on its waker's core when the system finds no idle one at once, which here was the
// case for the only one of a second thread and for about one in three of 3 or more. So the
// share is counted in what bounds a call's time on one thread, the bytes it writes and the
// bytes of the source rows it reads, and bench/stretch_bench --shares (halvings and
// enlargements by 3/2, each call after a pause, load 11) found 4 threads of the call's own at
// 0.58 to 0.72 of one from 23 MB so counted (0.7 to 1.2 ms on one thread) and level at 11 MB,
// 8 threads at 0.45 to 0.58 from 46 MB; but 2 threads at 0.94 to 1.33 up to 92 MB (3.6 ms) and
// 0.55 to 0.91 from 96 MB. Hence one thread per 8 MB, and fewer than 4 only from 16 shares up.
// A pool's thread, spread over the cores long before the call, wakes in 55 to 75 µs from sleep
// and in a microsecond or two when spinning: there a second thread is level with one at 256 KB
// of destination a thread and faster from 512 KB (x0.70). A build may set either (to 1 for the
// thread sanitizer's tests, or with --shares to find where a thread pays).
#ifndef QZXF_OWN_THREAD_SHARE
#define QZXF_OWN_THREAD_SHARE (8 * 1024 * 1024)
#endif
#ifndef QZXF_POOL_THREAD_SHARE
#define QZXF_POOL_THREAD_SHARE (256 * 1024)
#endif
constexpr std::int64_t kOwnThreadShare = QZXF_OWN_THREAD_SHARE;
constexpr std::int64_t kPoolThreadShare = QZXF_POOL_THREAD_SHARE;
// Fewer than kOwnFewThreads threads of the call's own for a call below kOwnFewThreadsBytes: one.
constexpr int kOwnFewThreads = 4;
constexpr std::int64_t kOwnFewThreadsBytes = 16 * kOwnThreadShare;

// The threads in all for a call that writes `bytes` destination bytes in `rows` rows: `asked`
// (0: all that are available), at most `available`, at most one a row, at most one per
// `minShare` bytes, at least 1. Never more than it is given, whatever `asked` is.
int ThreadsFor(int asked, int available, std::int64_t bytes, qzxf_long rows,
               std::int64_t minShare) noexcept;

// The same for a stretch that writes `bytes` destination bytes and reads `read` bytes of source
// rows: on `workers` when it is set (threads 0 or 1: all of the pool's; shares of the bytes
// written), else on threads of the call's own (0: the hardware's count; shares of the bytes
// written and read), with the share measured for each.
int StretchThreads(int threads, const Workers* workers, std::int64_t bytes, qzxf_long rows,
                   std::int64_t read = 0) noexcept;

// Runs work(arg) on up to `extra` new threads and mine(arg) on the calling thread, and returns
// when every one of them has returned. The calling thread starts the new threads, waits (at
// most 1 ms, offering its core) until they sleep, wakes them and runs mine. A thread that cannot
// be started is left out, so the two must be able to share out whatever there is among however
// many threads run them. Neither may throw.
void RunOnThreads(int extra, void (*work)(void*), void (*mine)(void*), void* arg);

// The same on up to `extra` of the pool's threads, as many as are free. Run inside a PoolCall.
void RunOnWorkers(Workers& workers, int extra, void (*work)(void*), void (*mine)(void*), void* arg);

// A call on a pool from its start to its end (no pool: nothing), so that a destructor of the
// pool that comes meanwhile waits for the call to end before it frees what the call uses.
class PoolCall {
 public:
  explicit PoolCall(Workers* workers) noexcept;
  ~PoolCall();
  PoolCall(const PoolCall&) = delete;
  PoolCall& operator=(const PoolCall&) = delete;

 private:
  Workers* workers_;
};

// The rows that every thread finished, counted so that the calling thread can wait for the
// others' next band and report it.
class RowTally {
 public:
  // Any thread: adds finished rows and returns the new count.
  qzxf_long Add(qzxf_long rows) noexcept;
  // Any thread, after setting a flag that WaitPast's caller tests: wakes the waiter.
  void Wake() noexcept;
  // The calling thread: returns the count once it is past `seen` or `stop` is set.
  qzxf_long WaitPast(qzxf_long seen, const std::atomic<bool>& stop) noexcept;

 private:
  std::atomic<qzxf_long> count_{0};
  std::atomic<bool> waiting_{false};
  Mutex mutex_;
  Condition changed_;
};

}  // namespace detail
}  // namespace qzxf

#endif  // QZXF_SRC_WORKERS_THREADS_H_
