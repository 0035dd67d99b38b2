// Internal: the pixel copy routines of the stretch. Plain loops for now, one table load and one
// fixed-width move per pixel; the fixed sizes let the compiler turn each memcpy into one move.
#include "stretch/copy_run.h"

#include <cstdint>
#include <cstring>

namespace qzxf {

namespace {

// The column of an entry within the source block's row, computed without 32-bit overflow.
inline std::ptrdiff_t Column(qzxf_long entry, qzxf_long srcLeft) {
  return static_cast<std::ptrdiff_t>(static_cast<std::int64_t>(entry) - srcLeft);
}

}  // namespace

void CopyRun1(const unsigned char* srcRow, unsigned char* dst, const qzxf_long* entries,
              std::ptrdiff_t count, qzxf_long srcLeft) {
  for (std::ptrdiff_t i = 0; i < count; ++i) {
    dst[i] = srcRow[Column(entries[i], srcLeft)];
  }
}

void CopyRun3(const unsigned char* srcRow, unsigned char* dst, const qzxf_long* entries,
              std::ptrdiff_t count, qzxf_long srcLeft) {
  for (std::ptrdiff_t i = 0; i < count; ++i) {
    const unsigned char* s = srcRow + Column(entries[i], srcLeft) * 3;
    unsigned char* d = dst + i * 3;
    std::memcpy(d, s, 2);
    d[2] = s[2];
  }
}

void CopyRun4(const unsigned char* srcRow, unsigned char* dst, const qzxf_long* entries,
              std::ptrdiff_t count, qzxf_long srcLeft) {
  for (std::ptrdiff_t i = 0; i < count; ++i) {
    std::memcpy(dst + i * 4, srcRow + Column(entries[i], srcLeft) * 4, 4);
  }
}

void CopyRunN(const unsigned char* srcRow, unsigned char* dst, const qzxf_long* entries,
              std::ptrdiff_t count, qzxf_long srcLeft, int bpp) {
  const std::ptrdiff_t n = bpp;
  for (std::ptrdiff_t i = 0; i < count; ++i) {
    const unsigned char* s = srcRow + Column(entries[i], srcLeft) * n;
    unsigned char* d = dst + i * n;
    for (std::ptrdiff_t k = 0; k < n; ++k)
      d[k] = s[k];
  }
}

}  // namespace qzxf
