// Internal: the stretch's helpers for the bytes of a block, beside the copy routines that move
// them: where a pixel lies in a block (PixelOffset) and a table entry in a row (Column), hints
// that bytes will be read soon (PrefetchBytes, PrefetchRun), and whether two byte ranges share
// memory (BytesOverlap).
#ifndef QZXFORM_SRC_STRETCH_BLOCK_BYTES_H_
#define QZXFORM_SRC_STRETCH_BLOCK_BYTES_H_

#include <cstddef>
#include <cstdint>

#include "platform_internal.h"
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

// The column of a table entry within a row whose first column is srcLeft, computed without
// 32-bit overflow.
inline std::ptrdiff_t Column(qzxf_long entry, qzxf_long srcLeft) {
  return static_cast<std::ptrdiff_t>(static_cast<std::int64_t>(entry) - srcLeft);
}

// The cache line size of every current target, and the longest span that PrefetchBytes asks
// for: a page, beyond which the processor finds a stream by itself.
constexpr std::size_t kLineBytes = 64;
constexpr std::size_t kPrefetchSpan = 4096;

// A hint that the bytes [from, to) will be read soon, for a span of at most kPrefetchSpan; it
// reads nothing and cannot fault. Inlined by force: GCC takes a function that only prefetches
// for one without effects and drops its calls.
QZXF_ALWAYS_INLINE void PrefetchBytes(const unsigned char* from, const unsigned char* to) {
  if (from >= to || static_cast<std::size_t>(to - from) > kPrefetchSpan)
    return;
  // One touch per line, four lines a turn; the last line is touched even when `from` is not
  // aligned to a line.
  const std::size_t bytes = static_cast<std::size_t>(to - from);
  std::size_t i = 0;
  for (; i + 4 * kLineBytes <= bytes; i += 4 * kLineBytes) {
    QZXF_PREFETCH(from + i);
    QZXF_PREFETCH(from + i + kLineBytes);
    QZXF_PREFETCH(from + i + 2 * kLineBytes);
    QZXF_PREFETCH(from + i + 3 * kLineBytes);
  }
  for (; i < bytes; i += kLineBytes)
    QZXF_PREFETCH(from + i);
  QZXF_PREFETCH(to - 1);
}

// A hint that the n >= 1 source pixels of a run will be read soon: pixel i of bpp >= 0 bytes at
// row + (entries[i] - srcLeft) * bpp, all in the row, the entries monotone. The bytes that the
// run spans are asked for where they are at most kPrefetchSpan. A longer span is left to the
// processor, also where the run reads it sparsely: asking for each line that a large reduction
// touches (a 2048-pixel row of 4 bytes cut to 100) cost more than it saved, warm or cold.
QZXF_ALWAYS_INLINE void PrefetchRun(const unsigned char* row, const qzxf_long* entries,
                                    std::ptrdiff_t n, qzxf_long srcLeft, int bpp) {
  const std::int64_t a = entries[0];
  const std::int64_t z = entries[n - 1];
  const std::int64_t lo = (a < z ? a : z) - srcLeft;
  const std::int64_t cols = (a < z ? z - a : a - z) + 1;
  const std::size_t size = static_cast<std::size_t>(bpp);
  const std::size_t spanBytes = static_cast<std::size_t>(cols) * size;
  if (spanBytes <= kPrefetchSpan) {
    const unsigned char* from = row + static_cast<std::size_t>(lo) * size;
    PrefetchBytes(from, from + spanBytes);
  }
}

// Whether the bytes [a, a + aBytes) and [b, b + bBytes) share an address. Compared as integers,
// since the two may lie in different objects.
inline bool BytesOverlap(const unsigned char* a, std::size_t aBytes, const unsigned char* b,
                         std::size_t bBytes) {
  const std::uintptr_t x = reinterpret_cast<std::uintptr_t>(a);
  const std::uintptr_t y = reinterpret_cast<std::uintptr_t>(b);
  return aBytes != 0 && bBytes != 0 && x < y + bBytes && y < x + aBytes;
}

}  // namespace qzxf::detail

#endif  // QZXFORM_SRC_STRETCH_BLOCK_BYTES_H_
