// Internal: the engine's front end to the copy layer (row_copier.h), the copier of one plane of
// a stretch through the cursors. Made once per plane, it holds what does not change from run to
// run: the plane's two row copiers (chosen for its pixel size, the level of copy code and
// whether long plain copies bypass the caches: one for runs that overlap what they read, one for
// the rest) and a copy of the runs it gathered for rows that repeat. For each run it then picks
// how to copy: pixel after pixel when the run's destination overlaps the source row it reads (a
// stretch within one image), from its copy when the row repeats the one before it, else with
// the plane's copier; and it asks the processor for the bytes that the next row will read from
// the same block (or, where the row before did not, for the run's own).
#ifndef QZXFORM_SRC_STRETCH_COPIER_H_
#define QZXFORM_SRC_STRETCH_COPIER_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "qzxform/platform.h"
#include "stretch/block_bytes.h"
#include "stretch/copy_run.h"
#include "stretch/row_copier.h"

namespace qzxf::detail {

// Whether a destination of width x height pixels of bpp bytes is too large to stay in the caches,
// so that its long plain copies are better streamed past them. The byte count saturates, so any
// sizes a rectangle allows (up to 2^32 - 1 a side) give an answer without overflow.
bool StreamsDestination(std::int64_t width, std::int64_t height, int bpp);

class Copier {
 public:
  // For a plane of bpp >= 0 bytes per pixel, filling rect (at least one column) at level,
  // which must run here (CopyLevelRuns).
  Copier(int bpp, CopyLevel level, const tagRECT& rect);

  // Starts a row whose pixels come from source row sy; prevSy and nextSy are the source rows of
  // the rows before and after it (sy itself where there is none).
  void BeginRow(qzxf_long prevSy, qzxf_long sy, qzxf_long nextSy);

  // Copies the run of n >= 1 pixels that starts at column x of the current row: pixel i goes to
  // dst + i * bpp (in the destination block) and comes from column entries[i] of row sy of the
  // source block `block` of extent sE; every entries[i] lies in sE's columns.
  void Copy(const unsigned char* block, const tagRECT& sE, unsigned char* dst,
            const qzxf_long* entries, std::ptrdiff_t n, qzxf_long x);

 private:
  // A gathered run kept for the next row: its place in the row, the source columns it read
  // (lo .. lo + spanCols - 1, relative to srcLeft) and whether the copy is usable.
  struct Kept {
    qzxf_long x = 0;
    std::ptrdiff_t n = 0;
    qzxf_long srcLeft = 0;
    std::ptrdiff_t lo = 0;
    bool valid = false;
  };

  // Copies the run through its kept copy, or gathers it and keeps it; false when the run is not
  // one to keep (its source span is as long as the run or longer: nothing to save).
  bool CopyRepeated(const unsigned char* srcRow, qzxf_long srcLeft, unsigned char* dst,
                    const qzxf_long* entries, std::ptrdiff_t n, qzxf_long x);

  int bpp_;
  RowCopier copy_;
  RowCopier inPlace_;  // each pixel after the ones before it, for a run that overlaps its source
  bool repeat_;        // rows may be copied from the kept runs
  qzxf_long left_;
  std::ptrdiff_t width_;
  qzxf_long sy_ = 0;
  qzxf_long nextSy_ = 0;
  bool sameAsPrev_ = false;
  bool sameAsNext_ = false;
  // Whether the current row's source bytes were asked for already (by the row before it, or by
  // being that row's own), and whether this row asked for the next row's.
  bool rowAskedFor_ = false;
  bool nextAskedFor_ = false;
  std::size_t run_ = 0;  // the current run's number in its row
  std::vector<Kept> kept_;
  // The kept runs' pixels and the source bytes they were gathered from, each at the byte
  // offset of the run's first column in the rectangle; allocated when first needed.
  std::vector<unsigned char> out_;
  std::vector<unsigned char> span_;
};

}  // namespace qzxf::detail

#endif  // QZXFORM_SRC_STRETCH_COPIER_H_
