// The threads of a one-call stretch on the Windows API, for toolchains whose standard library
// has no std::thread (mingw-w64's win32 thread model).
#include <process.h>
#include <windows.h>

#include <vector>

#include "image/threads.h"

namespace qzxf {
namespace detail {

namespace {

struct Start {
  void (*work)(void*);
  void* arg;
};

unsigned __stdcall Run(void* p) {
  const Start* s = static_cast<const Start*>(p);
  s->work(s->arg);
  return 0;
}

}  // namespace

int HardwareThreads() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  const DWORD n = info.dwNumberOfProcessors;
  return n == 0 ? 1 : n > 1024 ? 1024 : static_cast<int>(n);
}

void RunOnThreads(int extra, void (*work)(void*), void (*mine)(void*), void* arg) {
  Start start{work, arg};
  std::vector<HANDLE> threads;
  try {
    threads.reserve(static_cast<std::size_t>(extra));
  } catch (...) {
    extra = 0;
  }
  for (int i = 0; i < extra; ++i) {
    // _beginthreadex rather than CreateThread: the C runtime sets up its per-thread state.
    const uintptr_t h = _beginthreadex(nullptr, 0, Run, &start, 0, nullptr);
    if (h == 0)
      break;  // run with the threads that did start
    threads.push_back(reinterpret_cast<HANDLE>(h));
  }
  mine(arg);
  for (HANDLE h : threads) {
    WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
  }
}

}  // namespace detail
}  // namespace qzxf
