// The C interface's pool of workers: a qzxf::Workers behind an opaque pointer, and the stretch
// on it.
#include <new>
#include <string>
#include <system_error>

#include "capi/c_call.h"
#include "capi/c_stretch.h"
#include "qzxform/workers.h"

extern "C" {

qzxf_workers* QZXF_CALL qzxf_workers_create(int threads) {
  qzxf_workers* made = nullptr;
  qzxf::detail::Call("qzxf_workers_create", [&] {
    if (threads < 0)
      qzxf::detail::Fail(
          QZXF_ERR_INVALID_ARGUMENT,
          "threads " + std::to_string(threads) + " must be 0 (the hardware's count) or more");
    try {
      made = new qzxf_workers(threads);
    } catch (const std::system_error& e) {
      // Threads that cannot be had are a resource that ran out, like memory.
      qzxf::detail::Fail(QZXF_ERR_NO_MEMORY, e.what());
    }
  });
  return made;
}

void QZXF_CALL qzxf_workers_destroy(qzxf_workers* workers) {
  delete workers;
}

int QZXF_CALL qzxf_stretch_on(qzxf_workers* workers, const qzxf_image* src,
                              const qzxf_tiled_image* tiled_src, const qzxf_rect* src_rect,
                              const qzxf_image* dst, const qzxf_rect* dst_rect, unsigned flags,
                              qzxf_progress_fn progress, void* progress_context) {
  return qzxf::detail::Call("qzxf_stretch_on", [&] {
    qzxf::detail::NeedPointer(workers, "workers");
    qzxf::detail::StretchFromC(src, tiled_src, src_rect, dst, dst_rect, flags, 0, &workers->pool,
                               progress, progress_context);
  });
}

}  // extern "C"
