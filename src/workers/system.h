// The few thread primitives that the library's threads are built on, with one implementation on
// the standard library (system_std.cpp) and one on the Windows API (system_win32.cpp: mingw-w64's
// win32 thread model has no std::thread); CMake builds one of the two. Nothing else in the
// library names a platform's threads.
#ifndef QZXF_SRC_WORKERS_SYSTEM_H_
#define QZXF_SRC_WORKERS_SYSTEM_H_

namespace qzxf {
namespace detail {

// The number of threads that the hardware runs at once, at least 1 and at most 1024.
int HardwareThreads();

// The calling process's id, which tells a child of fork from its parent.
int ProcessId() noexcept;

// Sleeps a millisecond or so.
void Nap() noexcept;

// Tells the processor that the caller is spinning on a value another thread will change.
void CpuRelax() noexcept;

// Lets another thread that waits for the caller's core run first; returns at once if none does.
void YieldCore() noexcept;

// A lock. Not recursive; never throws once made.
class Mutex {
 public:
  Mutex();
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  void Lock() noexcept;
  void Unlock() noexcept;

 private:
  friend class Condition;
  alignas(16) unsigned char storage_[64];
};

// A condition variable over a Mutex. Wait may return without a wake, so callers test in a loop.
class Condition {
 public:
  Condition();
  ~Condition();
  Condition(const Condition&) = delete;
  Condition& operator=(const Condition&) = delete;
  void Wait(Mutex& locked) noexcept;
  void WakeOne() noexcept;
  void WakeAll() noexcept;

 private:
  alignas(16) unsigned char storage_[64];
};

// A thread that runs work(arg), or nullptr when none can be started. Join waits for it to
// return and frees it; every started thread is joined once.
struct Thread;
Thread* StartThread(void (*work)(void*), void* arg) noexcept;
void JoinThread(Thread* thread) noexcept;
// Frees a thread without waiting for it: in a child of fork, where it never ran.
void LeaveThread(Thread* thread) noexcept;

// Holds a Mutex for a scope.
class Locked {
 public:
  explicit Locked(Mutex& m) noexcept : m_(m) { m_.Lock(); }
  ~Locked() { m_.Unlock(); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  Mutex& m_;
};

}  // namespace detail
}  // namespace qzxf

#endif  // QZXF_SRC_WORKERS_SYSTEM_H_
