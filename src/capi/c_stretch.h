// The C interface's stretch, shared by the calls on threads of their own and on a pool.
#ifndef QZXF_SRC_CAPI_C_STRETCH_H_
#define QZXF_SRC_CAPI_C_STRETCH_H_

#include "qzxform/workers.h"
#include "qzxform_c.h"

// The C pool of workers: a qzxf::Workers behind the opaque pointer.
struct qzxf_workers {
  explicit qzxf_workers(int threads) : pool(threads) {}
  qzxf::Workers pool;
};

namespace qzxf::detail {

// Checks the C arguments, naming them as the C caller spells them, and stretches; on `workers`
// when it is not null, else on `threads` threads of the call's own. Throws what Call translates.
void StretchFromC(const qzxf_image* src, const qzxf_tiled_image* tiledSrc, const qzxf_rect* srcRect,
                  const qzxf_image* dst, const qzxf_rect* dstRect, unsigned flags, int threads,
                  Workers* workers, qzxf_progress_fn progress, void* progressContext);

}  // namespace qzxf::detail

#endif  // QZXF_SRC_CAPI_C_STRETCH_H_
