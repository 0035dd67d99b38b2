// The threads of a one-call stretch on the standard library's threads.
#include <system_error>
#include <thread>
#include <vector>

#include "image/threads.h"

namespace qzxf {
namespace detail {

int HardwareThreads() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n > 1024 ? 1024 : static_cast<int>(n);
}

void RunOnThreads(int extra, void (*work)(void*), void (*mine)(void*), void* arg) {
  std::vector<std::thread> threads;
  try {
    threads.reserve(static_cast<std::size_t>(extra));
    for (int i = 0; i < extra; ++i)
      threads.emplace_back(work, arg);
  } catch (const std::system_error&) {
    // Run with the threads that did start.
  } catch (const std::bad_alloc&) {
  }
  mine(arg);
  for (std::thread& t : threads)
    t.join();
}

}  // namespace detail
}  // namespace qzxf
