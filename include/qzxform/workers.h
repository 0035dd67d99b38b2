// qzxform/workers.h
//
// A pool of worker threads that the caller makes once and hands to any number of stretches.
// A stretch on its own threads starts and joins them in every call, which costs more than a
// small stretch takes; a pool's threads stay, spin a moment after each job and then sleep, so a
// call on them starts its bands in about a microsecond. The library keeps no pool of its own: a
// pool lives in the caller's `Workers` object, and once the caller has destroyed its pools no
// thread of the library is left (before a fork, or before the library is unloaded).
//
//   qzxf::Workers workers(8);            // 8 threads in all: the caller's and 7 of the pool's
//   qzxf::StretchOptions options;
//   options.workers = &workers;          // every stretch with these options runs on the pool
//   qzxf::Stretch(source, destination, options);

#ifndef QZXFORM_WORKERS_H_
#define QZXFORM_WORKERS_H_

#include "qzxform/platform.h"

namespace qzxf {

namespace detail {
struct WorkersPool;
struct WorkersAccess;
}  // namespace detail

// Workers
//
// `threads` threads in all, the thread that calls a stretch among them: the pool starts
// threads - 1 of its own (0 means as many as the hardware runs at once; more than 1024 are
// taken as 1024). Several calls from several threads may run on one pool at once: each takes
// whichever of the pool's threads are free and does the rest of its work itself, and every call
// writes the same bytes as on one thread. The destructor waits for calls still running on the
// pool (so it must not run inside one: from a call's progress callback it never returns) and
// joins the pool's threads; in a child of fork, which has none of them, it frees the pool
// without joining. Throws std::invalid_argument for threads below 0,
// std::system_error when a thread cannot be started, std::bad_alloc.
class QZXF_API Workers {
 public:
  explicit Workers(int threads = 0);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // The threads in all that a call on the pool can use, the calling thread among them.
  int threads() const noexcept;

 private:
  friend struct detail::WorkersAccess;
  detail::WorkersPool* pool_;
};

}  // namespace qzxf

#endif  // QZXFORM_WORKERS_H_
