// Internal: the pixel copy routines of the stretch.
//
// A run is cut into spans. Where the entries advance by a constant step, which a test of two
// entries finds (ConstantStep), the span is copied without reading the table again: a step of 1
// (the same size, or a long stretch of a slight scaling) is memcpy straight from the source row;
// -1 (a mirror), 0 (a wide enlargement) and 2 or more (an integer reduction) are fixed-stride
// loops. The rest is gathered through the table. The run's two ends tell, by arithmetic, its
// more frequent step and how long that step's spans are (RunShape): where they are too short to
// pay (steps that alternate finely, as a reduction by 20.48 steps 20 and 21 by turns, or a
// thumbnail's spans of 24 steps of 65, which no move copies faster than the table), the whole
// run is gathered at once instead of being tested again and again; elsewhere each span's end is
// tested first where that length puts it. Either way the moves are as wide as the pixel size
// allows without touching a byte outside the run or the source row:
//
//  - 4-byte pixels go four at a time into one 16-byte store (built with SSE2 where there is
//    SSE2, with plain words elsewhere): fewer, wider stores keep more of the destination in
//    flight than a loop of 4-byte stores; 8-byte pixels go two to a 16-byte store with SSE2;
//  - 2-byte pixels go eight to a 16-byte store with SSE2, four to an 8-byte word elsewhere;
//  - 3, 6 and 12-byte pixels are read and stored as 4, 8 and 16-byte words, the bytes past the
//    pixel belonging to the next column of the row (read only below the largest column that
//    the run names) and falling on the next pixels of the run, which are written after them;
//    with SSE2 four 3-byte pixels go into one 16-byte store;
//  - 1-byte pixels go sixteen at a time into a 16-byte store with SSE2, four at a time into a
//    4-byte store elsewhere; with SSE2, those of a kept form below the run's largest column are
//    read as 2-byte words straight into the vector's lanes (the next column's byte dropped);
//  - 16-byte pixels are one 16-byte move each;
//  - any other size is moved in words of the widest power of two up to 16 that it holds, the
//    last word of a pixel overlapping the one before it: a 10-byte pixel is two 8-byte moves;
//  - with SSE2, a mirror or a halving of 2, 4 and 8-byte pixels moves 16 bytes per vector load;
//  - with SSSE3 (tested for at run time, the build's baseline being SSE2), sixteen 1-byte pixels
//    whose columns lie within 16 (or 32) bytes of the row are picked from one (or two) 16-byte
//    loads by pshufb.
//
// A channel of interleaved pixels (1, 2 and 4-byte pixels a few pixel sizes apart) is gathered
// by the same routines with its pitch known to the compiler: the same moves and stores read
// the pitched pixels, spans of a step of 1 are extracted with vector code (ExtractChannel), and
// the 1-byte windows are packed in registers by that code before pshufb picks from them, or,
// where the entries repeat their pattern every G <= 16 pixels (as those of a scaling by p / q
// with q dividing G do), a chunk's columns are extracted once to a buffer from which the packed
// windows pick with indices found once for the whole run.
//
// Every routine exists once per level (CopyLevel), as instances of one template, so that each
// level can be chosen and tested on any processor that runs it. QZXF_PORTABLE_COPY builds the
// library without vector code. Unaligned words are moved through memcpy of a fixed size, which
// compilers turn into single moves.
#include "stretch/copy_run.h"

#include <atomic>
#include <cstdint>
#include <cstring>

#include "platform_internal.h"
#include "rational/int_math.h"
#include "stretch/block_bytes.h"

#if defined(QZXF_HAVE_SSE2) && !defined(QZXF_PORTABLE_COPY)
#define QZXF_COPY_SSE2 1
#include <emmintrin.h>
// The SSSE3 routines are compiled for that level alone and run only where the processor has it.
#if defined(QZXF_HAVE_TARGET_SSSE3)
#define QZXF_COPY_SSSE3 1
#include <tmmintrin.h>
#endif
#endif

namespace qzxf::detail {

namespace {

// kShortRun (copy_run.h) is also the shortest span taken as a constant step and the number of
// pixels gathered after a span test fails (doubled with each failure up to kMaxBackoff times
// this).
constexpr std::ptrdiff_t kMaxBackoff = 8;
// Steps up to this size are copied as strided spans; larger ones are gathered. The bound also
// keeps every step tested far from the 2^32 by which a wrapped entry differs (ConstantStep).
constexpr std::int64_t kMaxStep = 1 << 16;
// A plain copy is stored in pieces of at most this many bytes. Some C libraries switch from a
// vector loop to string instructions above about 2 KiB, and these are slow on some processors
// when source and destination are not aligned alike, as a row of a scaled image seldom is.
constexpr std::size_t kCopyPiece = 2048;
// A streaming copy's shortest span: below it the stores that bypass the cache cost more than
// they save (they doubled the time of spans of a few hundred bytes).
constexpr std::size_t kStreamMin = 2048;

// The levels as template arguments.
constexpr int kPortable = static_cast<int>(CopyLevel::kPortable);
constexpr int kSse2 = static_cast<int>(CopyLevel::kSse2);
constexpr int kSsse3 = static_cast<int>(CopyLevel::kSsse3);

// The part of ExtractChannel that vector code does, from the first pixel on; returns its
// pixels (0 for a pixel size and pitch without such code, or too few pixels).
std::ptrdiff_t ExtractVector(const unsigned char* src, std::ptrdiff_t pitch, int bpp,
                             std::ptrdiff_t cols, unsigned char* out, CopyLevel level);

// Copies bytes in pieces of at most kCopyPiece through the C library's memcpy. The size goes
// through a volatile so that the compiler, which would know its bound, does not expand the
// copy into string instructions of its own. With Stream (and SSE2), a long span is stored
// around the caches: a large destination would only push the source out of them.
template <bool Stream>
void CopyBytes(unsigned char* d, const unsigned char* s, std::size_t bytes) {
#if defined(QZXF_COPY_SSE2)
  if (Stream && bytes >= kStreamMin) {
    const std::size_t head = (16 - (reinterpret_cast<std::uintptr_t>(d) & 15)) & 15;
    std::memcpy(d, s, head);
    std::size_t i = head;
    for (; i + 64 <= bytes; i += 64) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 16));
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 32));
      const __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 48));
      _mm_stream_si128(reinterpret_cast<__m128i*>(d + i), a);
      _mm_stream_si128(reinterpret_cast<__m128i*>(d + i + 16), b);
      _mm_stream_si128(reinterpret_cast<__m128i*>(d + i + 32), c);
      _mm_stream_si128(reinterpret_cast<__m128i*>(d + i + 48), e);
    }
    // The streamed stores are ordered before anything the caller does next.
    _mm_sfence();
    std::memcpy(d + i, s + i, bytes - i);
    return;
  }
#endif
  for (std::size_t done = 0; done < bytes; done += kCopyPiece) {
    volatile std::size_t piece = bytes - done < kCopyPiece ? bytes - done : kCopyPiece;
    std::memcpy(d + done, s + done, piece);
  }
}

// The packed stores build their words in the order of memory; a big-endian machine moves its
// pixels one by one instead.
inline bool LittleEndian() {
  const std::uint16_t one = 1;
  unsigned char first;
  std::memcpy(&first, &one, 1);
  return first == 1;
}

#if defined(QZXF_COPY_SSE2)
// The 4 bytes at p in the low lane of a vector.
inline __m128i Load4(const unsigned char* p) {
  int v;
  std::memcpy(&v, p, 4);
  return _mm_cvtsi32_si128(v);
}
#endif

// Stores the four 4-byte pixels at a, b, c and d as one 16-byte word at dst. With SSE2 the
// word is built in a vector register; elsewhere as two 8-byte words on a little-endian machine,
// or as four moves.
template <int L>
inline void Store16(unsigned char* dst, const unsigned char* a, const unsigned char* b,
                    const unsigned char* c, const unsigned char* d) {
  std::uint32_t pa, pb, pc, pd;
  std::memcpy(&pa, a, 4);
  std::memcpy(&pb, b, 4);
  std::memcpy(&pc, c, 4);
  std::memcpy(&pd, d, 4);
#if defined(QZXF_COPY_SSE2)
  if (L >= kSse2) {
    const __m128i ab = _mm_unpacklo_epi32(_mm_cvtsi32_si128(static_cast<int>(pa)),
                                          _mm_cvtsi32_si128(static_cast<int>(pb)));
    const __m128i cd = _mm_unpacklo_epi32(_mm_cvtsi32_si128(static_cast<int>(pc)),
                                          _mm_cvtsi32_si128(static_cast<int>(pd)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_unpacklo_epi64(ab, cd));
    return;
  }
#endif
  if (LittleEndian()) {
    const std::uint64_t lo = pa | static_cast<std::uint64_t>(pb) << 32;
    const std::uint64_t hi = pc | static_cast<std::uint64_t>(pd) << 32;
    std::memcpy(dst, &lo, 8);
    std::memcpy(dst + 8, &hi, 8);
  } else {
    std::memcpy(dst, &pa, 4);
    std::memcpy(dst + 4, &pb, 4);
    std::memcpy(dst + 8, &pc, 4);
    std::memcpy(dst + 12, &pd, 4);
  }
}

template <int B>
inline void Move(unsigned char* d, const unsigned char* s) {
  std::memcpy(d, s, B);
}

// Moves one pixel of size >= W bytes (W a power of two) in words of W bytes, the last one
// overlapping the one before where size is no multiple of W: no byte outside the pixel. Below
// 16 bytes the sizes of a word class are under 2 W: two words, without a loop.
template <int W>
inline void MoveWords(unsigned char* d, const unsigned char* s, std::ptrdiff_t size) {
  if (W < 16) {
    Move<W>(d, s);
  } else {
    for (std::ptrdiff_t k = 0; k + W < size; k += W)
      Move<W>(d + k, s + k);
  }
  Move<W>(d + size - W, s + size - W);
}

// The 2 bytes at p as an integer, in the order of memory.
inline int Load2(const unsigned char* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// Whether the len >= 2 entries from e[0] on all advance by step = e[1] - e[0]. The entries of a
// coordinate table are floor((a * v + c) / d) for consecutive v, so every step between two
// neighbours is q or q + 1 for q = floor(a / d), and step is one of the two: the steps add up to
// step * (len - 1) exactly when none differs from it. An entry reduced to 32 bits makes a step
// differ by about 2^32, which the others cannot make up for (len < 2^31, |step| <= kMaxStep).
inline bool ConstantStep(const qzxf_long* e, std::ptrdiff_t len, std::int64_t step) {
  return static_cast<std::int64_t>(e[len - 1]) - e[0] == step * (len - 1);
}

// The largest G from 16 down to 9 such that the n entries from e[0] on that lie G apart all differ
// by the same e[G] - e[0] (for a coordinate table, where the ratio of the scaling is p / q with q
// dividing G), or 0. Each such difference is Q or Q + 1 for Q = floor(G a / d), as a step is q
// or q + 1 (ConstantStep), so they add up to (e[G] - e[0]) (n - G) exactly when none differs
// from the first; the sum is that of the last G entries less that of the first G. The ends are
// compared first, which settles most periods that fail in four reads.
inline std::ptrdiff_t FindPeriod(const qzxf_long* e, std::ptrdiff_t n) {
  for (std::ptrdiff_t g = 16; g >= 9; --g) {
    if (n < 2 * g)
      continue;
    const std::int64_t shift = static_cast<std::int64_t>(e[g]) - e[0];
    if (static_cast<std::int64_t>(e[n - 1]) - e[n - 1 - g] != shift)
      continue;
    std::int64_t sum = 0;
    for (std::ptrdiff_t j = 0; j < g; ++j)
      sum += static_cast<std::int64_t>(e[n - g + j]) - e[j];
    if (sum == shift * (n - g))
      return g;
  }
  return 0;
}

// Whether a span of at least kShortRun entries with a constant step starts at e[0]; its step.
inline bool SpanStarts(const qzxf_long* e, std::ptrdiff_t n, std::int64_t& step) {
  if (n < kShortRun)
    return false;
  step = static_cast<std::int64_t>(e[1]) - e[0];
  return step >= -kMaxStep && step <= kMaxStep && ConstantStep(e, kShortRun, step);
}

// The shape of the run of n >= 2 entries from e[0] on, by arithmetic from its ends and first
// step, without a division: its more frequent step and how many steps of the other kind it has
// (rarer). The m = n - 1 steps are q and q + 1 adding up to the ends' difference, r of them
// q + 1, and the first step is one of the two, which gives r. The steps of one kind are spread
// evenly among the m (a table's steps come in the proportions of its slope), so the rarer ones
// are m / rarer (or one more) apart, and a span of the other kind between two of them has that
// many entries; with no rarer step the span is the run. A first step beyond kMaxStep gives no
// shape (rarer = -1). (For an arbitrary list the answer means nothing, which costs time, never
// a wrong pixel.)
inline void RunShape(const qzxf_long* e, std::ptrdiff_t n, std::int64_t& step,
                     std::int64_t& rarer) {
  const std::int64_t first = static_cast<std::int64_t>(e[1]) - e[0];
  step = first;
  rarer = -1;
  if (first < -kMaxStep || first > kMaxStep)
    return;
  const std::int64_t m = n - 1;
  std::int64_t q = first;
  std::int64_t r = static_cast<std::int64_t>(e[n - 1]) - e[0] - first * m;
  if (r < 0) {
    r += m;  // the first step was q + 1
    --q;
  }
  if (r < 0 || r >= m)
    return;  // not a table's run
  const bool lowMore = 2 * r <= m;
  step = lowMore ? q : q + 1;
  rarer = lowMore ? r : m - r;
}

// Whether spans of step are copied faster than a gather through the table: a plain copy, or a
// mirror or halving with a vector form (MoveStepVector); of pixels P bytes apart (P > 0, a
// channel), the extraction of a step of 1 alone.
template <int B, int L, int P = 0>
constexpr bool StepCopiesFast(std::int64_t step) {
  return step == 1 ||
         (P == 0 && L >= kSse2 && (B == 2 || B == 4 || B == 8) && (step == -1 || step == 2));
}

// Spans of a step without a faster copy than the table's (StepCopiesFast) shorter than this
// cost more to find than the table reads they save (a thumbnail's spans of 24 pixels of steps
// of 65 did).
constexpr std::ptrdiff_t kSpanPays = 64;

// The length of the longest prefix of e[0 .. n) that advances by step, given that its first
// kShortRun entries do and not all n. The span's expected length (from RunShape, or 0 where
// unknown) is tested first, and the one after it, which settles a run of evenly spread steps in a
// few table reads; otherwise, or where both miss, doubling, then bisection, two table reads per
// test.
inline std::ptrdiff_t StepPrefix(const qzxf_long* e, std::ptrdiff_t n, std::int64_t step,
                                 std::ptrdiff_t spacing) {
  for (std::ptrdiff_t len = spacing; len <= spacing + 1; ++len) {
    // The longest prefix is len when len entries advance by step and len + 1 do not.
    if (len >= kShortRun && len + 1 <= n && ConstantStep(e, len, step) &&
        !ConstantStep(e, len + 1, step))
      return len;
  }
  std::ptrdiff_t good = kShortRun;  // a prefix that advances by step
  std::ptrdiff_t bad = n;           // one that does not
  while (good * 2 < bad && ConstantStep(e, good * 2, step))
    good *= 2;
  if (good * 2 < bad)
    bad = good * 2;
  while (bad - good > 1) {
    const std::ptrdiff_t mid = good + (bad - good) / 2;
    if (ConstantStep(e, mid, step)) {
      good = mid;
    } else {
      bad = mid;
    }
  }
  return good;
}

// The source pixels of n pixels of B bytes (B = 0: of size bytes, known at run time), P bytes
// apart (0: packed, size apart): through the table, or a constant step from a first column.
// At(i) is the address of pixel i's source.
template <int B, int P = 0>
struct TableCols {
  // The row's address less srcLeft pixels, as an integer (it may lie outside any object), so
  // that a pixel's address is one scaled addition of its entry.
  TableCols(const unsigned char* srcRow, const qzxf_long* entries, qzxf_long srcLeft,
            std::ptrdiff_t bytes)
      : e(entries),
        size(P > 0   ? P
             : B > 0 ? B
                     : bytes),
        base(reinterpret_cast<std::uintptr_t>(srcRow) -
             static_cast<std::uintptr_t>(static_cast<std::intptr_t>(srcLeft)) *
                 static_cast<std::uintptr_t>(size)) {}
  const unsigned char* At(std::ptrdiff_t i) const {
    return reinterpret_cast<const unsigned char*>(
        base + static_cast<std::uintptr_t>(static_cast<std::intptr_t>(e[i])) *
                   static_cast<std::uintptr_t>(P > 0   ? P
                                               : B > 0 ? B
                                                       : size));
  }
  const qzxf_long* e;
  std::ptrdiff_t size;  // bytes from one source pixel to the next
  std::uintptr_t base;
};

// A hint that the eight pixels of a 4-byte channel from pixel h of cols will be read soon: one
// line for each 64 bytes of their sources in a reduction by up to 2. Inlined by force, as
// PrefetchBytes is, for the compiler not to drop it.
template <int P>
QZXF_ALWAYS_INLINE void AskForEight(const TableCols<4, P>& cols, std::ptrdiff_t h) {
  QZXF_PREFETCH(cols.At(h));
  if (P > 8)
    QZXF_PREFETCH(cols.At(h + 2));
  QZXF_PREFETCH(cols.At(h + 4));
  if (P > 8)
    QZXF_PREFETCH(cols.At(h + 6));
}

template <int B>
struct StepCols {
  const unsigned char* first;  // the source of pixel 0
  std::ptrdiff_t stride;       // the step times the pixel size, in bytes
  const unsigned char* At(std::ptrdiff_t i) const { return first + i * stride; }
};

#if defined(QZXF_COPY_SSE2)
// Sixteen bytes of a channel of 1-byte pixels P apart (P = 2, 3, 4, 8), of 2-byte pixels (P = 4,
// 6, 8) or of 4-byte pixels (P = 8, 12, 16) from the 16 / B * P bytes at s: the other bytes
// masked off or shuffled out, the rest packed.
template <int B, int P>
inline __m128i Channel16Sse2(const unsigned char* s) {
  const __m128i* v = reinterpret_cast<const __m128i*>(s);
  if ((B == 1 || B == 2) && P == 3 * B) {
    // Four pixels from each 12 bytes: their words 0 and 3 (2-byte pixels), or bytes 0, 3, 6 and 9
    // (1-byte pixels) paired into words 0 and 3 first, picked into the low 4 bytes, then four
    // such joined. The last 12 bytes are loaded as the 16 ending there, moved down.
    const auto four = [](__m128i w) {
      if (B == 1) {
        w = _mm_and_si128(w, _mm_setr_epi8(-1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, 0, 0, 0, 0));
        w = _mm_or_si128(w, _mm_srli_si128(w, 2));
      }
      return _mm_shufflelo_epi16(w, _MM_SHUFFLE(3, 3, 3, 0));
    };
    const __m128i a = four(_mm_loadu_si128(v)),
                  b = four(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 12)));
    const __m128i c = four(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 24)));
    const __m128i d = four(_mm_srli_si128(_mm_loadu_si128(v + 2), 4));
    return _mm_unpacklo_epi64(_mm_unpacklo_epi32(a, b), _mm_unpacklo_epi32(c, d));
  }
  if (B == 1 && P == 2) {
    const __m128i m = _mm_set1_epi16(0xFF);
    return _mm_packus_epi16(_mm_and_si128(_mm_loadu_si128(v), m),
                            _mm_and_si128(_mm_loadu_si128(v + 1), m));
  }
  if (B == 1 && P == 4) {
    const __m128i m = _mm_set1_epi32(0xFF);
    const __m128i lo = _mm_packs_epi32(_mm_and_si128(_mm_loadu_si128(v), m),
                                       _mm_and_si128(_mm_loadu_si128(v + 1), m));
    const __m128i hi = _mm_packs_epi32(_mm_and_si128(_mm_loadu_si128(v + 2), m),
                                       _mm_and_si128(_mm_loadu_si128(v + 3), m));
    return _mm_packus_epi16(lo, hi);
  }
  if (B == 1 && P == 8) {
    // Each 8-byte pixel's first byte, as a 32-bit lane with a zero lane beside it; two packs
    // close the gaps, a third makes bytes.
    const __m128i m = _mm_set_epi32(0, 0xFF, 0, 0xFF);
    __m128i w[4];
    for (int k = 0; k < 4; ++k)
      w[k] = _mm_packs_epi32(_mm_and_si128(_mm_loadu_si128(v + 2 * k), m),
                             _mm_and_si128(_mm_loadu_si128(v + 2 * k + 1), m));
    return _mm_packus_epi16(_mm_packs_epi32(w[0], w[1]), _mm_packs_epi32(w[2], w[3]));
  }
  if (B == 2 && P == 4) {
    // The low 16-bit words, sign-extended so that the signed pack keeps them exactly.
    return _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(_mm_loadu_si128(v), 16), 16),
                           _mm_srai_epi32(_mm_slli_epi32(_mm_loadu_si128(v + 1), 16), 16));
  }
  if (B == 4 && P == 8) {
    // The even 32-bit lanes of two loads.
    return _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(_mm_loadu_si128(v)),
                                           _mm_castsi128_ps(_mm_loadu_si128(v + 1)),
                                           _MM_SHUFFLE(2, 0, 2, 0)));
  }
  if (B == 4 && P == 12) {
    // Pixels 0 and 1 are the first and last lanes of the load at 0, pixels 2 and 3 those of
    // the load at 24 (which ends at pixel 3's last byte).
    return _mm_castps_si128(
        _mm_shuffle_ps(_mm_castsi128_ps(_mm_loadu_si128(v)),
                       _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 24))),
                       _MM_SHUFFLE(3, 0, 3, 0)));
  }
  if (B == 4 && P == 16) {
    // The first lane of each of four loads.
    return _mm_unpacklo_epi64(_mm_unpacklo_epi32(_mm_loadu_si128(v), _mm_loadu_si128(v + 1)),
                              _mm_unpacklo_epi32(_mm_loadu_si128(v + 2), _mm_loadu_si128(v + 3)));
  }
  // B == 2, P == 8: the first word of each 64-bit lane, sign-extended to 32 bits beside a zero
  // lane (a 32-bit pack of zero and sign-extended words keeps them), then packed twice.
  const __m128i m = _mm_set_epi32(0, -1, 0, -1);
  __m128i w[2];
  for (int k = 0; k < 2; ++k) {
    const __m128i a =
        _mm_and_si128(_mm_srai_epi32(_mm_slli_epi32(_mm_loadu_si128(v + 2 * k), 16), 16), m);
    const __m128i b =
        _mm_and_si128(_mm_srai_epi32(_mm_slli_epi32(_mm_loadu_si128(v + 2 * k + 1), 16), 16), m);
    w[k] = _mm_packs_epi32(a, b);  // 16-bit words: p0 0 p1 0 | p2 0 p3 0, as 32-bit p0 p1 p2 p3
  }
  return _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(w[0], 16), 16),
                         _mm_srai_epi32(_mm_slli_epi32(w[1], 16), 16));
}

template <int B, int P>
std::ptrdiff_t ChannelSse2(const unsigned char* src, std::ptrdiff_t groups, unsigned char* out) {
  for (std::ptrdiff_t g = 0; g < groups; ++g)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + g * 16),
                     Channel16Sse2<B, P>(src + g * (16 / B) * P));
  return groups * (16 / B);
}
#endif

#if defined(QZXF_COPY_SSSE3)
// The pshufb indices that pick a channel of B-byte pixels 3 * B apart from three 16-byte loads:
// for output byte k, its place in load `part`, or 0x80 (a zero) where it lies in another.
struct ChannelPicks {
  unsigned char at[3][16];
};
template <int B>
constexpr ChannelPicks MakeChannelPicks() {
  ChannelPicks p{};
  for (int part = 0; part < 3; ++part)
    for (int k = 0; k < 16; ++k) {
      const int from = k / B * (3 * B) + k % B - 16 * part;
      p.at[part][k] = static_cast<unsigned char>(from >= 0 && from < 16 ? from : 0x80);
    }
  return p;
}

// Sixteen bytes of a channel of 1-byte pixels 3 apart or 2-byte pixels 6 apart, from the 48
// bytes at s: three loads, each shuffled into its share of the result.
template <int B>
QZXF_TARGET_SSSE3 inline __m128i Channel16Ssse3(const unsigned char* s) {
  static constexpr ChannelPicks kPicks = MakeChannelPicks<B>();
  const __m128i* m = reinterpret_cast<const __m128i*>(kPicks.at);
  const __m128i* v = reinterpret_cast<const __m128i*>(s);
  return _mm_or_si128(
      _mm_or_si128(_mm_shuffle_epi8(_mm_loadu_si128(v), _mm_loadu_si128(m)),
                   _mm_shuffle_epi8(_mm_loadu_si128(v + 1), _mm_loadu_si128(m + 1))),
      _mm_shuffle_epi8(_mm_loadu_si128(v + 2), _mm_loadu_si128(m + 2)));
}

template <int B>
QZXF_TARGET_SSSE3 std::ptrdiff_t ChannelSsse3(const unsigned char* src, std::ptrdiff_t groups,
                                              unsigned char* out) {
  for (std::ptrdiff_t g = 0; g < groups; ++g)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + g * 16), Channel16Ssse3<B>(src + g * 48));
  return groups * (16 / B);
}

// The 1-byte pixels of 16 columns P bytes apart from s (the 16 * P bytes there), packed.
template <int P>
QZXF_TARGET_SSSE3 inline __m128i Window16(const unsigned char* s) {
  if (P == 1)
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  if (P == 3)
    return Channel16Ssse3<1>(s);
  return Channel16Sse2<1, P>(s);
}
#endif

#if defined(QZXF_COPY_SSE2)
// A channel of B-byte pixels 3 B apart: three pshufb a group with SSSE3, else SSE2's moves.
template <int B>
std::ptrdiff_t ChannelOf3(const unsigned char* src, std::ptrdiff_t groups, unsigned char* out,
                          CopyLevel level) {
#if defined(QZXF_COPY_SSSE3)
  if (level >= CopyLevel::kSsse3)
    return ChannelSsse3<B>(src, groups, out);
#endif
  (void)level;
  return ChannelSse2<B, 3 * B>(src, groups, out);
}
#endif

#if defined(QZXF_COPY_SSSE3)
// Sixteen 1-byte pixels at a time, as long as their columns lie within 16 columns of the row,
// or with Wide within 32 (a reduction by less than 2): the table entries are packed into byte
// indices into a window of those columns' pixels, one 16-byte load (two with Wide), which
// pshufb picks from. The window starts at the group's smallest column, or earlier so as to end
// at the run's largest column (at least 15, with Wide 31): every byte loaded lies in the row.
// Pixels P > 1 bytes apart (a channel) are packed into the window first (Window16), from 16 P
// bytes, which reach P - 1 bytes past the window's last pixel: that window ends a column
// before the largest (which must be at least 16, with Wide 32). Returns the number of pixels
// moved, a multiple of 16 or n; it stops at the first group that spans more columns than the
// window, and with Staged (the row being a copy of a chunk's span alone, Gather1Staged) at one
// that starts before the row, as a wrapped table's entry can.
template <bool Wide, int P = 1, bool Staged = false>
QZXF_TARGET_SSSE3 std::ptrdiff_t Gather1Ssse3(const unsigned char* srcRow, unsigned char* dst,
                                              const qzxf_long* e, qzxf_long srcLeft,
                                              std::ptrdiff_t n, std::ptrdiff_t maxCol) {
  constexpr std::ptrdiff_t kReach = Wide ? 31 : 15;  // the last column picked, from the first
  // The window's first column at most this far before the largest.
  constexpr std::ptrdiff_t kBack = kReach + (P > 1 ? 1 : 0);
  // Pixels i .. i + 15, or false where their columns do not fit the window.
  const auto group = [&](std::ptrdiff_t i) QZXF_TARGET_SSSE3 {
    const std::ptrdiff_t a = Column(e[i], srcLeft);
    const std::ptrdiff_t z = Column(e[i + 15], srcLeft);
    std::ptrdiff_t base = a < z ? a : z;
    const std::ptrdiff_t top = a < z ? z : a;
    if (top - base > kReach || (Staged && base < 0))
      return false;
    if (base > maxCol - kBack)
      base = maxCol - kBack;
    if (top - base > kReach)
      return false;  // a wrapped table's entry beyond the run's ends
    // Entries minus (srcLeft + base) lie in [0, kReach]; the 32-bit differences wrap like the
    // columns' own, and the packs saturate nothing.
    const __m128i off = _mm_set1_epi32(
        static_cast<int>(static_cast<std::uint32_t>(srcLeft) + static_cast<std::uint32_t>(base)));
    const __m128i* p = reinterpret_cast<const __m128i*>(e + i);
    const __m128i w0 = _mm_sub_epi32(_mm_loadu_si128(p), off);
    const __m128i w1 = _mm_sub_epi32(_mm_loadu_si128(p + 1), off);
    const __m128i w2 = _mm_sub_epi32(_mm_loadu_si128(p + 2), off);
    const __m128i w3 = _mm_sub_epi32(_mm_loadu_si128(p + 3), off);
    const __m128i idx = _mm_packus_epi16(_mm_packs_epi32(w0, w1), _mm_packs_epi32(w2, w3));
    const __m128i win = Window16<P>(srcRow + base * P);
    __m128i v;
    if (!Wide) {
      v = _mm_shuffle_epi8(win, idx);
    } else {
      // pshufb gives 0 where an index has its top bit set: indices 16 to 31 get it for the
      // first window (0x70 added, saturated), 0 to 15 for the second (16 taken off).
      const __m128i win2 = Window16<P>(srcRow + (base + 16) * P);
      v = _mm_or_si128(_mm_shuffle_epi8(win, _mm_adds_epu8(idx, _mm_set1_epi8(0x70))),
                       _mm_shuffle_epi8(win2, _mm_sub_epi8(idx, _mm_set1_epi8(16))));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), v);
    return true;
  };
  std::ptrdiff_t i = 0;
  while (i + 16 <= n && group(i))
    i += 16;
  // The last pixels as a group that ends the run and overlaps the one before, whose bytes it
  // writes again with the same values: a short run's tail needs no pixel-by-pixel loop.
  if (i < n && i > 0 && i + 16 > n && group(n - 16))
    i = n;
  return i;
}

// Pixels 0 .. 15 + G k of a run whose entries G <= 16 apart differ by the same
// columns throughout (FindPeriod), from a row of 1-byte pixels with 32 readable bytes after its
// last column cols - 1 (as with Wide, the group's columns within 32, else within 16): every group
// of 16 from pixel G k on has the columns of the first group shifted by k times that difference,
// so the first group's indices, found once, serve all, and a group costs its window loads,
// shuffles and store. Returns the pixels moved, 16 more than a multiple of G (0 where the
// columns do not allow it); the groups overlap, each writing again the same bytes as the one
// before.
template <bool Wide>
QZXF_TARGET_SSSE3 std::ptrdiff_t Gather1Periodic(const unsigned char* row, unsigned char* dst,
                                                 const qzxf_long* e, qzxf_long srcLeft,
                                                 std::ptrdiff_t n, std::ptrdiff_t cols,
                                                 std::ptrdiff_t period) {
  constexpr std::ptrdiff_t kReach = Wide ? 31 : 15;
  if (n < 16 + period)
    return 0;
  const std::ptrdiff_t a = Column(e[0], srcLeft), z = Column(e[15], srcLeft);
  const std::ptrdiff_t shift = Column(e[period], srcLeft) - a;
  const std::ptrdiff_t groups = (n - 16) / period + 1;
  // The first group's smallest column, and the last group's: all between them, in the row.
  const std::ptrdiff_t first = a < z ? a : z;
  const std::ptrdiff_t last = first + (groups - 1) * shift;
  if ((a < z ? z - a : a - z) > kReach || first < 0 || first >= cols || last < 0 || last >= cols)
    return 0;
  const __m128i off = _mm_set1_epi32(
      static_cast<int>(static_cast<std::uint32_t>(srcLeft) + static_cast<std::uint32_t>(first)));
  const __m128i* p = reinterpret_cast<const __m128i*>(e);
  const __m128i idx = _mm_packus_epi16(_mm_packs_epi32(_mm_sub_epi32(_mm_loadu_si128(p), off),
                                                       _mm_sub_epi32(_mm_loadu_si128(p + 1), off)),
                                       _mm_packs_epi32(_mm_sub_epi32(_mm_loadu_si128(p + 2), off),
                                                       _mm_sub_epi32(_mm_loadu_si128(p + 3), off)));
  // As in Gather1Ssse3: indices 16 to 31 zero the first window's picks, 0 to 15 the second's.
  const __m128i lo = Wide ? _mm_adds_epu8(idx, _mm_set1_epi8(0x70)) : idx;
  const __m128i hi = _mm_sub_epi8(idx, _mm_set1_epi8(16));
  for (std::ptrdiff_t g = 0; g < groups; ++g) {
    // Each group's address from the first (a pointer stepped past the last could leave the row).
    const unsigned char* s = row + first + g * shift;
    __m128i v = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)), lo);
    if (Wide)
      v = _mm_or_si128(
          v, _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16)), hi));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + g * period), v);
  }
  return (groups - 1) * period + 16;
}

// Gather1Ssse3 for 1-byte pixels P bytes apart whose run has a period, through packed copies of
// their columns: each chunk's columns are extracted into a buffer on the stack (ExtractChannel's
// vector code, under one instruction a column at pitch 4), from which Gather1Periodic picks
// (Gather1Ssse3 where a chunk's first group does not fit its windows). Each column is packed
// once, where the windows of every group would pack 16 or 32 again (a reduction's 16 pixels
// read about 24 columns). Without a period the groups' own indices cost as much as the moves
// they save at pitch 4: the caller does not stage such a run. A chunk spans at most kStage
// columns, and at least the window's (a shorter one is left to the caller). Returns the pixels
// moved, as Gather1Ssse3 does.
template <bool Wide, int P>
QZXF_TARGET_SSSE3 std::ptrdiff_t Gather1Staged(const unsigned char* srcRow, unsigned char* dst,
                                               const qzxf_long* e, qzxf_long srcLeft,
                                               std::ptrdiff_t n, std::ptrdiff_t period) {
  constexpr std::ptrdiff_t kStage = 2048, kWindow = Wide ? 32 : 16;
  // A chunk's pixels: the rest where it is not much more, so that no short chunk is left last.
  constexpr std::ptrdiff_t kChunk = 768, kLastChunk = 1024;
  // The stage, and 32 bytes after its columns, zeroed, for the periodic windows.
  unsigned char stage[kStage + 32];
  std::ptrdiff_t i = 0;
  while (i < n) {
    const std::ptrdiff_t c = n - i <= kLastChunk ? n - i : kChunk;
    const std::ptrdiff_t a = Column(e[i], srcLeft), z = Column(e[i + c - 1], srcLeft);
    const std::ptrdiff_t lo = a < z ? a : z;
    const std::ptrdiff_t cols = (a < z ? z - a : a - z) + 1;
    if (cols > kStage || cols < kWindow)
      break;
    ExtractChannel(srcRow + lo * P, P, 1, cols, stage, CopyLevel::kSsse3);
    // The chunk's entries less its smallest entry are the stage's columns.
    const qzxf_long left = a < z ? e[i] : e[i + c - 1];
    std::ptrdiff_t done = 0;
    if (period > 0) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(stage + cols), _mm_setzero_si128());
      _mm_storeu_si128(reinterpret_cast<__m128i*>(stage + cols + 16), _mm_setzero_si128());
      done = Gather1Periodic<Wide>(stage, dst + i, e + i, left, c, cols, period);
      // The last pixels as one group that ends the chunk.
      if (done > 0 && done < c &&
          Gather1Ssse3<Wide, 1, true>(stage, dst + i + c - 16, e + i + c - 16, left, 16,
                                      cols - 1) == 16)
        done = c;
    }
    if (done == 0)
      done = Gather1Ssse3<Wide, 1, true>(stage, dst + i, e + i, left, c, cols - 1);
    i += done;
    if (done < c)
      break;
  }
  return i;
}
#endif

// Moves n pixels of B bytes, pixel i from cols.At(i), at level L; B = 0 stands for pixels of
// size >= W bytes, moved in words of W (MoveWords). For 3, 6 and 12 bytes, maxPixel is the
// source of the run's largest column and last tells whether the n pixels end the run. For 1
// byte, the byte after each of the first `words` pixels' sources lies in the row.
template <int B, int W, int L, bool Eight = false, typename Cols>
inline void MovePixels(unsigned char* dst, Cols cols, std::ptrdiff_t n,
                       const unsigned char* maxPixel, bool last, std::ptrdiff_t size,
                       std::ptrdiff_t words = 0) {
  (void)words;  // read by the vector code of 1-byte pixels alone
  std::ptrdiff_t i = 0;
  if (B == 0) {
    for (; i < n; ++i)
      MoveWords<W>(dst + i * size, cols.At(i), size);
    return;
  }
  if (B == 4) {
    // With Eight (a whole run's gather), eight pixels a turn: the loop's own count and test, a
    // quarter of a group's instructions, are paid once for two. (Elsewhere the longer code
    // would no longer be inlined into the span loop.)
    for (; Eight && i + 8 <= n; i += 8) {
      Store16<L>(dst + i * 4, cols.At(i), cols.At(i + 1), cols.At(i + 2), cols.At(i + 3));
      Store16<L>(dst + i * 4 + 16, cols.At(i + 4), cols.At(i + 5), cols.At(i + 6), cols.At(i + 7));
    }
    for (; i + 4 <= n; i += 4) {
      Store16<L>(dst + i * 4, cols.At(i), cols.At(i + 1), cols.At(i + 2), cols.At(i + 3));
    }
  } else if (B == 8) {
#if defined(QZXF_COPY_SSE2)
    if (L >= kSse2) {
      for (; i + 2 <= n; i += 2) {
        const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(cols.At(i)));
        const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(cols.At(i + 1)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i * 8), _mm_unpacklo_epi64(a, b));
      }
    }
#endif
  } else if (B == 2 && LittleEndian()) {
#if defined(QZXF_COPY_SSE2)
    if (L >= kSse2) {
      for (; i + 8 <= n; i += 8) {
        __m128i v = _mm_cvtsi32_si128(Load2(cols.At(i)));
        v = _mm_insert_epi16(v, Load2(cols.At(i + 1)), 1);
        v = _mm_insert_epi16(v, Load2(cols.At(i + 2)), 2);
        v = _mm_insert_epi16(v, Load2(cols.At(i + 3)), 3);
        v = _mm_insert_epi16(v, Load2(cols.At(i + 4)), 4);
        v = _mm_insert_epi16(v, Load2(cols.At(i + 5)), 5);
        v = _mm_insert_epi16(v, Load2(cols.At(i + 6)), 6);
        v = _mm_insert_epi16(v, Load2(cols.At(i + 7)), 7);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i * 2), v);
      }
    }
#endif
    for (; i + 4 <= n; i += 4) {
      const std::uint64_t w = static_cast<std::uint64_t>(Load2(cols.At(i))) |
                              static_cast<std::uint64_t>(Load2(cols.At(i + 1))) << 16 |
                              static_cast<std::uint64_t>(Load2(cols.At(i + 2))) << 32 |
                              static_cast<std::uint64_t>(Load2(cols.At(i + 3))) << 48;
      std::memcpy(dst + i * 2, &w, 8);
    }
  } else if (B == 1 && LittleEndian()) {
#if defined(QZXF_COPY_SSE2)
    if (L >= kSse2) {
      // Pixels whose next byte is the row's: each read as a 2-byte word straight into a 16-bit
      // lane, the even pixels' into one vector and the odd ones' into another, the next
      // columns' bytes masked off and shifted out; half the instructions of bytes paired in
      // registers.
      const __m128i low = _mm_set1_epi16(0xFF);
      for (; i + 16 <= words; i += 16) {
        __m128i even = _mm_cvtsi32_si128(Load2(cols.At(i)));
        __m128i odd = _mm_cvtsi32_si128(Load2(cols.At(i + 1)));
        even = _mm_insert_epi16(even, Load2(cols.At(i + 2)), 1);
        odd = _mm_insert_epi16(odd, Load2(cols.At(i + 3)), 1);
        even = _mm_insert_epi16(even, Load2(cols.At(i + 4)), 2);
        odd = _mm_insert_epi16(odd, Load2(cols.At(i + 5)), 2);
        even = _mm_insert_epi16(even, Load2(cols.At(i + 6)), 3);
        odd = _mm_insert_epi16(odd, Load2(cols.At(i + 7)), 3);
        even = _mm_insert_epi16(even, Load2(cols.At(i + 8)), 4);
        odd = _mm_insert_epi16(odd, Load2(cols.At(i + 9)), 4);
        even = _mm_insert_epi16(even, Load2(cols.At(i + 10)), 5);
        odd = _mm_insert_epi16(odd, Load2(cols.At(i + 11)), 5);
        even = _mm_insert_epi16(even, Load2(cols.At(i + 12)), 6);
        odd = _mm_insert_epi16(odd, Load2(cols.At(i + 13)), 6);
        even = _mm_insert_epi16(even, Load2(cols.At(i + 14)), 7);
        odd = _mm_insert_epi16(odd, Load2(cols.At(i + 15)), 7);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                         _mm_or_si128(_mm_and_si128(even, low), _mm_slli_epi16(odd, 8)));
      }
      // Sixteen bytes, paired into 16-bit words, to one 16-byte store.
      auto pair = [&](std::ptrdiff_t j) {
        return static_cast<int>(*cols.At(j)) | static_cast<int>(*cols.At(j + 1)) << 8;
      };
      for (; i + 16 <= n; i += 16) {
        __m128i v = _mm_cvtsi32_si128(pair(i));
        v = _mm_insert_epi16(v, pair(i + 2), 1);
        v = _mm_insert_epi16(v, pair(i + 4), 2);
        v = _mm_insert_epi16(v, pair(i + 6), 3);
        v = _mm_insert_epi16(v, pair(i + 8), 4);
        v = _mm_insert_epi16(v, pair(i + 10), 5);
        v = _mm_insert_epi16(v, pair(i + 12), 6);
        v = _mm_insert_epi16(v, pair(i + 14), 7);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), v);
      }
    }
#endif
    // Four bytes to a 4-byte store: fewer stores, and no more shifts than they save.
    for (; i + 4 <= n; i += 4) {
      const std::uint32_t w = static_cast<std::uint32_t>(*cols.At(i)) |
                              static_cast<std::uint32_t>(*cols.At(i + 1)) << 8 |
                              static_cast<std::uint32_t>(*cols.At(i + 2)) << 16 |
                              static_cast<std::uint32_t>(*cols.At(i + 3)) << 24;
      std::memcpy(dst + i, &w, 4);
    }
  } else if (B == 3 || B == 6 || B == 12) {
#if defined(QZXF_COPY_SSE2)
    if (B == 3 && L >= kSse2) {
      // Four pixels read as 4-byte words, cut to 3 bytes, shifted into place and stored as one
      // 16-byte word: its last 4 bytes fall on the next two pixels of the run, written after.
      const __m128i low3 = _mm_cvtsi32_si128(0xFFFFFF);
      for (; i + 6 <= n; i += 4) {
        const unsigned char* s0 = cols.At(i);
        const unsigned char* s1 = cols.At(i + 1);
        const unsigned char* s2 = cols.At(i + 2);
        const unsigned char* s3 = cols.At(i + 3);
        if (s0 < maxPixel && s1 < maxPixel && s2 < maxPixel && s3 < maxPixel) {
          const __m128i p0 = _mm_and_si128(Load4(s0), low3);
          const __m128i p1 = _mm_and_si128(Load4(s1), low3);
          const __m128i p2 = _mm_and_si128(Load4(s2), low3);
          const __m128i p3 = Load4(s3);
          const __m128i v =
              _mm_or_si128(_mm_or_si128(p0, _mm_slli_si128(p1, 3)),
                           _mm_or_si128(_mm_slli_si128(p2, 6), _mm_slli_si128(p3, 9)));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i * 3), v);
        } else {
          for (int t = 0; t < 4; ++t)
            Move<3>(dst + (i + t) * 3, cols.At(i + t));
        }
      }
    }
#endif
    // One word of the next power of two a pixel, where the word's extra bytes lie in the row
    // (below the largest column) and in the run (not its last pixel).
    constexpr int kWide = B == 3 ? 4 : B == 6 ? 8 : 16;
    const std::ptrdiff_t wide = last ? n - 1 : n;
    for (; i < wide; ++i) {
      const unsigned char* src = cols.At(i);
      if (src < maxPixel) {
        Move<kWide>(dst + i * B, src);
      } else {
        Move<B>(dst + i * B, src);
      }
    }
  }
  for (; i < n; ++i)
    Move<B>(dst + i * B, cols.At(i));
}

// Moves n pixels of B bytes whose source columns are c0 + step * i for the two steps that have
// a vector form with SSE2, a mirror (-1: 16 bytes of pixels loaded at once and reversed) and a
// halving (2: 32 loaded, every other pixel kept), for 2, 4 and 8-byte pixels; returns the
// number of pixels moved, the rest being left to MovePixels. The loads read only columns
// between the span's first and last.
template <int B, int L>
inline std::ptrdiff_t MoveStepVector(const unsigned char* srcRow, unsigned char* dst,
                                     std::ptrdiff_t c0, std::ptrdiff_t step, std::ptrdiff_t n) {
  std::ptrdiff_t i = 0;
#if defined(QZXF_COPY_SSE2)
  constexpr std::ptrdiff_t kPer = 16 / (B > 0 ? B : 1);  // pixels per 16 bytes
  if (L < kSse2 || !(B == 2 || B == 4 || B == 8))
    return 0;
  if (step == -1) {
    // Columns c0 - j - (kPer - 1) .. c0 - j, all >= c0 - (n - 1). The destination is walked
    // backwards so that the source is read forwards, which the processor's prefetching follows
    // better.
    const std::ptrdiff_t groups = n / kPer * kPer;
    for (std::ptrdiff_t j = groups - kPer; j >= 0; j -= kPer) {
      __m128i v =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(srcRow + (c0 - j - (kPer - 1)) * B));
      if (B == 2) {
        v = _mm_shufflelo_epi16(v, _MM_SHUFFLE(0, 1, 2, 3));
        v = _mm_shufflehi_epi16(v, _MM_SHUFFLE(0, 1, 2, 3));
        v = _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2));
      } else if (B == 4) {
        v = _mm_shuffle_epi32(v, _MM_SHUFFLE(0, 1, 2, 3));
      } else {
        v = _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2));
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + j * B), v);
    }
    i = groups;
  } else if (step == 2) {
    // Columns c0 + 2i .. c0 + 2i + 2 kPer - 1, all <= c0 + 2 (n - 1) while i + kPer + 1 <= n.
    for (; i + kPer + 1 <= n; i += kPer) {
      const unsigned char* s = srcRow + (c0 + 2 * i) * B;
      const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
      const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16));
      __m128i v;
      if (B == 2) {
        // The even 16-bit words, sign-extended so that the signed pack keeps them exactly.
        v = _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(lo, 16), 16),
                            _mm_srai_epi32(_mm_slli_epi32(hi, 16), 16));
      } else if (B == 4) {
        v = _mm_castps_si128(
            _mm_shuffle_ps(_mm_castsi128_ps(lo), _mm_castsi128_ps(hi), _MM_SHUFFLE(2, 0, 2, 0)));
      } else {
        v = _mm_unpacklo_epi64(lo, hi);
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i * B), v);
    }
  }
#else
  (void)srcRow;
  (void)dst;
  (void)c0;
  (void)step;
  (void)n;
#endif
  return i;
}

// The form of a run at level L of B-byte pixels, P bytes apart for a channel (RunForm); Kept
// for a form that rows after this one share.
template <int B, int L, int P = 0, bool Kept = false>
RunForm FormOf(const qzxf_long* entries, std::ptrdiff_t count, qzxf_long srcLeft) {
  RunForm f;
  f.known = true;
  // The run's largest column, which bounds the wide moves' extra bytes and the 1-byte windows.
  // The entries of a run are monotone, so it is at one end; were they not (a wrapped table),
  // either end is still a column of the row, which is all the bound needs.
  const std::ptrdiff_t first = Column(entries[0], srcLeft);
  const std::ptrdiff_t lastCol = Column(entries[count - 1], srcLeft);
  f.maxCol = first > lastCol ? first : lastCol;
  QZXF_ASSERT(first >= 0 && lastCol >= 0);
  // Sixteen pixels can come from 16 bytes only where the run reads no more columns than it has
  // pixels (an enlargement or a copy), from 32 where it reads fewer than twice as many (a
  // reduction by less than 2); a larger reduction does not try. A channel's window ends a
  // column before the largest (Gather1Ssse3), and packing it costs more with the pitch: pixels
  // 4 apart pay for one window a group, and for two only where the run has a period, its columns
  // packed once for all groups (Gather1Staged); 8 apart for one only so, in an enlargement (moved
  // one by one, they take fewer instructions than with a window packed for each group, or than
  // a reduction's columns extracted, a third of them unread).
  constexpr std::ptrdiff_t kBack = P > 1 ? 1 : 0;
  const std::ptrdiff_t spanCols = (first > lastCol ? first - lastCol : lastCol - first) + 1;
  f.narrow = (P <= 4 || P == 8) && f.maxCol >= 15 + kBack && spanCols <= count;
  f.wide = P <= 4 && !f.narrow && f.maxCol >= 31 + kBack && spanCols < 2 * count;
  // A run whose spans are too short to pay is gathered whole: steps that alternate so finely
  // that spans of kShortRun are rare (a reduction by 20.48 steps 20 and 21 by turns), or short
  // spans of a step without a fast copy.
  // A span is about (count - 1) / rarer entries long (RunShape), compared without a division.
  // A run of a single step (a copy, an integer reduction) never needs the shape.
  // A run of more than one step has its shape found at once, so that one whose spans do not
  // pay is not tested for a span first; a run of one step (the common case) is one span, which
  // that test has found and which needs no other. A run shorter than kShortRun has no span to
  // find, nor has a run of one step too large for a span: their shape is none (rarer -1).
  f.firstStep = count >= 2 ? static_cast<std::int64_t>(entries[1]) - entries[0] : 0;
  f.oneStep = count >= kShortRun && ConstantStep(entries, count, f.firstStep);
  f.gatherWhole = false;
  f.major = 0;
  f.spacing = 0;  // a span's expected length, 0 where unknown
  if (count >= kShortRun && !f.oneStep) {
    std::int64_t rarer = -1;
    RunShape(entries, count, f.major, rarer);
    const std::int64_t steps = count - 1;
    f.gatherWhole = rarer > 0 && (rarer * kShortRun > steps ||
                                  (rarer * kSpanPays > steps && !StepCopiesFast<B, L, P>(f.major)));
    if (rarer > 0 && !f.gatherWhole)
      f.spacing = static_cast<std::ptrdiff_t>(steps / rarer);
  }
  // A channel's windows of 1-byte pixels are the same from group to group where the run has a
  // period (Gather1Periodic); the packed gather does without.
  f.period = 0;
  if (B == 1 && P > 1 && L >= kSsse3 && (f.narrow || f.wide) && !f.oneStep)
    f.period = FindPeriod(entries, count);
  // The whole run is one gather of packed pixels through the table: no span to look for, and
  // no window of 1-byte pixels (which the SSSE3 code tries first).
  f.tableOnly = P == 0 && f.gatherWhole && !(B == 1 && L >= kSsse3 && (f.narrow || f.wide));
  // Only the packed vector moves of 1-byte pixels read words (not where SSSE3 windows gather),
  // and a run copied once would pay for the pass about what the words save it.
  f.wordPixels = 0;
  if (Kept && B == 1 && P == 0 && L >= kSse2 && !(L >= kSsse3 && (f.narrow || f.wide))) {
    while (f.wordPixels < count && Column(entries[f.wordPixels], srcLeft) < f.maxCol)
      ++f.wordPixels;
  }
  return f;
}

// One run at level L of B-byte pixels, or for B = 0 of bpp >= W bytes moved in words of W:
// constant-step spans straight, the rest gathered. With Formed, the run's form is kept in
// *kept, worked out where it is not known yet. With P > 0 the source pixels lie P bytes apart
// (a channel of interleaved pixels, B of 1, 2, 4 or 8): the same moves read them there, spans of
// a step of 1 are extracted (ExtractChannel), the mirror and the halving, which load packed
// pixels, are not taken, and the windows of 1-byte pixels are packed before pshufb picks from
// them.
template <int B, int W, int L, bool Stream, bool Formed, int P = 0>
void CopyRunOf(const unsigned char* srcRow, unsigned char* dst, const qzxf_long* entries,
               std::ptrdiff_t count, qzxf_long srcLeft, int bpp, RunForm* kept) {
  QZXF_ASSERT(count >= 1 && (B > 0 ? bpp == B : bpp >= W && (W == 16 || bpp < 2 * W)));
  static_assert(P == 0 || B == 1 || B == 2 || B == 4 || B == 8, "channels of words alone");
  const std::ptrdiff_t size = B > 0 ? B : bpp;
  const std::ptrdiff_t pitch = P > 0 ? P : size;  // from one source pixel to the next
  RunForm own;
  if (!Formed)
    own = FormOf<B, L, P>(entries, count, srcLeft);
  else if (!kept->known)
    *kept = FormOf<B, L, P, true>(entries, count, srcLeft);
  const RunForm& f = Formed ? *kept : own;
  const unsigned char* const maxPixel = srcRow + f.maxCol * pitch;
  const std::int64_t firstStep = f.firstStep, major = f.major;
  const bool oneStep = f.oneStep, gatherWhole = f.gatherWhole;
  const std::ptrdiff_t spacing = f.spacing;
#if defined(QZXF_COPY_SSSE3)
  const bool narrow = f.narrow, wide = f.wide;
  const std::ptrdiff_t maxCol = f.maxCol;
#endif
  std::ptrdiff_t i = 0;
  std::ptrdiff_t backoff = 1;
  while (i < count) {
    std::int64_t step = firstStep;
    const bool span = oneStep ? step >= -kMaxStep && step <= kMaxStep
                              : !gatherWhole && SpanStarts(entries + i, count - i, step);
    if (span) {
      std::ptrdiff_t len = count - i;
      if (!oneStep && !ConstantStep(entries + i, len, step)) {
        len = StepPrefix(entries + i, len, step, step == major ? spacing : 0);
      }
      const std::ptrdiff_t c0 = Column(entries[i], srcLeft);
      unsigned char* d = dst + i * size;
      if (step == 1 && P > 0) {
        ExtractChannel(srcRow + c0 * pitch, pitch, B, len, d, static_cast<CopyLevel>(L));
      } else if (step == 1) {
        CopyBytes<Stream>(d, srcRow + c0 * size, static_cast<std::size_t>(len * size));
      } else {
        const std::ptrdiff_t k = static_cast<std::ptrdiff_t>(step);
        // A channel's span of an integer reduction is the channel of pixels k times as far
        // apart, whose extraction takes fewer instructions than the moves for 1-byte pixels
        // 4 apart (a halving at pitch 2: by half), and more for the others that it has.
        const std::ptrdiff_t done =
            P == 0 ? MoveStepVector<B, L>(srcRow, d, c0, k, len)
            : B == 1 && k * P == 4
                ? ExtractVector(srcRow + c0 * pitch, 4, 1, len, d, static_cast<CopyLevel>(L))
                : 0;
        MovePixels<B, W, L>(d + done * size,
                            StepCols<B>{srcRow + (c0 + done * k) * pitch, k * pitch}, len - done,
                            maxPixel, i + len == count, size);
      }
      i += len;
      backoff = 1;
      continue;
    }
    // Gathered: the rest of the run where its spans do not pay, else a chunk that doubles with
    // each failed test.
    std::ptrdiff_t m = count - i;
    if (!gatherWhole) {
      if (m > backoff * kShortRun)
        m = backoff * kShortRun;
      if (backoff < kMaxBackoff)
        backoff *= 2;
    }
#if defined(QZXF_COPY_SSSE3)
    if constexpr (B == 1 && L >= kSsse3) {
      constexpr int kPitch = P > 0 ? P : 1;
      // Pixels 4 apart have two windows a group, and 8 apart one, only where the run has a
      // period (FormOf).
      const bool staged = P > 1 && f.period > 0;
      if ((staged || (P <= 4 && (narrow || (wide && P <= 3)))) && LittleEndian()) {
        const std::ptrdiff_t done =
            staged && narrow
                ? Gather1Staged<false, kPitch>(srcRow, dst + i, entries + i, srcLeft, m, f.period)
            : staged
                ? Gather1Staged<true, kPitch>(srcRow, dst + i, entries + i, srcLeft, m, f.period)
            : narrow ? Gather1Ssse3<false, kPitch>(srcRow, dst + i, entries + i, srcLeft, m, maxCol)
                     : Gather1Ssse3<true, kPitch>(srcRow, dst + i, entries + i, srcLeft, m, maxCol);
        i += done;
        m -= done;
      }
    }
#endif
    if constexpr (P > 0 && B == 4) {
      // A channel of 4-byte pixels is a row two to four times as long as its pixels, which the
      // processor's own prefetching does not keep ahead of the gather: the lines of the first
      // kAhead pixels are asked for at once, so that their misses overlap (4096 -> 3000 at
      // pitch 8 and 12: an eighth less time; not in a shorter run, a thumbnail's, whose few
      // misses the gather overlaps by itself), then each turn of eight pixels asks for those
      // kAhead on (AskForEight). Asking at the pixels' own addresses costs two instructions a
      // line, where a turn of 32 that asked for the span of its sources spent about 60 on its
      // bounds and loop.
      constexpr std::ptrdiff_t kAhead = 512;
      const TableCols<B, P> cols(srcRow, entries + i, srcLeft, size);
      for (std::ptrdiff_t h = 0; m >= kAhead + 8 && h < kAhead; h += 8)
        AskForEight(cols, h);
      std::ptrdiff_t j = 0;
      for (; j + kAhead + 8 <= m; j += 8) {
        AskForEight(cols, j + kAhead);
        Store16<L>(dst + (i + j) * 4, cols.At(j), cols.At(j + 1), cols.At(j + 2), cols.At(j + 3));
        Store16<L>(dst + (i + j) * 4 + 16, cols.At(j + 4), cols.At(j + 5), cols.At(j + 6),
                   cols.At(j + 7));
      }
      i += j;
      m -= j;
    }
    MovePixels<B, W, L>(dst + i * size, TableCols<B, P>(srcRow, entries + i, srcLeft, size), m,
                        maxPixel, i + m == count, size, f.wordPixels - i);
    i += m;
  }
}

void RunNothing(const unsigned char*, unsigned char*, const qzxf_long*, std::ptrdiff_t, qzxf_long,
                int) {}
void RunNothingFormed(const unsigned char*, unsigned char*, const qzxf_long*, std::ptrdiff_t,
                      qzxf_long, int, RunForm&) {}

void RunPlain(const unsigned char* s, unsigned char* d, const qzxf_long* e, std::ptrdiff_t n,
              qzxf_long left, int bpp) {
  CopyRunPlain(s, d, e, n, left, bpp);
}
void RunPlainFormed(const unsigned char* s, unsigned char* d, const qzxf_long* e, std::ptrdiff_t n,
                    qzxf_long left, int bpp, RunForm&) {
  CopyRunPlain(s, d, e, n, left, bpp);
}

// A routine and its twin that keeps the form of its run, and the gather of a run whose kept
// form is tableOnly (null where the twin serves).
struct CopyRunFns {
  CopyRunFn run;
  CopyFormedRunFn formed;
  CopyFormedRunFn whole = nullptr;
};

// The routines of one level and streaming choice, with the common signatures, each with and
// without a kept form. SSSE3 code exists for 1-byte pixels alone; the other sizes take the SSE2
// routines at that level.
template <int L, bool Stream>
struct Routines {
  template <int B, int W>
  static constexpr int kLevel = (B == 1 || L < kSse2) ? L : kSse2;
  template <int B, int W = 0>
  static void Run(const unsigned char* s, unsigned char* d, const qzxf_long* e, std::ptrdiff_t n,
                  qzxf_long left, int bpp) {
    CopyRunOf<B, W, kLevel<B, W>, Stream, false>(s, d, e, n, left, bpp, nullptr);
  }
  template <int B, int W = 0>
  static void Formed(const unsigned char* s, unsigned char* d, const qzxf_long* e, std::ptrdiff_t n,
                     qzxf_long left, int bpp, RunForm& form) {
    CopyRunOf<B, W, kLevel<B, W>, Stream, true>(s, d, e, n, left, bpp, &form);
  }
  // A run whose kept form gathers it whole through the table (a thumbnail's rows): the moves
  // alone, without the tests of spans and windows that the form has settled.
  template <int B, int W = 0>
  static void Whole(const unsigned char* s, unsigned char* d, const qzxf_long* e, std::ptrdiff_t n,
                    qzxf_long left, int bpp, RunForm& form) {
    QZXF_ASSERT(form.known && form.tableOnly);
    const std::ptrdiff_t size = B > 0 ? B : bpp;
    MovePixels<B, W, kLevel<B, W>, true>(d, TableCols<B>(s, e, left, size), n,
                                         s + form.maxCol * size, true, size, form.wordPixels);
  }
  template <int B, int W = 0>
  static CopyRunFns Both() {
    return CopyRunFns{&Run<B, W>, &Formed<B, W>, &Whole<B, W>};
  }
  static CopyRunFns For(int bpp) {
    switch (bpp) {
      case 0:
        return CopyRunFns{&RunNothing, &RunNothingFormed};
      case 1:
        return Both<1>();
      case 2:
        return Both<2>();
      case 3:
        return Both<3>();
      case 4:
        return Both<4>();
      case 6:
        return Both<6>();
      case 8:
        return Both<8>();
      case 12:
        return Both<12>();
      case 16:
        return Both<16>();
      default:
        return bpp >= 16 ? Both<0, 16>() : bpp >= 8 ? Both<0, 8>() : Both<0, 4>();
    }
  }
};

// The gathers of one channel of interleaved pixels at level L, for the pixel sizes and pitches
// that have them. SSSE3 code exists for 1-byte pixels up to 4 and 8 apart (their windows) and for
// the extraction of 2-byte pixels 6 apart; the others take the SSE2 routine at that level.
// (Streaming only ever changed a plain copy, which a channel has not.)
template <int L>
struct ChannelRoutines {
  template <int B, int P>
  static constexpr int kLevel = ((B == 1 && (P <= 4 || P == 8)) || (B == 2 && P == 6) || L < kSse2)
                                    ? L
                                    : kSse2;
  template <int B, int P>
  static void Run(const unsigned char* s, unsigned char* d, const qzxf_long* e, std::ptrdiff_t n,
                  qzxf_long left, int bpp) {
    CopyRunOf<B, 0, kLevel<B, P>, false, false, P>(s, d, e, n, left, bpp, nullptr);
  }
  template <int B, int P>
  static void Formed(const unsigned char* s, unsigned char* d, const qzxf_long* e, std::ptrdiff_t n,
                     qzxf_long left, int bpp, RunForm& form) {
    CopyRunOf<B, 0, kLevel<B, P>, false, true, P>(s, d, e, n, left, bpp, &form);
  }
  template <int B, int P>
  static CopyRunFns Both() {
    return CopyRunFns{&Run<B, P>, &Formed<B, P>};
  }
  static CopyRunFns For(int bpp, std::ptrdiff_t pitch) {
    switch (bpp * 32 + pitch) {
      case 32 + 2:
        return Both<1, 2>();
      case 32 + 3:
        return Both<1, 3>();
      case 32 + 4:
        return Both<1, 4>();
      case 32 + 8:
        return Both<1, 8>();
      case 64 + 4:
        return Both<2, 4>();
      case 64 + 6:
        return Both<2, 6>();
      case 64 + 8:
        return Both<2, 8>();
      case 128 + 8:
        return Both<4, 8>();
      case 128 + 12:
        return Both<4, 12>();
      case 128 + 16:
        return Both<4, 16>();
      default:
        return CopyRunFns{nullptr, nullptr};
    }
  }
};

// The widest level of this build and processor; cpuid is asked once per process.
CopyLevel DetectLevel() {
#if defined(QZXF_FORCE_PLAIN_COPY)
  return CopyLevel::kPlain;
#elif !defined(QZXF_COPY_SSE2)
  return CopyLevel::kPortable;
#elif defined(QZXF_COPY_SSSE3)
  return QzxfCpuHasSsse3() ? CopyLevel::kSsse3 : CopyLevel::kSse2;
#else
  return CopyLevel::kSse2;
#endif
}

// The level that CopyRun1 and its siblings copy at: the build's baseline.
#if defined(QZXF_COPY_SSE2)
constexpr int kBaseline = kSse2;
#else
constexpr int kBaseline = kPortable;
#endif

}  // namespace

CopyLevel BestCopyLevel() {
  // The processor's features do not change, so threads that race on the first calls each store
  // the same answer: no lock, and no guard of a static's initialization to wait on.
  static std::atomic<int> known{-1};
  int level = known.load(std::memory_order_relaxed);
  if (level < 0) {
    level = static_cast<int>(DetectLevel());
    known.store(level, std::memory_order_relaxed);
  }
  return static_cast<CopyLevel>(level);
}

bool CopyLevelRuns(CopyLevel level) {
  if (level == CopyLevel::kPlain || level == CopyLevel::kPortable)
    return true;
#if defined(QZXF_COPY_SSE2)
  return static_cast<int>(level) <= static_cast<int>(DetectLevel());
#else
  return false;
#endif
}

namespace {

CopyRunFns RoutinesOf(int bpp, CopyLevel level, bool stream) {
  QZXF_ASSERT(CopyLevelRuns(level));
  switch (level) {
    case CopyLevel::kPlain:
      return CopyRunFns{&RunPlain, &RunPlainFormed};
    case CopyLevel::kPortable:
      return stream ? Routines<kPortable, true>::For(bpp) : Routines<kPortable, false>::For(bpp);
#if defined(QZXF_COPY_SSE2)
    case CopyLevel::kSse2:
      return stream ? Routines<kSse2, true>::For(bpp) : Routines<kSse2, false>::For(bpp);
#endif
#if defined(QZXF_COPY_SSSE3)
    case CopyLevel::kSsse3:
      return stream ? Routines<kSsse3, true>::For(bpp) : Routines<kSsse3, false>::For(bpp);
#endif
    default:
      return CopyRunFns{&RunPlain, &RunPlainFormed};
  }
}

}  // namespace

CopyRunFn ChooseCopyRun(int bpp, CopyLevel level, bool stream, CopyFormedRunFn* formed,
                        CopyFormedRunFn* whole) {
  const CopyRunFns fns = RoutinesOf(bpp, level, stream);
  if (formed != nullptr)
    *formed = fns.formed;
  if (whole != nullptr)
    *whole = fns.whole != nullptr ? fns.whole : fns.formed;
  return fns.run;
}

CopyRunFn ChooseChannelRun(int bpp, std::ptrdiff_t pitch, CopyLevel level,
                           CopyFormedRunFn* formed) {
  QZXF_ASSERT(CopyLevelRuns(level));
  CopyRunFns fns{nullptr, nullptr};  // the plain level copies pixel after pixel
  if (pitch > bpp && pitch <= 16) {
    switch (level) {
      case CopyLevel::kPortable:
        fns = ChannelRoutines<kPortable>::For(bpp, pitch);
        break;
#if defined(QZXF_COPY_SSE2)
      case CopyLevel::kSse2:
        fns = ChannelRoutines<kSse2>::For(bpp, pitch);
        break;
#endif
#if defined(QZXF_COPY_SSSE3)
      case CopyLevel::kSsse3:
        fns = ChannelRoutines<kSsse3>::For(bpp, pitch);
        break;
#endif
      default:
        break;
    }
  }
  if (formed != nullptr)
    *formed = fns.formed;
  return fns.run;
}

void CopyRun1(const unsigned char* srcRow, unsigned char* dst, const qzxf_long* entries,
              std::ptrdiff_t count, qzxf_long srcLeft) {
  CopyRunOf<1, 0, kBaseline, false, false>(srcRow, dst, entries, count, srcLeft, 1, nullptr);
}

void CopyRun3(const unsigned char* srcRow, unsigned char* dst, const qzxf_long* entries,
              std::ptrdiff_t count, qzxf_long srcLeft) {
  CopyRunOf<3, 0, kBaseline, false, false>(srcRow, dst, entries, count, srcLeft, 3, nullptr);
}

void CopyRun4(const unsigned char* srcRow, unsigned char* dst, const qzxf_long* entries,
              std::ptrdiff_t count, qzxf_long srcLeft) {
  CopyRunOf<4, 0, kBaseline, false, false>(srcRow, dst, entries, count, srcLeft, 4, nullptr);
}

void CopyRunN(const unsigned char* srcRow, unsigned char* dst, const qzxf_long* entries,
              std::ptrdiff_t count, qzxf_long srcLeft, int bpp) {
  Routines<kBaseline, false>::For(bpp).run(srcRow, dst, entries, count, srcLeft, bpp);
}

void CopyPlainBytes(unsigned char* dst, const unsigned char* src, std::size_t bytes, bool stream) {
  if (stream)
    CopyBytes<true>(dst, src, bytes);
  else
    CopyBytes<false>(dst, src, bytes);
}

namespace {

// Pixels from .. cols - 1 of a channel of B bytes (0: bpp) pitch bytes apart, one by one.
template <int B>
void MoveChannelPixels(const unsigned char* src, std::ptrdiff_t pitch, std::ptrdiff_t from,
                       std::ptrdiff_t cols, unsigned char* out, int bpp) {
  const std::size_t size = static_cast<std::size_t>(B > 0 ? B : bpp);
  for (std::ptrdiff_t j = from; j < cols; ++j)
    std::memcpy(out + j * static_cast<std::ptrdiff_t>(size), src + j * pitch, size);
}

std::ptrdiff_t ExtractVector(const unsigned char* src, std::ptrdiff_t pitch, int bpp,
                             std::ptrdiff_t cols, unsigned char* out, CopyLevel level) {
  std::ptrdiff_t done = 0;
#if defined(QZXF_COPY_SSE2)
  // Groups of 16 bytes of output, each read from 16 / bpp pixels' pitch bytes; a group reads
  // only bytes up to the last pixel's last one while it ends at or before that pixel's start.
  if (level >= CopyLevel::kSse2 && (bpp == 1 || bpp == 2 || bpp == 4) && pitch <= 16 && cols > 0) {
    const std::ptrdiff_t per = 16 / bpp;
    const std::ptrdiff_t groups = cols > per ? (cols - 1) / per : 0;
    const std::ptrdiff_t key = bpp * 16 + pitch;
    if (key == 16 + 2)
      done = ChannelSse2<1, 2>(src, groups, out);
    else if (key == 16 + 3)
      done = ChannelOf3<1>(src, groups, out, level);
    else if (key == 16 + 4)
      done = ChannelSse2<1, 4>(src, groups, out);
    else if (key == 16 + 8)
      done = ChannelSse2<1, 8>(src, groups, out);
    else if (key == 32 + 4)
      done = ChannelSse2<2, 4>(src, groups, out);
    else if (key == 32 + 6)
      done = ChannelOf3<2>(src, groups, out, level);
    else if (key == 32 + 8)
      done = ChannelSse2<2, 8>(src, groups, out);
    else if (key == 64 + 8)
      done = ChannelSse2<4, 8>(src, groups, out);
    else if (key == 64 + 12)
      done = ChannelSse2<4, 12>(src, groups, out);
    else if (key == 64 + 16)
      done = ChannelSse2<4, 16>(src, groups, out);
  }
#else
  (void)src;
  (void)pitch;
  (void)bpp;
  (void)cols;
  (void)out;
  (void)level;
#endif
  return done;
}

}  // namespace

void ExtractChannel(const unsigned char* src, std::ptrdiff_t pitch, int bpp, std::ptrdiff_t cols,
                    unsigned char* out, CopyLevel level) {
  const std::ptrdiff_t done = ExtractVector(src, pitch, bpp, cols, out, level);
  // The rest a pixel at a time, in moves of a size known to the compiler where it is common
  // (else each pixel would be a call of memcpy).
  switch (bpp) {
    case 1:
      return MoveChannelPixels<1>(src, pitch, done, cols, out, bpp);
    case 2:
      return MoveChannelPixels<2>(src, pitch, done, cols, out, bpp);
    case 4:
      return MoveChannelPixels<4>(src, pitch, done, cols, out, bpp);
    case 8:
      return MoveChannelPixels<8>(src, pitch, done, cols, out, bpp);
    default:
      return MoveChannelPixels<0>(src, pitch, done, cols, out, bpp);
  }
}

void CopyRunPlain(const unsigned char* srcRow, unsigned char* dst, const qzxf_long* entries,
                  std::ptrdiff_t count, qzxf_long srcLeft, int bpp) {
  const std::ptrdiff_t n = bpp;
  for (std::ptrdiff_t j = 0; j < count; ++j) {
    const unsigned char* s = srcRow + Column(entries[j], srcLeft) * n;
    unsigned char* d = dst + j * n;
    for (std::ptrdiff_t k = 0; k < n; ++k)
      d[k] = s[k];
  }
}

}  // namespace qzxf::detail
