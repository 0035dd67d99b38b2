// qzxform.Workers, a pool of worker threads that a caller makes and passes to stretch(), and the
// module's own pool that stretch(..., threads=N) runs on: made on first use and kept, so that a
// loop of small stretches pays for its threads once. A child after fork has none of its parent's
// threads: there the module's pool is forgotten (made again on first use) and a caller's pool
// made by the parent is never joined.
#include <pybind11/pybind11.h>

#include <memory>

#include "bindings.h"
#include "qzxform/workers.h"

#if defined(_WIN32)
#include <process.h>
#define QZXF_PY_GETPID _getpid
#else
#include <unistd.h>
#define QZXF_PY_GETPID getpid
#endif

namespace qzxf_py {

namespace {

// A pool and the process that made it; only that process may join its threads.
class PyWorkers {
 public:
  explicit PyWorkers(int threads)
      : pool_(std::make_unique<qzxf::Workers>(threads)), pid_(QZXF_PY_GETPID()) {}
  ~PyWorkers() {
    if (QZXF_PY_GETPID() != pid_)
      (void)pool_.release();  // the parent's threads are not ours to join
  }
  PyWorkers(const PyWorkers&) = delete;
  PyWorkers& operator=(const PyWorkers&) = delete;
  qzxf::Workers& pool() { return *pool_; }

 private:
  std::unique_ptr<qzxf::Workers> pool_;
  long pid_;
};

PyWorkers* g_shared = nullptr;  // the module's pool, made on first use; guarded by the GIL

void ForgetSharedAfterFork() {
  // The child has no threads of the pool: dropping it without a join is all that is safe.
  g_shared = nullptr;
}

}  // namespace

qzxf::Workers* WorkersOf(const py::object& workers, int threads) {
  if (!workers.is_none()) {
    if (!py::isinstance<PyWorkers>(workers))
      throw py::type_error("workers must be a qzxform.Workers, not " + TypeName(workers));
    return &workers.cast<PyWorkers&>().pool();
  }
  if (threads == 1)
    return nullptr;
  if (g_shared == nullptr)
    g_shared = new PyWorkers(0);  // lives as long as the process
  return &g_shared->pool();
}

void AddWorkers(py::module_& m) {
  py::class_<PyWorkers>(m, "Workers", R"(A pool of worker threads for stretch(..., workers=...).

threads is the count in all, the calling thread among them; 0 (the default) means one per
core. Several threads may stretch on one pool at once. The pool's threads spin a moment after
each job and then sleep; they end when the pool is garbage-collected.)")
      .def(py::init([](const py::object& threads) {
             return new PyWorkers(
                 static_cast<int>(ToInteger(threads, "threads", 0, 1024, PyExc_ValueError)));
           }),
           py::arg("threads") = 0)
      .def_property_readonly(
          "threads", [](PyWorkers& w) { return w.pool().threads(); },
          "The threads in all that a stretch on the pool can use.")
      .def("__repr__", [](PyWorkers& w) {
        return "qzxform.Workers(threads=" + std::to_string(w.pool().threads()) + ")";
      });
  py::module_::import("os").attr("register_at_fork")(py::arg("after_in_child") =
                                                         py::cpp_function(&ForgetSharedAfterFork));
}

}  // namespace qzxf_py
