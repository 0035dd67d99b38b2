// How many threads a call gets, a call's own threads (each put to sleep and woken, so that the
// system puts it on an idle core), and the tally of rows done.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <limits>
#include <new>

#include "qzxform/workers.h"
#include "workers/pool.h"
#include "workers/threads.h"

namespace qzxf {
namespace detail {

int ThreadsFor(int asked, int available, std::int64_t bytes, qzxf_long rows,
               std::int64_t minShare) noexcept {
  std::int64_t n = asked == 0 || asked > available ? available : asked;
  if (n > rows)
    n = rows;
  const std::int64_t fed = minShare > 0 ? bytes / minShare : n;
  if (n > fed)
    n = fed;
  return n < 1 ? 1 : static_cast<int>(n);
}

int StretchThreads(int threads, const Workers* workers, std::int64_t bytes, qzxf_long rows,
                   std::int64_t read) noexcept {
  if (workers != nullptr)
    return ThreadsFor(threads == 1 ? 0 : threads, workers->threads(), bytes, rows,
                      kPoolThreadShare);
  // Asking the system for its count costs microseconds, as much as a small call: only a call
  // that could have a second thread asks.
  const std::int64_t most = std::numeric_limits<std::int64_t>::max();
  const std::int64_t touched = read > most - bytes ? most : bytes + read;
  if (ThreadsFor(threads, 2, touched, rows, kOwnThreadShare) == 1)
    return 1;
  const int n = ThreadsFor(threads, HardwareThreads(), touched, rows, kOwnThreadShare);
  return n < kOwnFewThreads && touched < kOwnFewThreadsBytes ? 1 : n;
}

namespace {

// A new thread begins on its starter's core and would wait there for milliseconds until the
// system moved one of them, whereas a woken thread is put on an idle core at once: so every new
// thread first sleeps, the calling thread offers its core until they are all asleep, and then
// wakes them.
struct Flock {
  void (*work)(void*);
  void* arg;
  std::atomic<int> waiting{0};
  bool go = false;  // under mutex
  Mutex mutex;
  Condition woken;

  static void Run(void* p) {
    Flock& flock = *static_cast<Flock*>(p);
    flock.mutex.Lock();
    flock.waiting.fetch_add(1);
    while (!flock.go)
      flock.woken.Wait(flock.mutex);
    flock.mutex.Unlock();
    flock.work(flock.arg);
  }
};

}  // namespace

void RunOnThreads(int extra, void (*work)(void*), void (*mine)(void*), void* arg) {
  Flock flock;
  flock.work = work;
  flock.arg = arg;
  Thread** threads = new (std::nothrow) Thread*[static_cast<std::size_t>(extra > 0 ? extra : 0)];
  int started = 0;
  if (threads != nullptr) {
    for (; started < extra; ++started) {
      threads[started] = StartThread(&Flock::Run, &flock);
      if (threads[started] == nullptr)
        break;
    }
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
  while (flock.waiting.load() < started && std::chrono::steady_clock::now() < until)
    YieldCore();
  flock.mutex.Lock();
  flock.go = true;
  flock.mutex.Unlock();
  flock.woken.WakeAll();
  mine(arg);
  for (int i = 0; i < started; ++i)
    JoinThread(threads[i]);
  delete[] threads;
}

qzxf_long RowTally::Add(qzxf_long rows) noexcept {
  const qzxf_long now = count_.fetch_add(rows) + rows;
  Wake();
  return now;
}

void RowTally::Wake() noexcept {
  // The waiter sets waiting_ before it tests, and tests under the lock: taking the lock here
  // after the change means the waiter either sees the change or is asleep and gets the wake.
  if (waiting_.load()) {
    mutex_.Lock();
    mutex_.Unlock();
    changed_.WakeAll();
  }
}

qzxf_long RowTally::WaitPast(qzxf_long seen, const std::atomic<bool>& stop) noexcept {
  if (SpinFor([&] { return count_.load() > seen || stop.load(); }))
    return count_.load();
  waiting_.store(true);
  mutex_.Lock();
  qzxf_long now = count_.load();
  while (now <= seen && !stop.load()) {
    changed_.Wait(mutex_);
    now = count_.load();
  }
  mutex_.Unlock();
  waiting_.store(false);
  return now;
}

}  // namespace detail
}  // namespace qzxf
