// Internal: the routines of the copy layer and the one table that chooses among them
// (row_copier.h). Each routine copies one run of a plane; the table at the bottom lists them,
// the most particular first and the general code last, and ChooseRowCopier takes the first
// entry that fits the plane.
#include "stretch/row_copier.h"

#include <cstdint>
#include <cstring>

#include "platform_internal.h"
#include "rational/int_math.h"
#include "stretch/block_bytes.h"

#if defined(QZXF_HAVE_SSE2) && !defined(QZXF_PORTABLE_COPY)
#define QZXF_STREAM_SSE2 1
#include <emmintrin.h>
#endif

namespace qzxf::detail {

namespace {

// n pixels, pixel i from from(i) to to + i * toPitch, of B bytes (B = 0: of `bytes` bytes,
// known at run time). The common sizes are known to the compiler, so that a pixel is a load and
// a store rather than a call of memcpy.
template <int B, typename From>
QZXF_ALWAYS_INLINE void MovePitched(From from, unsigned char* to, std::ptrdiff_t toPitch,
                                    std::ptrdiff_t n, int bytes) {
  const std::size_t size = static_cast<std::size_t>(B > 0 ? B : bytes);
  for (std::ptrdiff_t i = 0; i < n; ++i)
    std::memcpy(to + i * toPitch, from(i), size);
}

// Pixel after pixel and byte after byte, in the run's order, pixel i from from(i): where a run
// may read what it writes, each pixel then reads what the pixels before it left, as a plain loop
// would (wider moves would read ahead of their own writes). Also the whole of the plain level.
template <typename From>
inline void MovePlainly(From from, unsigned char* dst, std::ptrdiff_t dstPitch, std::ptrdiff_t n,
                        int bpp) {
  for (std::ptrdiff_t j = 0; j < n; ++j) {
    const unsigned char* s = from(j);
    unsigned char* d = dst + j * dstPitch;
    for (int k = 0; k < bpp; ++k)
      d[k] = s[k];
  }
}

void Plain(const RowCopier& c, const unsigned char* srcRow, unsigned char* dst,
           const qzxf_long* entries, std::ptrdiff_t n, qzxf_long srcLeft) {
  const std::ptrdiff_t pitch = c.srcPitch;
  MovePlainly([=](std::ptrdiff_t j) { return srcRow + Column(entries[j], srcLeft) * pitch; }, dst,
              c.dstPitch, n, c.bpp);
}

// Plain for consecutive entries, of which only the first is read.
void PlainSameSize(const RowCopier& c, const unsigned char* srcRow, unsigned char* dst,
                   const qzxf_long* entries, std::ptrdiff_t n, qzxf_long srcLeft) {
  const unsigned char* from = srcRow + Column(entries[0], srcLeft) * c.srcPitch;
  const std::ptrdiff_t pitch = c.srcPitch;
  MovePlainly([=](std::ptrdiff_t j) { return from + j * pitch; }, dst, c.dstPitch, n, c.bpp);
}

// Packed pixels of the same size: one plain copy.
void Memcpy(const RowCopier& c, const unsigned char* srcRow, unsigned char* dst,
            const qzxf_long* entries, std::ptrdiff_t n, qzxf_long srcLeft) {
  std::memcpy(dst, srcRow + Column(entries[0], srcLeft) * c.bpp,
              static_cast<std::size_t>(n) * static_cast<std::size_t>(c.bpp));
}

// The same for a destination too large for the caches: long copies stored around them.
void Streamed(const RowCopier& c, const unsigned char* srcRow, unsigned char* dst,
              const qzxf_long* entries, std::ptrdiff_t n, qzxf_long srcLeft) {
  CopyPlainBytes(dst, srcRow + Column(entries[0], srcLeft) * c.bpp,
                 static_cast<std::size_t>(n) * static_cast<std::size_t>(c.bpp), true);
}

// Pitched pixels of the same size: both pointers step by their pitch, no table read.
template <int B>
void Strided(const RowCopier& c, const unsigned char* srcRow, unsigned char* dst,
             const qzxf_long* entries, std::ptrdiff_t n, qzxf_long srcLeft) {
  const unsigned char* from = srcRow + Column(entries[0], srcLeft) * c.srcPitch;
  const std::ptrdiff_t pitch = c.srcPitch;
  MovePitched<B>([=](std::ptrdiff_t i) { return from + i * pitch; }, dst, c.dstPitch, n, c.bpp);
}

// Packed pixels through the table, a run shorter than kShortRun (RowCopier::Copy gives a longer
// one to the copy routine of the plane's size and level, copy_run.h, whose setup pays only over
// many pixels): gathered here, two pixels a turn where the size is known, as such a run is a
// whole row of a small call and the loop's own count would otherwise cost as much as its moves.
template <int B>
void Packed(const RowCopier& c, const unsigned char* srcRow, unsigned char* dst,
            const qzxf_long* entries, std::ptrdiff_t n, qzxf_long srcLeft) {
  QZXF_ASSERT(n < kShortRun);
  if (B == 0) {
    const std::ptrdiff_t size = c.bpp;
    MovePitched<0>([=](std::ptrdiff_t i) { return srcRow + Column(entries[i], srcLeft) * size; },
                   dst, size, n, c.bpp);
    return;
  }
  const qzxf_long* const end = entries + (n & ~std::ptrdiff_t{1});
  for (; entries != end; entries += 2, dst += 2 * B) {
    const std::ptrdiff_t a = Column(entries[0], srcLeft), b = Column(entries[1], srcLeft);
    std::memcpy(dst, srcRow + a * B, static_cast<std::size_t>(B));
    std::memcpy(dst + B, srcRow + b * B, static_cast<std::size_t>(B));
  }
  if ((n & 1) != 0)
    std::memcpy(dst, srcRow + Column(entries[0], srcLeft) * B, static_cast<std::size_t>(B));
}

// Any pitches through the table, a pixel at a time: the general code.
template <int B>
void Gather(const RowCopier& c, const unsigned char* srcRow, unsigned char* dst,
            const qzxf_long* entries, std::ptrdiff_t n, qzxf_long srcLeft) {
  const std::ptrdiff_t pitch = c.srcPitch;
  MovePitched<B>([=](std::ptrdiff_t i) { return srcRow + Column(entries[i], srcLeft) * pitch; },
                 dst, c.dstPitch, n, c.bpp);
}

// The pointer gathers (RowCopier::Gather): pixel i from from[i] + delta, B bytes (0: bpp), and
// the plain level's byte loop.
template <int B>
void GatherPointers(const unsigned char* const* from, std::ptrdiff_t delta, unsigned char* dst,
                    std::ptrdiff_t dstPitch, std::ptrdiff_t n, int bpp) {
  // Four pixels a turn where the size is known: a pixel is then little more than its load and
  // store, which the loop's own count would otherwise match.
  std::ptrdiff_t i = 0;
  if (B > 0)
    for (; i + 4 <= n; i += 4, dst += 4 * dstPitch) {
      std::memcpy(dst, from[i] + delta, static_cast<std::size_t>(B));
      std::memcpy(dst + dstPitch, from[i + 1] + delta, static_cast<std::size_t>(B));
      std::memcpy(dst + 2 * dstPitch, from[i + 2] + delta, static_cast<std::size_t>(B));
      std::memcpy(dst + 3 * dstPitch, from[i + 3] + delta, static_cast<std::size_t>(B));
    }
  MovePitched<B>([=](std::ptrdiff_t j) { return from[i + j] + delta; }, dst, dstPitch, n - i, bpp);
}

void GatherPointersPlainly(const unsigned char* const* from, std::ptrdiff_t delta,
                           unsigned char* dst, std::ptrdiff_t dstPitch, std::ptrdiff_t n, int bpp) {
  MovePlainly([=](std::ptrdiff_t i) { return from[i] + delta; }, dst, dstPitch, n, bpp);
}

// One channel of interleaved pixels (pixels of B bytes, a few pixel sizes apart) to packed
// pixels of the same size: the vector extraction of the channel (ExtractChannel).
template <int B>
void ChannelCopy(const RowCopier& c, const unsigned char* srcRow, unsigned char* dst,
                 const qzxf_long* entries, std::ptrdiff_t n, qzxf_long srcLeft) {
  ExtractChannel(srcRow + Column(entries[0], srcLeft) * c.srcPitch, c.srcPitch, B, n, dst, c.level);
}

// One channel of interleaved pixels through the table, to packed pixels: a short run gathered
// here, a longer one by the channel gather of the plane's pixel size, pitch and level
// (ChooseChannelRun), which has the moves of the packed gather of that size.
template <int B>
void Channel(const RowCopier& c, const unsigned char* srcRow, unsigned char* dst,
             const qzxf_long* entries, std::ptrdiff_t n, qzxf_long srcLeft) {
  if (n >= kShortRun) {
    c.run(srcRow, dst, entries, n, srcLeft, B);
    return;
  }
  Gather<B>(c, srcRow, dst, entries, n, srcLeft);
}

// A condition of a table entry on a yes-or-no fact of the plane.
enum Want : unsigned char { kNo, kYes, kEither };
// A condition on a size or pitch: any, the pixel size itself (packed pixels) or that value.
constexpr int kAny = -1;
constexpr int kPacked = -2;

// A plane's facts packed in one word, so that an entry's conditions are one mask and one
// value: the yes-or-no facts in bits 0 to 2, whether each pitch is packed in bits 3 and 4, and
// the pixel bytes and the two pitches in a byte each from bit 8 on (255 for 255 and more,
// larger than any that an entry names).
constexpr std::uint64_t kSameSize = 1, kPlainCopy = 2, kStreams = 4, kSrcPacked = 8,
                        kDstPacked = 16;
constexpr int kBppShift = 8, kSrcShift = 16, kDstShift = 24;

constexpr std::uint64_t Byte(std::ptrdiff_t v) {
  return static_cast<std::uint64_t>(v < 255 ? v : 255);
}

constexpr std::uint64_t WantMask(Want w, std::uint64_t bit) {
  return w == kEither ? 0 : bit;
}
constexpr std::uint64_t WantValue(Want w, std::uint64_t bit) {
  return w == kYes ? bit : 0;
}
// The mask and value of a size or pitch condition: any, packed (the flag bit) or a value.
constexpr std::uint64_t SizeMask(int want, std::uint64_t packedBit, int shift) {
  return want == kAny ? 0 : want == kPacked ? packedBit : std::uint64_t{0xFF} << shift;
}
constexpr std::uint64_t SizeValue(int want, std::uint64_t packedBit, int shift) {
  return want == kAny ? 0 : want == kPacked ? packedBit : Byte(want) << shift;
}

struct Entry {
  // bpp: kAny or a pixel size; from, to: kAny, kPacked or a pitch in bytes; plain: the plain
  // level, or runs that may read what they write; how: what of the routine's work
  // RowCopier::Copy does itself, being all that the routine would do with those runs; g: the
  // pointer gather of the entry's pixels (null: that of the entry's pixel size, below).
  constexpr Entry(int bpp, int from, int to, Want sameSize, Want plain, Want stream,
                  RowCopier::Fn f, const char* n, RowCopier::Inline how = RowCopier::kNothing,
                  RowCopier::GatherFn g = nullptr)
      : mask(WantMask(sameSize, kSameSize) | WantMask(plain, kPlainCopy) |
             WantMask(stream, kStreams) | SizeMask(bpp, 0, kBppShift) |
             SizeMask(from, kSrcPacked, kSrcShift) | SizeMask(to, kDstPacked, kDstShift)),
        value(WantValue(sameSize, kSameSize) | WantValue(plain, kPlainCopy) |
              WantValue(stream, kStreams) | SizeValue(bpp, 0, kBppShift) |
              SizeValue(from, kSrcPacked, kSrcShift) | SizeValue(to, kDstPacked, kDstShift)),
        fn(f),
        name(n),
        inlined(how),
        gather(g) {}
  std::uint64_t mask, value;  // the facts that the entry asks for, and their values
  RowCopier::Fn fn;
  const char* name;
  RowCopier::Inline inlined;
  RowCopier::GatherFn gather;
};

// The routines, the first that fits a plane being its routine. The plain ones come first (they
// alone give an overlapping run a defined result, and the plain level is meant to run nothing
// else), then the copies and gathers of packed planes (the most common, found soonest), then
// those of pitched planes, the general code last.
constexpr RowCopier::Inline kGather = RowCopier::kLongRunsToGather;
constexpr Entry kTable[] = {
    {kAny, kAny, kAny, kYes, kYes, kEither, &PlainSameSize, "plain, same size", RowCopier::kNothing,
     &GatherPointersPlainly},
    {kAny, kAny, kAny, kEither, kYes, kEither, &Plain, "plain", RowCopier::kNothing,
     &GatherPointersPlainly},
    {kAny, kPacked, kPacked, kYes, kNo, kNo, &Memcpy, "memcpy", RowCopier::kOneBlock},
    {kAny, kPacked, kPacked, kYes, kNo, kYes, &Streamed, "streamed copy"},
    {1, kPacked, kPacked, kEither, kNo, kEither, &Packed<1>, "packed/1", kGather},
    {2, kPacked, kPacked, kEither, kNo, kEither, &Packed<2>, "packed/2", kGather},
    {3, kPacked, kPacked, kEither, kNo, kEither, &Packed<3>, "packed/3", kGather},
    {4, kPacked, kPacked, kEither, kNo, kEither, &Packed<4>, "packed/4", kGather},
    {8, kPacked, kPacked, kEither, kNo, kEither, &Packed<8>, "packed/8", kGather},
    {kAny, kPacked, kPacked, kEither, kNo, kEither, &Packed<0>, "packed", kGather},
    {1, 2, 1, kYes, kNo, kEither, &ChannelCopy<1>, "channel copy/1 of 2"},
    {1, 3, 1, kYes, kNo, kEither, &ChannelCopy<1>, "channel copy/1 of 3"},
    {1, 4, 1, kYes, kNo, kEither, &ChannelCopy<1>, "channel copy/1 of 4"},
    {1, 8, 1, kYes, kNo, kEither, &ChannelCopy<1>, "channel copy/1 of 8"},
    {2, 4, 2, kYes, kNo, kEither, &ChannelCopy<2>, "channel copy/2 of 4"},
    {2, 6, 2, kYes, kNo, kEither, &ChannelCopy<2>, "channel copy/2 of 6"},
    {2, 8, 2, kYes, kNo, kEither, &ChannelCopy<2>, "channel copy/2 of 8"},
    {4, 8, 4, kYes, kNo, kEither, &ChannelCopy<4>, "channel copy/4 of 8"},
    {4, 12, 4, kYes, kNo, kEither, &ChannelCopy<4>, "channel copy/4 of 12"},
    {4, 16, 4, kYes, kNo, kEither, &ChannelCopy<4>, "channel copy/4 of 16"},
    {1, kAny, kAny, kYes, kNo, kEither, &Strided<1>, "strided/1"},
    {2, kAny, kAny, kYes, kNo, kEither, &Strided<2>, "strided/2"},
    {3, kAny, kAny, kYes, kNo, kEither, &Strided<3>, "strided/3"},
    {4, kAny, kAny, kYes, kNo, kEither, &Strided<4>, "strided/4"},
    {8, kAny, kAny, kYes, kNo, kEither, &Strided<8>, "strided/8"},
    {kAny, kAny, kAny, kYes, kNo, kEither, &Strided<0>, "strided"},
    {1, 2, 1, kNo, kNo, kEither, &Channel<1>, "channel/1 of 2", kGather},
    {1, 3, 1, kNo, kNo, kEither, &Channel<1>, "channel/1 of 3", kGather},
    {1, 4, 1, kNo, kNo, kEither, &Channel<1>, "channel/1 of 4", kGather},
    {1, 8, 1, kNo, kNo, kEither, &Channel<1>, "channel/1 of 8", kGather},
    {2, 4, 2, kNo, kNo, kEither, &Channel<2>, "channel/2 of 4", kGather},
    {2, 6, 2, kNo, kNo, kEither, &Channel<2>, "channel/2 of 6", kGather},
    {2, 8, 2, kNo, kNo, kEither, &Channel<2>, "channel/2 of 8", kGather},
    {4, 8, 4, kNo, kNo, kEither, &Channel<4>, "channel/4 of 8", kGather},
    {4, 12, 4, kNo, kNo, kEither, &Channel<4>, "channel/4 of 12", kGather},
    {4, 16, 4, kNo, kNo, kEither, &Channel<4>, "channel/4 of 16", kGather},
    {1, kAny, kAny, kEither, kNo, kEither, &Gather<1>, "gather/1"},
    {2, kAny, kAny, kEither, kNo, kEither, &Gather<2>, "gather/2"},
    {3, kAny, kAny, kEither, kNo, kEither, &Gather<3>, "gather/3"},
    {4, kAny, kAny, kEither, kNo, kEither, &Gather<4>, "gather/4"},
    {8, kAny, kAny, kEither, kNo, kEither, &Gather<8>, "gather/8"},
    {kAny, kAny, kAny, kEither, kEither, kEither, &Gather<0>, "gather"},
};

// A plane's facts as the entries' conditions read them.
constexpr std::uint64_t Facts(int bpp, std::ptrdiff_t srcPitch, std::ptrdiff_t dstPitch,
                              bool sameSize, bool plain, bool stream) {
  return (sameSize ? kSameSize : 0) | (plain ? kPlainCopy : 0) | (stream ? kStreams : 0) |
         (srcPitch == bpp ? kSrcPacked : 0) | (dstPitch == bpp ? kDstPacked : 0) |
         Byte(bpp) << kBppShift | Byte(srcPitch) << kSrcShift | Byte(dstPitch) << kDstShift;
}

// The index of the first entry that fits a plane's facts: the one search of the table.
constexpr std::size_t Find(std::uint64_t facts) {
  std::size_t i = 0;
  while ((facts & kTable[i].mask) != kTable[i].value)
    ++i;  // the general code, last, fits every plane
  return i;
}

// Planes of packed pixels, not plain, the most common and the ones a call of few pixels
// chooses for, have their entry looked up instead of searched for: the search's answers, found
// at compile time, for each pixel size below kPackedSizes, same size or not, streaming or not.
constexpr int kPackedSizes = 17;
struct PackedChoices {
  unsigned char index[2][2][kPackedSizes];  // [sameSize][stream][bpp]
};
constexpr PackedChoices FindPackedChoices() {
  PackedChoices c{};
  for (int same = 0; same < 2; ++same)
    for (int stream = 0; stream < 2; ++stream)
      for (int bpp = 0; bpp < kPackedSizes; ++bpp)
        c.index[same][stream][bpp] =
            static_cast<unsigned char>(Find(Facts(bpp, bpp, bpp, same != 0, false, stream != 0)));
  return c;
}
constexpr PackedChoices kPackedChoices = FindPackedChoices();
static_assert(sizeof(kTable) / sizeof(kTable[0]) <= 255, "the entries' indexes fit a byte");

// The search at run time, for the planes that kPackedChoices does not hold: out of line, which
// keeps the lookup of the common planes short.
QZXF_NOINLINE std::size_t Search(const CopyPlane& plane, bool plain) {
  return Find(
      Facts(plane.bpp, plane.srcPitch, plane.dstPitch, plane.sameSize, plain, plane.stream));
}

// The pointer gather of a pixel size, for the entries that name none: looked up, a load
// rather than a switch's jumps.
constexpr RowCopier::GatherFn kPointerGathers[] = {
    &GatherPointers<0>, &GatherPointers<1>, &GatherPointers<2>,
    &GatherPointers<3>, &GatherPointers<4>, &GatherPointers<0>,
    &GatherPointers<0>, &GatherPointers<0>, &GatherPointers<8>};
RowCopier::GatherFn PointerGatherOf(int bpp) {
  return bpp < static_cast<int>(sizeof(kPointerGathers) / sizeof(kPointerGathers[0]))
             ? kPointerGathers[bpp]
             : &GatherPointers<0>;
}

}  // namespace

void CopyStreamedPiece(unsigned char* dst, const unsigned char* src, std::size_t bytes,
                       CopyLevel level) {
#if defined(QZXF_STREAM_SSE2)
  if (level >= CopyLevel::kSse2) {
    const std::size_t head =
        (kLineBytes - (reinterpret_cast<std::uintptr_t>(dst) & (kLineBytes - 1))) &
        (kLineBytes - 1);
    if (head < bytes) {
      std::memcpy(dst, src, head);
      std::size_t i = head;
      for (; i + kLineBytes <= bytes; i += kLineBytes) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 32));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 48));
        _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i), a);
        _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i + 16), b);
        _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i + 32), c);
        _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i + 48), d);
      }
      std::memcpy(dst + i, src + i, bytes - i);
      return;
    }
  }
#endif
  (void)level;
  std::memcpy(dst, src, bytes);
}

void StreamedFence(CopyLevel level) {
#if defined(QZXF_STREAM_SSE2)
  if (level >= CopyLevel::kSse2)
    _mm_sfence();
#endif
  (void)level;
}

RowCopier ChooseRowCopier(const CopyPlane& plane) {
  QZXF_ASSERT(plane.bpp >= 0 && plane.srcPitch >= plane.bpp && plane.dstPitch >= plane.bpp);
  const bool plain = plane.level == CopyLevel::kPlain || plane.overlap;
  const bool packed = !plain && plane.srcPitch == plane.bpp && plane.dstPitch == plane.bpp &&
                      plane.bpp < kPackedSizes;
  const Entry& e = kTable[packed ? kPackedChoices.index[plane.sameSize][plane.stream][plane.bpp]
                                 : Search(plane, plain)];
  RowCopier c;
  c.bpp = plane.bpp;
  c.srcPitch = plane.srcPitch;
  c.dstPitch = plane.dstPitch;
  c.level = plane.level;
  // The gathers, which alone use it, serve planes of other sizes only: the packed one, or that
  // of a channel's pitch (null for a pitch without one), each with its twin that keeps a run's
  // form.
  if (!plane.sameSize && !plain) {
    c.whole = nullptr;
    c.run = plane.srcPitch == plane.bpp
                ? ChooseCopyRun(plane.bpp, plane.level, plane.stream, &c.formed, &c.whole)
                : ChooseChannelRun(plane.bpp, plane.srcPitch, plane.level, &c.formed);
    if (c.whole == nullptr)
      c.whole = c.formed;  // a channel's form is never tableOnly
  } else {
    c.run = nullptr;
    c.formed = nullptr;
    c.whole = nullptr;
  }
  c.fn_ = e.fn;
  c.gather_ = e.gather != nullptr ? e.gather : PointerGatherOf(plane.bpp);
  c.how_ = e.inlined;
  c.name_ = e.name;
  return c;
}

}  // namespace qzxf::detail
