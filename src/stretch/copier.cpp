// Internal: the per-plane copier of the stretch (copier.h).
#include "stretch/copier.h"

#include <cstdint>
#include <cstring>

#include "rational/int_math.h"

namespace qzxf::detail {

namespace {

// Destinations of at least this many bytes per plane do not stay in the caches: their long plain
// copies are streamed past them.
constexpr std::uint64_t kStreamDestinationBytes = std::uint64_t{8} << 20;

}  // namespace

Copier::Copier(int bpp, CopyLevel level, const tagRECT& rect)
    : bpp_(bpp),
      repeat_(level != CopyLevel::kPlain && bpp > 0),
      left_(rect.left),
      width_(static_cast<std::ptrdiff_t>(static_cast<std::int64_t>(rect.right) - rect.left)) {
  QZXF_ASSERT(bpp >= 0 && width_ >= 1);
  CopyPlane plane;
  plane.bpp = bpp;
  plane.srcPitch = bpp;
  plane.dstPitch = bpp;
  plane.level = level;
  plane.stream = StreamsDestination(width_, static_cast<std::int64_t>(rect.bottom) - rect.top, bpp);
  copy_ = ChooseRowCopier(plane);
  plane.overlap = true;
  inPlace_ = ChooseRowCopier(plane);
}

bool StreamsDestination(std::int64_t width, std::int64_t height, int bpp) {
  // Up to (2^32 - 1)^2 * (2^31 - 1) bytes, which no integer type holds. The pixels fit 64 bits
  // (each side is below 2^32); their bytes are needed only below the bound, where they fit too.
  if (width <= 0 || height <= 0 || bpp <= 0)
    return false;
  const std::uint64_t pixels =
      static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
  return pixels >= kStreamDestinationBytes ||
         pixels * static_cast<std::uint64_t>(bpp) >= kStreamDestinationBytes;
}

void Copier::BeginRow(qzxf_long prevSy, qzxf_long sy, qzxf_long nextSy) {
  sy_ = sy;
  nextSy_ = nextSy;
  sameAsPrev_ = prevSy == sy;
  sameAsNext_ = nextSy == sy;
  rowAskedFor_ = nextAskedFor_ || sameAsPrev_;
  nextAskedFor_ = false;
  run_ = 0;
}

void Copier::Copy(const unsigned char* block, const tagRECT& sE, unsigned char* dst,
                  const qzxf_long* entries, std::ptrdiff_t n, qzxf_long x) {
  QZXF_ASSERT(n >= 1 && x >= left_ && x - left_ + n <= width_);
  QZXF_ASSERT(sy_ >= sE.top && sy_ < sE.bottom);
  const unsigned char* srcRow = block + PixelOffset(sE, sE.left, sy_, bpp_);
  const std::uint64_t rowBytes =
      static_cast<std::uint64_t>(static_cast<std::int64_t>(sE.right) - sE.left) *
      static_cast<std::uint64_t>(bpp_);
  const std::uint64_t runBytes = static_cast<std::uint64_t>(n) * static_cast<std::uint64_t>(bpp_);
  // A run that ends at a block edge after a few hundred pixels (a tiled source) is too short
  // for the processor's own prefetching to pick up; asking for all its cache lines at once lets
  // their misses overlap.
  if (!rowAskedFor_)
    PrefetchRun(srcRow, entries, n, sE.left, bpp_);
  if (BytesOverlap(srcRow, static_cast<std::size_t>(rowBytes), dst,
                   static_cast<std::size_t>(runBytes))) {
    // Only the plain loop gives such a run a defined result, each pixel seeing the writes
    // before it. The kept runs may have been read from bytes that this run writes.
    inPlace_.Copy(srcRow, dst, entries, n, sE.left);
    for (Kept& k : kept_)
      k.valid = false;
  } else if (!(repeat_ && (sameAsPrev_ || sameAsNext_) &&
               CopyRepeated(srcRow, sE.left, dst, entries, n, x))) {
    copy_.Copy(srcRow, dst, entries, n, sE.left);
    if (run_ < kept_.size())
      kept_[run_].valid = false;
  }
  ++run_;
  // The next row reads the same columns of another row of this block. From a block as narrow
  // as a tile that is a stream too short for the hardware to foresee, so ask for it now, a row
  // ahead; longer streams (a page or more) it finds by itself.
  if (nextSy_ != sy_ && nextSy_ >= sE.top && nextSy_ < sE.bottom) {
    PrefetchRun(block + PixelOffset(sE, sE.left, nextSy_, bpp_), entries, n, sE.left, bpp_);
    nextAskedFor_ = true;
  }
}

bool Copier::CopyRepeated(const unsigned char* srcRow, qzxf_long srcLeft, unsigned char* dst,
                          const qzxf_long* entries, std::ptrdiff_t n, qzxf_long x) {
  const std::ptrdiff_t a = Column(entries[0], srcLeft);
  const std::ptrdiff_t z = Column(entries[n - 1], srcLeft);
  const std::ptrdiff_t lo = a < z ? a : z;
  const std::ptrdiff_t spanCols = (a < z ? z : a) - lo + 1;
  if (spanCols >= n)
    return false;
  const std::size_t bpp = static_cast<std::size_t>(bpp_);
  const std::size_t at = static_cast<std::size_t>(x - left_) * bpp;
  const std::size_t runBytes = static_cast<std::size_t>(n) * bpp;
  const std::size_t spanBytes = static_cast<std::size_t>(spanCols) * bpp;
  const unsigned char* span = srcRow + static_cast<std::size_t>(lo) * bpp;
  // A kept run serves when it covers the same columns from the same source bytes: its pixels
  // are then the ones the routine would gather. The bytes are compared, not assumed, since a
  // caller's blocks may change between two rows.
  if (sameAsPrev_ && run_ < kept_.size()) {
    const Kept& k = kept_[run_];
    if (k.valid && k.x == x && k.n == n && k.srcLeft == srcLeft && k.lo == lo &&
        std::memcmp(span_.data() + at, span, spanBytes) == 0) {
      std::memcpy(dst, out_.data() + at, runBytes);
      return true;
    }
  }
  if (!sameAsNext_)
    return false;
  if (out_.empty()) {
    out_.resize(static_cast<std::size_t>(width_) * bpp);
    span_.resize(static_cast<std::size_t>(width_) * bpp);
  }
  if (kept_.size() <= run_)
    kept_.resize(run_ + 1);
  copy_.Copy(srcRow, out_.data() + at, entries, n, srcLeft);
  std::memcpy(dst, out_.data() + at, runBytes);
  std::memcpy(span_.data() + at, span, spanBytes);
  Kept& k = kept_[run_];
  k.x = x;
  k.n = n;
  k.srcLeft = srcLeft;
  k.lo = lo;
  k.valid = true;
  return true;
}

}  // namespace qzxf::detail
