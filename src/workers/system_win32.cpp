// The thread primitives on the Windows API, for toolchains whose standard library has no
// std::thread (mingw-w64's win32 thread model): slim reader/writer locks and condition variables
// (Windows Vista and later), threads from _beginthreadex.
#if !defined(_WIN32_WINNT) || _WIN32_WINNT < 0x0600
#undef _WIN32_WINNT
#define _WIN32_WINNT 0x0600
#endif
#include <process.h>
#include <windows.h>

#include <new>

#include "workers/system.h"

namespace qzxf {
namespace detail {

namespace {

SRWLOCK* M(unsigned char* storage) {
  return std::launder(reinterpret_cast<SRWLOCK*>(storage));
}
CONDITION_VARIABLE* C(unsigned char* storage) {
  return std::launder(reinterpret_cast<CONDITION_VARIABLE*>(storage));
}

}  // namespace

int HardwareThreads() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  const DWORD n = info.dwNumberOfProcessors;
  return n == 0 ? 1 : n > 1024 ? 1024 : static_cast<int>(n);
}

int ProcessId() noexcept {
  return static_cast<int>(GetCurrentProcessId());
}

void Nap() noexcept {
  Sleep(1);
}

void YieldCore() noexcept {
  SwitchToThread();
}

void CpuRelax() noexcept {
  YieldProcessor();
}

static_assert(sizeof(SRWLOCK) <= 64 && sizeof(CONDITION_VARIABLE) <= 64, "storage too small");

Mutex::Mutex() {
  InitializeSRWLock(new (storage_) SRWLOCK);
}
Mutex::~Mutex() {}
void Mutex::Lock() noexcept {
  AcquireSRWLockExclusive(M(storage_));
}
void Mutex::Unlock() noexcept {
  ReleaseSRWLockExclusive(M(storage_));
}

Condition::Condition() {
  InitializeConditionVariable(new (storage_) CONDITION_VARIABLE);
}
Condition::~Condition() {}
void Condition::Wait(Mutex& locked) noexcept {
  SleepConditionVariableSRW(C(storage_), M(locked.storage_), INFINITE, 0);
}
void Condition::WakeOne() noexcept {
  WakeConditionVariable(C(storage_));
}
void Condition::WakeAll() noexcept {
  WakeAllConditionVariable(C(storage_));
}

struct Thread {
  void (*work)(void*);
  void* arg;
  HANDLE handle;
};

namespace {

unsigned __stdcall Run(void* p) {
  const Thread* t = static_cast<const Thread*>(p);
  t->work(t->arg);
  return 0;
}

}  // namespace

Thread* StartThread(void (*work)(void*), void* arg) noexcept {
  Thread* t = new (std::nothrow) Thread{work, arg, nullptr};
  if (t == nullptr)
    return nullptr;
  // _beginthreadex rather than CreateThread: the C runtime sets up its per-thread state.
  const uintptr_t h = _beginthreadex(nullptr, 0, Run, t, 0, nullptr);
  if (h == 0) {
    delete t;
    return nullptr;
  }
  t->handle = reinterpret_cast<HANDLE>(h);  // the thread reads only work and arg
  return t;
}

void JoinThread(Thread* thread) noexcept {
  WaitForSingleObject(thread->handle, INFINITE);
  CloseHandle(thread->handle);
  delete thread;
}

void LeaveThread(Thread* thread) noexcept {
  CloseHandle(thread->handle);
  delete thread;
}

}  // namespace detail
}  // namespace qzxf
