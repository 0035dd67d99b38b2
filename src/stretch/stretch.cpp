// The stretch driver: walks every plane, row and run of the destination rectangle through the
// two cursors and copies each run from one source block into one destination block.
#include <cstdint>

#include "qzxform/stretch.h"
#include "rational/int_math.h"
#include "stretch/block_bytes.h"
#include "stretch/copier.h"
#include "stretch/copy_run.h"
#include "stretch/run_end.h"

namespace {

bool Contains(const tagRECT& r, qzxf_long x, qzxf_long y) {
  return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
}

// The pixels of a block, or xfbadparams for a block with an extent but no pixels, which is as
// unusable as no block.
template <typename P>
P* CheckedPixels(P* p) {
  if (p == nullptr)
    throw xfbadparams();
  return p;
}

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
  const qzxf::detail::RunEnd runEnd(xform.GetXFactor(), rect);
  const qzxf::detail::CopyLevel level = qzxf::detail::BestCopyLevel();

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
    if (rect.top < rect.bottom && rect.right <= rect.left)
      throw xfexcept();  // rows without columns
    if (rect.top >= rect.bottom)
      continue;
    qzxf::detail::Copier copier(bpp, level, rect);

    for (qzxf_long y = rect.top; y < rect.bottom; ++y) {
      const std::int64_t row = static_cast<std::int64_t>(y) - rect.top;
      const qzxf_long sy = yTable[row];
      copier.BeginRow(y > rect.top ? yTable[row - 1] : sy, sy,
                      y + 1 < rect.bottom ? yTable[row + 1] : sy);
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
          throw xfexcept();  // no progress
        const std::ptrdiff_t n = runEnd.Length(entries, x, sE, dE);
        unsigned char* const to =
            CheckedPixels(dst.GetPtr()) + qzxf::detail::PixelOffset(dE, x, y, bpp);
        copier.Copy(CheckedPixels(src.GetReadPtr()), sE, to, entries, n, x);
        x = static_cast<qzxf_long>(x + n);
      }
    }
  }
}
