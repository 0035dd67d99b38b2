// Internal: the pixel copy routines of the stretch, one run of one row at a time.
//
// Each routine copies count pixels (count >= 1): destination pixel i, at dst + i * bpp, receives
// the source pixel at srcRow + (entries[i] - srcLeft) * bpp, where srcRow points to the first
// pixel of the source block's row and every entries[i] lies in the block's columns. Nothing is
// written outside the run and nothing read outside that row.
#ifndef QZXFORM_SRC_STRETCH_COPY_RUN_H_
#define QZXFORM_SRC_STRETCH_COPY_RUN_H_

#include <cstddef>

#include "qzxform/platform.h"

namespace qzxf {

// One byte per pixel.
void CopyRun1(const unsigned char* srcRow, unsigned char* dst, const qzxf_long* entries,
              std::ptrdiff_t count, qzxf_long srcLeft);
// Three bytes per pixel: a 2-byte move, then a 1-byte move.
void CopyRun3(const unsigned char* srcRow, unsigned char* dst, const qzxf_long* entries,
              std::ptrdiff_t count, qzxf_long srcLeft);
// Four bytes per pixel, one 4-byte move.
void CopyRun4(const unsigned char* srcRow, unsigned char* dst, const qzxf_long* entries,
              std::ptrdiff_t count, qzxf_long srcLeft);
// Any other size, bpp >= 0 single bytes per pixel (0 copies nothing).
void CopyRunN(const unsigned char* srcRow, unsigned char* dst, const qzxf_long* entries,
              std::ptrdiff_t count, qzxf_long srcLeft, int bpp);

}  // namespace qzxf

#endif  // QZXFORM_SRC_STRETCH_COPY_RUN_H_
