// The threads of a one-call stretch: the only place that starts threads, with one implementation
// on the standard library's threads and one on the Windows API (mingw-w64's win32 thread model
// has no std::thread); CMake builds one of the two.
#ifndef QZXF_SRC_IMAGE_THREADS_H_
#define QZXF_SRC_IMAGE_THREADS_H_

namespace qzxf {
namespace detail {

// The number of threads that the hardware runs at once, at least 1.
int HardwareThreads();

// Runs work(arg) on up to `extra` new threads and mine(arg) on the calling thread, and returns
// when every one of them has returned. A thread that cannot be started is left out, so the two
// must be able to share out whatever there is among however many threads run them. Neither may
// throw.
void RunOnThreads(int extra, void (*work)(void*), void (*mine)(void*), void* arg);

}  // namespace detail
}  // namespace qzxf

#endif  // QZXF_SRC_IMAGE_THREADS_H_
