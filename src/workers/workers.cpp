// A pool of workers: threads that take the seats calls offer, spin a moment when there is none
// and then sleep; and a call's run on the pool, which works at once and waits only for the
// helpers that took a seat. An offer is one store and one wake for every sleeping thread; seats
// are taken without the pool's lock.
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

#include "workers/pool.h"
#include "workers/threads.h"

namespace qzxf {

namespace {

constexpr int kMostThreads = 1024;

// Takes a seat of `slot` and runs its work, or returns false when it has none left.
bool Serve(detail::WorkersPool& pool, detail::PoolSlot& slot) {
  // Counted in `inside` before looking at the seats: a caller that closed its seats and then
  // finds `inside` at 0 knows that no thread will run its work.
  slot.inside.fetch_add(1);
  int seats = slot.seats.load();
  while (seats > 0 && !slot.seats.compare_exchange_weak(seats, seats - 1)) {
  }
  if (seats > 0)
    slot.work.load()(slot.arg.load());
  slot.inside.fetch_sub(1);
  // The slot is the pool's, so it may be read after the call's last seat was left; the lock
  // taken after the change means a caller that tested under it is asleep by the wake.
  if (slot.callerAsleep.load()) {
    pool.mutex.Lock();
    pool.mutex.Unlock();
    pool.done.WakeAll();
  }
  return seats > 0;
}

// Takes one seat of every offer that has one, starting at the helper's own slot.
bool ServeAny(detail::WorkersPool& pool, int from) {
  bool served = false;
  for (int k = 0; k < detail::kSlots; ++k) {
    detail::PoolSlot& slot = pool.slots[(from + k) % detail::kSlots];
    if (slot.seats.load(std::memory_order_relaxed) > 0 && Serve(pool, slot))
      served = true;
  }
  return served;
}

// Wakes `count` of the `sleeping` threads: one at a time when they are few, else all at once,
// since a wake costs the waker about 13 µs here and one wake of all about 7 µs a thread (so a
// call wakes no more than it has seats for, unless that costs more). The lock taken after the
// change that the sleepers test means that each of them either sees the change or is asleep by
// the wake.
void WakeSleepers(detail::WorkersPool& pool, int count, int sleeping) {
  pool.mutex.Lock();
  pool.mutex.Unlock();
  if (2 * count > sleeping) {
    pool.work.WakeAll();
    return;
  }
  for (int i = 0; i < count; ++i)
    pool.work.WakeOne();
}

void Help(void* p) {
  const detail::PoolHelper& me = *static_cast<detail::PoolHelper*>(p);
  detail::WorkersPool& pool = *me.pool;
  for (;;) {
    // An offer made after this load raises `offers` past `seen`; one made before is in a slot.
    const std::uint32_t seen = pool.offers.load();
    if (ServeAny(pool, me.index))
      continue;
    if (pool.closing.load())
      return;
    if (detail::SpinFor([&] {
          return pool.offers.load(std::memory_order_relaxed) != seen ||
                 pool.closing.load(std::memory_order_relaxed);
        }))
      continue;
    // Counted as sleeping before the test: an offer either shows here or finds the count and
    // wakes every sleeper under the lock.
    pool.sleeping.fetch_add(1);
    pool.mutex.Lock();
    while (pool.offers.load() == seen && !pool.closing.load())
      pool.work.Wait(pool.mutex);
    pool.mutex.Unlock();
    pool.sleeping.fetch_sub(1);
  }
}

void Close(detail::WorkersPool& pool) noexcept {
  pool.mutex.Lock();
  pool.closing.store(true);
  pool.work.WakeAll();
  pool.mutex.Unlock();
  for (int i = 0; i < pool.started; ++i)
    detail::JoinThread(pool.helpers[i].thread);
}

}  // namespace

Workers::Workers(int threads) : pool_(nullptr) {
  if (threads < 0)
    throw std::invalid_argument("qzxf::Workers: threads " + std::to_string(threads) +
                                " must be 0 (the hardware's count) or more");
  const int n = threads == 0 ? detail::HardwareThreads() : threads;
  detail::WorkersPool* pool = new detail::WorkersPool;
  pool->threads = n < kMostThreads ? n : kMostThreads;
  pool->process = detail::ProcessId();
  pool->helpers = new (std::nothrow) detail::PoolHelper[static_cast<std::size_t>(pool->threads)];
  if (pool->helpers == nullptr) {
    delete pool;
    throw std::bad_alloc();
  }
  for (int i = 1; i < pool->threads; ++i) {
    detail::PoolHelper& h = pool->helpers[pool->started];
    h = detail::PoolHelper{pool, pool->started, nullptr};
    h.thread = detail::StartThread(Help, &h);
    if (h.thread == nullptr) {
      Close(*pool);
      const int started = pool->started;
      delete[] pool->helpers;
      delete pool;
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                              "qzxf::Workers: only " + std::to_string(started + 1) + " of " +
                                  std::to_string(threads) + " threads could be started");
    }
    ++pool->started;
  }
  pool_ = pool;
}

Workers::~Workers() {
  detail::WorkersPool* pool = pool_;
  if (pool->process != detail::ProcessId()) {
    // A child of fork holds a copy of the pool but none of its threads, and a lock or a
    // condition may be in the state a vanished thread left it in: the threads' records are
    // freed without a join and the rest without touching the lock or the conditions.
    for (int i = 0; i < pool->started; ++i)
      detail::LeaveThread(pool->helpers[i].thread);
    delete[] pool->helpers;
    void* memory = static_cast<void*>(pool);
    if constexpr (alignof(detail::WorkersPool) > __STDCPP_DEFAULT_NEW_ALIGNMENT__)
      ::operator delete(memory, std::align_val_t(alignof(detail::WorkersPool)));
    else
      ::operator delete(memory);
    return;
  }
  // A call still running would use the pool after it is freed: it is waited for.
  pool->closing.store(true);
  while (pool->calls.load() != 0)
    detail::Nap();
  Close(*pool);
  delete[] pool->helpers;
  delete pool;
}

int Workers::threads() const noexcept {
  return pool_->threads;
}

namespace detail {

namespace {

// A free slot for a call, or nullptr when every slot is taken.
PoolSlot* TakeSlot(WorkersPool& pool) {
  for (PoolSlot& slot : pool.slots) {
    bool taken = false;
    if (!slot.taken.load(std::memory_order_relaxed) &&
        slot.taken.compare_exchange_strong(taken, true))
      return &slot;
  }
  return nullptr;
}

// Closes the slot's seats and waits until no thread is inside it: helpers that took a seat are
// finishing their last band, the others leave at once.
void CloseSlot(WorkersPool& pool, PoolSlot& slot) {
  slot.seats.exchange(0);
  if (!SpinFor([&] { return slot.inside.load() == 0; })) {
    slot.callerAsleep.store(true);
    pool.mutex.Lock();
    while (slot.inside.load() > 0)
      pool.done.Wait(pool.mutex);
    pool.mutex.Unlock();
    slot.callerAsleep.store(false);
  }
  slot.taken.store(false);
}

}  // namespace

void RunOnWorkers(Workers& workers, int extra, void (*work)(void*), void (*mine)(void*),
                  void* arg) {
  WorkersPool& pool = WorkersAccess::Of(workers);
  if (extra > pool.threads - 1)
    extra = pool.threads - 1;
  // A child of fork has none of the pool's threads, and its copy of the lock may be held by one
  // that vanished: the calling thread does all the work there.
  PoolSlot* slot =
      extra < 1 || pool.closing.load() || pool.process != ProcessId() ? nullptr : TakeSlot(pool);
  if (slot != nullptr) {
    slot->work.store(work);
    slot->arg.store(arg);
    slot->seats.store(extra);
    pool.offers.fetch_add(1);
    const int sleeping = pool.sleeping.load();
    if (sleeping > 0)
      WakeSleepers(pool, extra, sleeping);
  }
  mine(arg);
  if (slot != nullptr)
    CloseSlot(pool, *slot);
}

PoolCall::PoolCall(Workers* workers) noexcept : workers_(workers) {
  if (workers_ != nullptr)
    WorkersAccess::Of(*workers_).calls.fetch_add(1);
}

PoolCall::~PoolCall() {
  // The last touch of the pool: a destructor waiting for the call may free it from here on.
  if (workers_ != nullptr)
    WorkersAccess::Of(*workers_).calls.fetch_sub(1);
}

}  // namespace detail
}  // namespace qzxf
