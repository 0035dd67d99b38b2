// The stretch engine's construction, copying and destruction, the choice of the per-axis
// options, and the coordinate tables that map destination columns and rows to source ones.
#include <cstdint>
#include <limits>
#include <memory>
#include <new>

#include "qzxform/stretch.h"
#include "stretch/rough_table.h"

namespace {

// The largest table a size field can count.
constexpr std::int64_t kMaxTableEntries = 0x7FFFFFFF;

// A new table of n >= 1 entries; throws std::bad_alloc when it cannot be had.
qzxf_long* NewTable(std::int64_t n) {
  if (n > kMaxTableEntries ||
      static_cast<std::uint64_t>(n) > static_cast<std::uint64_t>(PTRDIFF_MAX) / sizeof(qzxf_long)) {
    // More entries than a size field counts. The standard allocator refuses a request beyond its
    // max_size() with std::bad_alloc without touching the heap; throwing one here directly would
    // make the DLL import the exception's vtable as data.
    std::allocator<qzxf_long> heap;
    const std::size_t tooMany = std::numeric_limits<std::size_t>::max() / sizeof(qzxf_long);
    heap.deallocate(heap.allocate(tooMany), tooMany);
  }
  return new qzxf_long[static_cast<std::size_t>(n)];
}

}  // namespace

QZXFSTR::QZXFSTR(const QZXFORM& transform, QZXFPLANESITE& source, int options)
    : xform(transform),
      srcSite(&source),
      xStrOpt(GetStrOpt(transform.GetXFactor(), options)),
      yStrOpt(GetStrOpt(transform.GetYFactor(), options)),
      tableRect{0, 0, 0, 0},
      xTableSize(0),
      yTableSize(0),
      xTable(nullptr),
      yTable(nullptr),
      bufferRow(nullptr),
      bufferRowSize(0) {}

QZXFSTR::QZXFSTR(const QZXFSTR& other)
    : xform(other.xform),
      srcSite(other.srcSite),
      xStrOpt(other.xStrOpt),
      yStrOpt(other.yStrOpt),
      tableRect{0, 0, 0, 0},
      xTableSize(0),
      yTableSize(0),
      xTable(nullptr),
      yTable(nullptr),
      bufferRow(nullptr),
      bufferRowSize(0) {}

QZXFSTR::~QZXFSTR() {
  FreeXTables();
  FreeYTables();
  FreeBufferRow();
}

const QZXFSTR& QZXFSTR::operator=(const QZXFSTR& other) {
  xform = other.xform;
  srcSite = other.srcSite;
  xStrOpt = other.xStrOpt;
  yStrOpt = other.yStrOpt;
  // The tables belong to the old transform; sizes 0 make the next Stretch rebuild both.
  FreeXTables();
  FreeYTables();
  return *this;
}

void QZXFSTR::FreeXTables() {
  delete[] xTable;
  xTable = nullptr;
  xTableSize = 0;
}

void QZXFSTR::FreeYTables() {
  delete[] yTable;
  yTable = nullptr;
  yTableSize = 0;
}

void QZXFSTR::FreeBufferRow() {
  bufferRow = nullptr;
  bufferRowSize = 0;
}

QZXFSTR::STROPT QZXFSTR::GetStrOpt(const XFFACT& factor, int options) {
  const qzxf_ulong a = static_cast<qzxf_ulong>(factor.anum());
  const qzxf_ulong d = factor.den();  // throws xfol_castoverflow above 2^31 - 1
  // A negative anum reads as a large unsigned value, so a mirror counts as a reduction.
  const unsigned shift = a == d ? 4u : (a > d ? 8u : 0u);
  switch ((static_cast<unsigned>(options) >> shift) & 0xFu) {
    case 1:
      return STROPT_1;
    case 2:
      return STROPT_2;
    default:
      return STROPT_0;
  }
}

void QZXFSTR::FillRoughTable(qzxf_long* table, qzxf_long start, qzxf_long count,
                             const XFFACT& factor) {
  const qzxf_long a = factor.anum();
  const qzxf_long b = factor.bnum();
  const qzxf_ulong d = factor.den();  // throws xfol_castoverflow above 2^31 - 1
  if (d == 0)
    throw xfzerodivide();
  qzxf::detail::FillRoughTable(table, start, count, a, b, static_cast<qzxf_long>(d));
}

void QZXFSTR::CreateTables(const tagRECT& rect) {
  const std::int64_t w = static_cast<std::int64_t>(rect.right) - rect.left;
  const std::int64_t h = static_cast<std::int64_t>(rect.bottom) - rect.top;
  if (xTableSize < w)
    FreeXTables();
  if (yTableSize < h)
    FreeYTables();
  bool refillX = tableRect.left != rect.left || tableRect.right != rect.right;
  bool refillY = tableRect.top != rect.top || tableRect.bottom != rect.bottom;
  // An axis without columns (or rows) needs no table and gets none.
  bool newX = false;
  if (xTableSize == 0 && w > 0) {
    xTable = NewTable(w);
    xTableSize = static_cast<qzxf_long>(w);
    newX = true;
    refillX = true;
  }
  if (yTableSize == 0 && h > 0) {
    try {
      yTable = NewTable(h);
    } catch (...) {
      // The new x table holds no entries yet; keeping it would let a later call with the old
      // rectangle read it unfilled.
      if (newX)
        FreeXTables();
      throw;
    }
    yTableSize = static_cast<qzxf_long>(h);
    refillY = true;
  }
  try {
    if (refillX)
      FillRoughTable(xTable, rect.left, w > 0 ? static_cast<qzxf_long>(w) : 0, xform.GetXFactor());
    if (refillY)
      FillRoughTable(yTable, rect.top, h > 0 ? static_cast<qzxf_long>(h) : 0, xform.GetYFactor());
  } catch (...) {
    // A factor without a usable den (which no constructed engine has): drop both tables rather
    // than keep one filled for a rectangle that tableRect does not name.
    FreeXTables();
    FreeYTables();
    throw;
  }
  tableRect = rect;
}
