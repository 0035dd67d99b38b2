// qzxform/stretch.h
//
// The stretch engine. A `QZXFSTR` is built once from a transform, a source site and an options
// word; each `Stretch` then fills one rectangle of every plane of a destination site with the
// source's pixels. It point-samples: destination pixel (x, y) receives the source pixel that
// contains the image of its centre (x + 1/2, y + 1/2) under the transform, copied byte for byte.
// The transform therefore runs from destination coordinates to source coordinates: build it
// from the destination rectangle first and the source rectangle second.
//
// The engine keeps one coordinate table per axis (the source column of each destination column,
// the source row of each destination row) between calls, and recomputes an axis only when the
// destination rectangle's edges on that axis change. It walks both sites only through the
// cursors of qzxform/access.h, one run of pixels at a time: a run is as long as both the source
// block and the destination block allow. docs/stretch.md describes how a run ends.

#ifndef QZXFORM_STRETCH_H_
#define QZXFORM_STRETCH_H_

#include "qzxform/access.h"
#include "qzxform/factor.h"
#include "qzxform/plane.h"
#include "qzxform/platform.h"
#include "qzxform/transform.h"

// QZXFSTR
//
// A point-sampling stretch from the planes of one source site into rectangles of destination
// sites. Holds a copy of the transform, the source site by address (not owned; it must outlive
// every Stretch) and its two coordinate tables (owned). Invariant: a table pointer is null
// exactly when its size is 0. Not thread-safe: one object runs one Stretch at a time, and a
// caller's operation called by a Stretch must not start another Stretch on the same object (it
// may replace the tables that the running one reads).
//
//   QZXFORM t(dstRect, srcRect);        // destination first: it maps destination to source
//   QZXFSTR s(t, srcSite, 0);
//   s.Stretch(dstSite, dstRect, nullptr);
//
// The options word selects a `STROPT` per axis, which the object stores but never uses: the
// pixels copied are the same for every option.
class QZXF_API QZXFSTR {
 public:
  // A per-axis option, picked from the options word by how the axis scales.
  enum STROPT { STROPT_0, STROPT_1, STROPT_2 };

  // Copies the transform and keeps the address of source; allocates nothing and calls nothing of
  // the site. Bits 0-3 of options apply to an enlarged axis (anum below den), bits 4-7 to an
  // axis of equal size and bits 8-11 to a reduced or mirrored one; a field value of 1 or 2 picks
  // STROPT_1 or STROPT_2, anything else STROPT_0.
  // Throws xfol_castoverflow when the x factor's den, or else the y factor's, exceeds 2^31 - 1.
  QZXFSTR(const QZXFORM& transform, QZXFPLANESITE& source, int options);
  // Copies transform, site and options; the copy starts without tables. Throws nothing.
  QZXFSTR(const QZXFSTR& other);
  // Releases both tables. Throws nothing.
  ~QZXFSTR();
  // Takes other's transform, site and options and releases this object's tables (also on
  // self-assignment), so that the next Stretch builds them anew. Throws nothing.
  const QZXFSTR& operator=(const QZXFSTR& other);

  // Fills rect (half-open, in the destination planes' coordinates) of every destination plane:
  // pixel (x, y) receives the source pixel (xTable[x - left], yTable[y - top]). abort is accepted
  // and never used; it may be null. Pixels copied before an error stay written, and every plane
  // and block obtained is deleted on the way out. Source and destination may share pixel memory
  // (a stretch within one image): a run whose destination overlaps the source row it reads is
  // copied pixel after pixel in the run's order, so each pixel reads what the pixels before it
  // wrote.
  // Throws xfsrcdstdiffmt when the sites' plane counts differ (before any table or plane is made)
  // or a plane's two row formats differ; xfbadformat when a source format fails IsFormatValid or
  // has a negative pixelBytes; xfexcept when rect has rows but no columns, or when a block does
  // not contain the position it was asked for (the source block (sx, sy), the destination block
  // (x, y)); xfbadparams for a null plane or block, or a block whose pixel pointer is null
  // (where the pointer is read: the writable block's before the source block's is asked for);
  // std::bad_alloc when a table, or the copy of a row that the next row repeats, cannot be
  // allocated; and whatever the caller's objects throw, unchanged. rect is read once, on entry:
  // a caller's operation that changes it during the call does not change what the call does.
  void Stretch(QZXFPLANESITE& destination, const tagRECT& rect, QZ_ABORT* abort);

 private:
  // The hook for the library's own white-box tests of the tables and options.
  friend class QzxfStrTestPeer;

  // Picks the option of the axis of factor. Throws xfol_castoverflow when den exceeds 2^31 - 1.
  static STROPT GetStrOpt(const XFFACT& factor, int options);
  // Writes count entries, entry i = floor(f(start + i + 1/2)); writes nothing when count <= 0.
  // Reads no field of the object. Throws xfol_castoverflow when den exceeds 2^31 - 1 and
  // xfzerodivide when den is 0, before writing anything.
  void FillRoughTable(qzxf_long* table, qzxf_long start, qzxf_long count, const XFFACT& factor);
  // Makes both tables hold the entries of rect, refilling only an axis whose edges changed and
  // reallocating only a table that is too small. Throws std::bad_alloc when a table cannot be
  // allocated (the object is then left without that table).
  void CreateTables(const tagRECT& rect);
  void FreeXTables();
  void FreeYTables();
  void FreeBufferRow();

  QZXFORM xform;
  QZXFPLANESITE* srcSite;
  STROPT xStrOpt;
  STROPT yStrOpt;
  // The rectangle that the tables were last completed for; empty until then.
  tagRECT tableRect;
  qzxf_long xTableSize;
  qzxf_long yTableSize;
  qzxf_long* xTable;
  qzxf_long* yTable;
  // Never allocated; kept for the layout of the engine's record.
  unsigned char* bufferRow;
  int bufferRowSize;
};

#endif  // QZXFORM_STRETCH_H_
