// A pool of workers: threads that take the jobs calls offer, spin a moment when there is none and
// then sleep; and a call's run on the pool, which works at once and waits only for the helpers
// that joined it.
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

#include "workers/threads.h"
#include "workers/pool.h"

namespace qzxf {

namespace {

constexpr int kMostThreads = 1024;

void Serve(void* p) {
  detail::WorkersPool& pool = *static_cast<detail::WorkersPool*>(p);
  for (;;) {
    for (int i = 0; i < detail::kSpins && pool.offered.load(std::memory_order_relaxed) == 0 &&
                    !pool.closing.load(std::memory_order_relaxed);
         ++i)
      detail::CpuRelax();
    pool.mutex.Lock();
    while (pool.first == nullptr && !pool.closing.load()) {
      ++pool.sleeping;
      pool.work.Wait(pool.mutex);
      --pool.sleeping;
    }
    detail::PoolJob* job = pool.first;
    if (job == nullptr) {  // closing
      pool.mutex.Unlock();
      return;
    }
    if (--job->wanted == 0)
      pool.first = job->next;
    pool.offered.fetch_sub(1);
    job->running.fetch_add(1);
    pool.mutex.Unlock();

    job->work(job->arg);
    // The job may end as soon as running reaches 0, so nothing of it is touched after; the
    // lock taken after the change means a caller that tested under it is asleep by the wake.
    job->running.fetch_sub(1);
    pool.mutex.Lock();
    pool.mutex.Unlock();
    pool.done.WakeAll();
  }
}

void Close(detail::WorkersPool& pool) noexcept {
  pool.mutex.Lock();
  pool.closing.store(true);
  pool.work.WakeAll();
  pool.mutex.Unlock();
  for (int i = 0; i < pool.started; ++i)
    detail::JoinThread(pool.handles[i]);
}

}  // namespace

Workers::Workers(int threads) : pool_(nullptr) {
  if (threads < 0)
    throw std::invalid_argument("qzxf::Workers: threads " + std::to_string(threads) +
                                " must be 0 (the hardware's count) or more");
  const int n = threads == 0 ? detail::HardwareThreads() : threads;
  detail::WorkersPool* pool = new detail::WorkersPool;
  pool->threads = n < kMostThreads ? n : kMostThreads;
  pool->handles = new (std::nothrow) detail::Thread*[static_cast<std::size_t>(pool->threads)];
  if (pool->handles == nullptr) {
    delete pool;
    throw std::bad_alloc();
  }
  for (int i = 1; i < pool->threads; ++i) {
    detail::Thread* t = detail::StartThread(Serve, pool);
    if (t == nullptr) {
      Close(*pool);
      const int started = pool->started;
      delete[] pool->handles;
      delete pool;
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                              "qzxf::Workers: only " + std::to_string(started + 1) + " of " +
                                  std::to_string(threads) + " threads could be started");
    }
    pool->handles[pool->started++] = t;
  }
  pool_ = pool;
}

Workers::~Workers() {
  Close(*pool_);
  delete[] pool_->handles;
  delete pool_;
}

int Workers::threads() const noexcept {
  return pool_->threads;
}

namespace detail {

void RunOnWorkers(Workers& workers, int extra, void (*work)(void*), void (*mine)(void*),
                  void* arg) {
  detail::WorkersPool& pool = WorkersAccess::Of(workers);
  if (extra > pool.threads - 1)
    extra = pool.threads - 1;
  if (extra < 1) {
    mine(arg);
    return;
  }
  PoolJob job{work, arg, extra};
  pool.mutex.Lock();
  PoolJob** end = &pool.first;
  while (*end != nullptr)
    end = &(*end)->next;
  *end = &job;
  pool.offered.fetch_add(extra);
  for (int i = 0, n = pool.sleeping < extra ? pool.sleeping : extra; i < n; ++i)
    pool.work.WakeOne();
  pool.mutex.Unlock();

  mine(arg);

  // No helper joins after this; those that joined are finishing their last band.
  pool.mutex.Lock();
  if (job.wanted > 0) {
    PoolJob** at = &pool.first;
    while (*at != &job)
      at = &(*at)->next;
    *at = job.next;
    pool.offered.fetch_sub(job.wanted);
    job.wanted = 0;
  }
  pool.mutex.Unlock();
  for (int i = 0; i < kSpins && job.running.load() > 0; ++i)
    CpuRelax();
  pool.mutex.Lock();
  while (job.running.load() > 0)
    pool.done.Wait(pool.mutex);
  pool.mutex.Unlock();
}

}  // namespace detail
}  // namespace qzxf
