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
//
// The routines exist at several levels (CopyLevel): the plain loop, portable code, SSE2 and
// SSSE3; ChooseCopyRun picks one routine for a pixel size and level, once per plane.
#ifndef QZXFORM_SRC_STRETCH_COPY_RUN_H_
#define QZXFORM_SRC_STRETCH_COPY_RUN_H_

#include <cstddef>
#include <cstdint>

#include "qzxform/platform.h"

namespace qzxf::detail {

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

// The widths of copy code, narrowest first. kPlain is CopyRunPlain for every size.
enum class CopyLevel { kPlain = 0, kPortable = 1, kSse2 = 2, kSsse3 = 3 };

// The widest level that this build has and this processor runs (kPlain in a build with
// QZXF_FORCE_PLAIN_COPY, kPortable in one with QZXF_PORTABLE_COPY). Asks the processor once.
CopyLevel BestCopyLevel();
// 1 when ChooseCopyRun may be given level here: it is built and the processor runs it.
int CopyLevelRuns(CopyLevel level);

// A copy routine of any pixel size: the arguments of CopyRunN.
typedef void (*CopyRunFn)(const unsigned char* srcRow, unsigned char* dst, const qzxf_long* entries,
                          std::ptrdiff_t count, qzxf_long srcLeft, int bpp);
// The routine for bpp >= 0 bytes per pixel at level (which must run here). With stream, spans
// of 2 KiB and more that are plain copies are stored around the caches (where the level has
// such stores): for a destination too large to stay in them.
CopyRunFn ChooseCopyRun(int bpp, CopyLevel level, bool stream);

// The routines below copy at the build's baseline level (SSE2 where the build has it).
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

// A hint that the bytes [from, to) will be read soon, for a span of at most a page (the
// processor finds longer streams by itself); it reads nothing and cannot fault. Without the
// builtin it does nothing. Inlined by force: GCC takes a function that only prefetches for one
// without effects and drops its calls.
#if defined(__GNUC__) || defined(__clang__)
__attribute__((always_inline)) inline void PrefetchBytes(const unsigned char* from,
                                                         const unsigned char* to) {
  if (from >= to || to - from > 4096)
    return;
  // One touch per 64-byte line, the line size of every current target, four lines a turn; the
  // last line is touched even when `from` is not aligned to a line.
  const std::size_t bytes = static_cast<std::size_t>(to - from);
  std::size_t i = 0;
  for (; i + 256 <= bytes; i += 256) {
    __builtin_prefetch(from + i);
    __builtin_prefetch(from + i + 64);
    __builtin_prefetch(from + i + 128);
    __builtin_prefetch(from + i + 192);
  }
  for (; i < bytes; i += 64)
    __builtin_prefetch(from + i);
  __builtin_prefetch(to - 1);
}
#else
inline void PrefetchBytes(const unsigned char*, const unsigned char*) {}
#endif

// 1 when the bytes [a, a + aBytes) and [b, b + bBytes) share an address. Compared as integers,
// since the two may lie in different objects.
inline int BytesOverlap(const unsigned char* a, std::size_t aBytes, const unsigned char* b,
                        std::size_t bBytes) {
  const std::uintptr_t x = reinterpret_cast<std::uintptr_t>(a);
  const std::uintptr_t y = reinterpret_cast<std::uintptr_t>(b);
  return (aBytes != 0 && bBytes != 0 && x < y + bBytes && y < x + aBytes) ? 1 : 0;
}

}  // namespace qzxf::detail

#endif  // QZXFORM_SRC_STRETCH_COPY_RUN_H_
