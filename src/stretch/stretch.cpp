// The stretch driver: walks every plane, row and run of the destination rectangle through the
// two cursors and copies each run from one source block into one destination block.
#include <cstddef>
#include <cstdint>

#include "qzxform/stretch.h"
#include "stretch/copy_run.h"
#include "stretch/rough_table.h"

namespace {

int Contains(const tagRECT& r, qzxf_long x, qzxf_long y) {
  return (x >= r.left && x < r.right && y >= r.top && y < r.bottom) ? 1 : 0;
}

// The longest stretch of a source row that is prefetched for the next row.
const std::ptrdiff_t kPrefetchSpan = 4096;

// A hint that the bytes [from, to) of one block will be read soon; it reads nothing and cannot
// fault. Without the builtin it does nothing. Inlined by force: GCC takes a function that only
// prefetches for one without effects and drops its calls.
#if defined(__GNUC__) || defined(__clang__)
__attribute__((always_inline)) inline void Prefetch(const unsigned char* from,
                                                    const unsigned char* to) {
  if (from >= to)
    return;
  // One touch per 64-byte line, the line size of every current target; the last line is
  // touched even when `from` is not aligned to a line.
  const std::size_t bytes = static_cast<std::size_t>(to - from);
  for (std::size_t i = 0; i < bytes; i += 64)
    __builtin_prefetch(from + i);
  __builtin_prefetch(to - 1);
}
#else
void Prefetch(const unsigned char*, const unsigned char*) {}
#endif

}  // namespace

void QZXFSTR::Stretch(QZXFPLANESITE& destination, const tagRECT& callersRect, QZ_ABORT* /*abort*/) {
  // Read once: a caller's operation may change the rectangle behind its reference, and the
  // tables are built for the one read here.
  const tagRECT rect = callersRect;
  // Declared in this order so that the read cursor is destroyed first.
  QZXFACCESS dst(destination);
  QZXFREADACCESS src(*srcSite);

  const int planes = dst.GetPlaneNum();
  if (src.GetPlaneNum() != planes)
    throw xfsrcdstdiffmt();

  CreateTables(rect);

  const XFFACT& xf = xform.GetXFactor();
  const qzxf_long anum = xf.anum();
  const std::int64_t width = static_cast<std::int64_t>(rect.right) - rect.left;
  // Wrapped entries (source columns beyond 32 bits) break the order that the run search
  // relies on; such tables are searched entry by entry.
  int monotone = 1;
  qzxf::RunEndGuess guess;
  if (width > 0) {
    const qzxf_long bnum = xf.bnum();
    const qzxf_long den = static_cast<qzxf_long>(xf.den());
    monotone = qzxf::TableIsMonotone(anum, bnum, den, rect.left, width);
    if (anum != 0)
      guess = qzxf::RunEndGuess(anum, bnum, den);
  }

  for (int p = 0; p < planes; ++p) {
    src.SetPlane(p);
    dst.SetPlane(p);
    const QZXFROWFMT fs = src.GetPlaneFormat();
    const QZXFROWFMT fd = dst.GetPlaneFormat();
    if (fs != fd)
      throw xfsrcdstdiffmt();
    if (!fs.IsFormatValid())
      throw xfbadformat();
    // A negative samples count lets a negative pixelBytes pass; no copy is defined for it.
    if (fs.pixelBytes < 0)
      throw xfbadformat();
    const int bpp = fs.pixelBytes;

    for (qzxf_long y = rect.top; y < rect.bottom; ++y) {
      if (width <= 0)
        throw xfexcept();
      const qzxf_long sy = yTable[static_cast<std::int64_t>(y) - rect.top];
      // The source row of the next row, when there is one and it is another row.
      const qzxf_long nextSy =
          y + 1 < rect.bottom ? yTable[static_cast<std::int64_t>(y) + 1 - rect.top] : sy;
      auto nextInBlock = [sy, nextSy](const tagRECT& e) {
        return nextSy != sy && nextSy >= e.top && nextSy < e.bottom;
      };
      qzxf_long x = rect.left;
      while (x < rect.right) {
        const qzxf_long* entries = xTable + (static_cast<std::int64_t>(x) - rect.left);
        const qzxf_long sx = entries[0];
        dst.SetXY(x, y);
        src.SetXY(sx, sy);
        const tagRECT dE = dst.GetExtent();
        const tagRECT sE = src.GetExtent();
        // A block that misses its own position would send the run outside it.
        if (!Contains(sE, sx, sy) || !Contains(dE, x, y))
          throw xfexcept();

        // The run may reach neither the rectangle's nor the destination block's right edge.
        const qzxf_long limit = dE.right < rect.right ? dE.right : rect.right;
        const std::ptrdiff_t avail =
            static_cast<std::ptrdiff_t>(static_cast<std::int64_t>(limit) - x);
        // First guess: the first column whose entry leaves the block across the edge ahead of
        // x (the right edge, or the left edge for a mirror). A constant map (anum 0) keeps
        // every column in the block.
        const std::int64_t hint = anum != 0 ? guess.Length(x, sE.left, sE.right, avail) : avail;
        const std::ptrdiff_t n = qzxf::RunLength(entries, avail, sE.left, sE.right, hint, monotone);
        if (n <= 0)
          throw xfexcept();  // no progress

        // A block with an extent but no pixels is as unusable as no block.
        unsigned char* const dBlock = dst.GetPtr();
        if (dBlock == nullptr)
          throw xfbadparams();
        unsigned char* dp = dBlock + qzxf::PixelOffset(dE, x, y, bpp);
        const unsigned char* block = src.GetReadPtr();
        if (block == nullptr)
          throw xfbadparams();
        const unsigned char* sp = block + qzxf::PixelOffset(sE, sE.left, sy, bpp);
        // A stretch within one image may read a row that the run writes; only the plain loop
        // gives such a run a defined result, each pixel seeing the writes before it.
        const std::uint64_t rowBytes =
            static_cast<std::uint64_t>(static_cast<std::int64_t>(sE.right) - sE.left) *
            static_cast<std::uint64_t>(bpp);
        const std::uint64_t runBytes =
            static_cast<std::uint64_t>(n) * static_cast<std::uint64_t>(bpp);
        if (qzxf::BytesOverlap(sp, static_cast<std::size_t>(rowBytes), dp,
                               static_cast<std::size_t>(runBytes))) {
          qzxf::CopyRunPlain(sp, dp, entries, n, sE.left, bpp);
        } else {
          switch (bpp) {
            case 1:
              qzxf::CopyRun1(sp, dp, entries, n, sE.left);
              break;
            case 3:
              qzxf::CopyRun3(sp, dp, entries, n, sE.left);
              break;
            case 4:
              qzxf::CopyRun4(sp, dp, entries, n, sE.left);
              break;
            default:
              qzxf::CopyRunN(sp, dp, entries, n, sE.left, bpp);
              break;
          }
        }
        // The next row reads the same columns of another row of this block. From a block as
        // narrow as a tile that is a stream too short for the hardware to foresee, so ask for
        // it now, a row ahead; longer streams (a page or more) it finds by itself.
        if (nextInBlock(sE)) {
          const qzxf_long first = entries[0];
          const qzxf_long last = entries[n - 1];
          const qzxf_long lo = first < last ? first : last;
          const qzxf_long hi = first < last ? last : first;
          const std::ptrdiff_t from = qzxf::PixelOffset(sE, lo, nextSy, bpp);
          const std::ptrdiff_t to = qzxf::PixelOffset(sE, hi, nextSy, bpp) + bpp;
          if (to - from <= kPrefetchSpan)
            Prefetch(block + from, block + to);
        }
        x = static_cast<qzxf_long>(x + n);
      }
    }
  }
}
