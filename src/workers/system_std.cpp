// The thread primitives on the standard library's threads.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "workers/system.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__unix__) || defined(__APPLE__)
#include <unistd.h>
#endif

namespace qzxf {
namespace detail {

namespace {

// Each object is built by placement new in its wrapper's byte array and reached again through M
// and C, so the header shared with the other implementation needs no standard thread type.
std::mutex& M(unsigned char* storage) {
  return *std::launder(reinterpret_cast<std::mutex*>(storage));
}
std::condition_variable& C(unsigned char* storage) {
  return *std::launder(reinterpret_cast<std::condition_variable*>(storage));
}

}  // namespace

int HardwareThreads() {
  const unsigned n = std::thread::hardware_concurrency();
  // The standard call may give 0 when the count is unknown; that becomes 1.
  return n == 0 ? 1 : n > 1024 ? 1024 : static_cast<int>(n);
}

int ProcessId() noexcept {
#if defined(__unix__) || defined(__APPLE__)
  return static_cast<int>(getpid());
#else
  return 0;  // no fork
#endif
}

void Nap() noexcept {
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void YieldCore() noexcept {
  std::this_thread::yield();
}

void CpuRelax() noexcept {
#if defined(__SSE2__)
  _mm_pause();
#endif
}

static_assert(sizeof(std::mutex) <= 64 && alignof(std::mutex) <= 16, "Mutex storage too small");
static_assert(sizeof(std::condition_variable) <= 64 && alignof(std::condition_variable) <= 16,
              "Condition storage too small");

Mutex::Mutex() {
  new (storage_) std::mutex;
}
Mutex::~Mutex() {
  M(storage_).~mutex();
}
void Mutex::Lock() noexcept {
  M(storage_).lock();  // a lock that cannot be taken would be a deadlock; std::terminate is right
}
void Mutex::Unlock() noexcept {
  M(storage_).unlock();
}

Condition::Condition() {
  new (storage_) std::condition_variable;
}
Condition::~Condition() {
  C(storage_).~condition_variable();
}
void Condition::Wait(Mutex& locked) noexcept {
  // The caller already holds the mutex, so the lock adopts it instead of taking it a second time.
  std::unique_lock<std::mutex> lock(M(locked.storage_), std::adopt_lock);
  C(storage_).wait(lock);
  // Drops ownership without unlocking: the destructor would otherwise release a mutex that the
  // caller still expects to hold.
  lock.release();
}
void Condition::WakeOne() noexcept {
  C(storage_).notify_one();
}
void Condition::WakeAll() noexcept {
  C(storage_).notify_all();
}

struct Thread {
  std::thread thread;
};

Thread* StartThread(void (*work)(void*), void* arg) noexcept {
  try {
    // A failed allocation or a refused thread both end as nullptr.
    return new Thread{std::thread(work, arg)};
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
  return nullptr;
}

void JoinThread(Thread* thread) noexcept {
  // Destroying a std::thread that is still joinable calls std::terminate, so the join comes first.
  thread->thread.join();
  delete thread;
}

void LeaveThread(Thread* thread) noexcept {
  // The child has no record of the thread (its stack was reclaimed at the fork), so neither a
  // join nor a detach may look for one: the memory is freed without running the destructor,
  // which would end the program for a thread never joined.
  ::operator delete(static_cast<void*>(thread));
}

}  // namespace detail
}  // namespace qzxf
