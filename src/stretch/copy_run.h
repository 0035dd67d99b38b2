// Internal: the pixel copy routines of the stretch, one run of one row at a time.
//
// Each routine copies count pixels (count >= 1): destination pixel i, at dst + i * bpp, receives
// the source pixel at srcRow + (entries[i] - srcLeft) * bpp, where srcRow points to the first
// pixel of the source block's row and every entries[i] lies in the block's columns. Nothing is
// written outside the run and nothing read outside that row.
//
// The entries are consecutive entries of a coordinate table (FillRoughTable): the routines find
// spans of a constant step from two entries alone, which holds for such tables (the steps of a
// floor of an affine map take at most two neighbouring values) and for no arbitrary list. A
// shorter run than 16 pixels is copied entry by entry whatever its entries.
#ifndef QZXFORM_SRC_STRETCH_COPY_RUN_H_
#define QZXFORM_SRC_STRETCH_COPY_RUN_H_

#include <cstddef>
#include <cstdint>

#include "qzxform/platform.h"

namespace qzxf {

// The byte offset of pixel (x, y) in a block of extent e that contains it: rows of
// (e.right - e.left) pixels, bpp >= 0 bytes each. Computed in 64-bit unsigned arithmetic (every
// factor is non-negative), so blocks beyond 2 GiB are addressed correctly where std::ptrdiff_t
// has 64 bits; a block that exists in memory always has an offset that fits std::ptrdiff_t.
inline std::ptrdiff_t PixelOffset(const tagRECT& e, qzxf_long x, qzxf_long y, int bpp) {
  const std::uint64_t row = static_cast<std::uint64_t>(static_cast<std::int64_t>(y) - e.top);
  const std::uint64_t width =
      static_cast<std::uint64_t>(static_cast<std::int64_t>(e.right) - e.left);
  const std::uint64_t col = static_cast<std::uint64_t>(static_cast<std::int64_t>(x) - e.left);
  return static_cast<std::ptrdiff_t>((row * width + col) * static_cast<std::uint64_t>(bpp));
}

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

// The same copy one byte at a time, pixel after pixel in the run's order, for a run whose
// destination overlaps the source row it reads (a stretch within one image): each pixel then
// reads what the pixels before it left, as a plain loop would, where the wide moves of the other
// routines would read ahead of their own writes.
void CopyRunPlain(const unsigned char* srcRow, unsigned char* dst, const qzxf_long* entries,
                  std::ptrdiff_t count, qzxf_long srcLeft, int bpp);

// 1 when the bytes [a, a + aBytes) and [b, b + bBytes) share an address. Compared as integers,
// since the two may lie in different objects.
inline int BytesOverlap(const unsigned char* a, std::size_t aBytes, const unsigned char* b,
                        std::size_t bBytes) {
  const std::uintptr_t x = reinterpret_cast<std::uintptr_t>(a);
  const std::uintptr_t y = reinterpret_cast<std::uintptr_t>(b);
  return (aBytes != 0 && bBytes != 0 && x < y + bBytes && y < x + aBytes) ? 1 : 0;
}

}  // namespace qzxf

#endif  // QZXFORM_SRC_STRETCH_COPY_RUN_H_
