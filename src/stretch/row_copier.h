// Internal: the copy layer under both stretch drivers (the engine's Copier and the one-call
// band stretch). A plane's copies depend on a few facts that hold for the whole plane (its
// pixel bytes, the source and destination pixel pitches, whether the map is the same size, the
// level of copy code, streaming and overlap); ChooseRowCopier looks them up once in one table of
// routines, most particular first and the general code last, and returns a RowCopier that then
// copies every run of the plane. The drivers keep what is theirs: the engine its call order,
// its overlap test and its kept runs, the band stretch its pieces and rows.
#ifndef QZXFORM_SRC_STRETCH_ROW_COPIER_H_
#define QZXFORM_SRC_STRETCH_ROW_COPIER_H_

#include <cstddef>
#include <cstring>
#include <type_traits>

#include "qzxform/platform.h"
#include "stretch/block_bytes.h"
#include "stretch/copy_run.h"

namespace qzxf::detail {

// What the copies of one plane depend on. The two pitches are not neighbours: the drivers
// write the fields one by one just before the choice, and one wide read of both (which the
// compiler makes of neighbours) waits for the two writes to reach the cache instead of taking
// them from the stores.
struct CopyPlane {
  int bpp = 0;                          // bytes per pixel, >= 0
  std::ptrdiff_t srcPitch = 0;          // bytes from one source pixel to the next, >= bpp
  bool sameSize = false;                // the entries of a run are consecutive
  std::ptrdiff_t dstPitch = 0;          // the same as srcPitch in the destination
  CopyLevel level = CopyLevel::kPlain;  // must run here (CopyLevelRuns)
  bool stream = false;                  // long plain copies bypass the caches (StreamsDestination)
  // Runs may read bytes that they write (a stretch within one image): each pixel is copied
  // after the ones before it and sees what they wrote.
  bool overlap = false;
};

// W <= bytes <= 2 W bytes from src to dst as two words of W, the first and the last, which may
// overlap each other; both are read before either is written.
template <int W>
inline void MoveEnds(unsigned char* dst, const unsigned char* src, std::size_t bytes) {
  unsigned char head[W], tail[W];
  std::memcpy(head, src, W);
  std::memcpy(tail, src + bytes - W, W);
  std::memcpy(dst, head, W);
  std::memcpy(dst + bytes - W, tail, W);
}

// `bytes` bytes from src to dst, which do not overlap. A block of at most 16 bytes (a row of a
// few pixels, as a small call copies) is moved as two words, without the call of memcpy, which
// costs more than such a move.
inline void CopyBlock(unsigned char* dst, const unsigned char* src, std::size_t bytes) {
  if (bytes > 16) {
    std::memcpy(dst, src, bytes);
  } else if (bytes >= 8) {
    MoveEnds<8>(dst, src, bytes);
  } else if (bytes >= 4) {
    MoveEnds<4>(dst, src, bytes);
  } else {
    for (std::size_t i = 0; i < bytes; ++i)
      dst[i] = src[i];
  }
}

// Copies runs of one plane: pixel i of a run of n >= 1 pixels goes to dst + i * dstPitch and
// comes from srcRow + (entries[i] - srcLeft) * srcPitch, srcRow being a pixel of the source row
// (the one of coordinate srcLeft) and every entry a column of that row. A copier for a plane of
// the same size reads entries[0] alone (the entries being consecutive), so that a caller without
// a table may pass the first column only.
class RowCopier {
 public:
  typedef void (*Fn)(const RowCopier& c, const unsigned char* srcRow, unsigned char* dst,
                     const qzxf_long* entries, std::ptrdiff_t n, qzxf_long srcLeft);

  void Copy(const unsigned char* srcRow, unsigned char* dst, const qzxf_long* entries,
            std::ptrdiff_t n, qzxf_long srcLeft) const {
    // What the routine would do at once is done here, without its call: a run of packed pixels
    // of the same size is one block of bytes, and a long run of packed pixels (or of a channel
    // with a gather of its own) goes straight to the plane's gather (every row of a small call
    // or of a reduction or enlargement).
    if (how_ == kOneBlock) {
      CopyBlock(dst, srcRow + Column(entries[0], srcLeft) * bpp,
                static_cast<std::size_t>(n) * static_cast<std::size_t>(bpp));
      return;
    }
    if (how_ == kLongRunsToGather && n >= kShortRun) {
      run(srcRow, dst, entries, n, srcLeft, bpp);
      return;
    }
    fn_(*this, srcRow, dst, entries, n, srcLeft);
  }
  // Pixels from anywhere: pixel i of n >= 1 goes to dst + i * dstPitch and comes from
  // from[i] + delta (the pieces of a row too short for a run's call each, such as the few pixels
  // that a reduction takes from each of many narrow tiles; delta: the bytes to the row read from
  // the row that the pointers address, where all its tiles have one stride).
  void Gather(const unsigned char* const* from, std::ptrdiff_t delta, unsigned char* dst,
              std::ptrdiff_t n) const {
    gather_(from, delta, dst, dstPitch, n, bpp);
  }
  typedef void (*GatherFn)(const unsigned char* const* from, std::ptrdiff_t delta,
                           unsigned char* dst, std::ptrdiff_t dstPitch, std::ptrdiff_t n, int bpp);
  // Copy for a caller that copies the same entries, n and srcLeft from row after row (a call
  // between planes of rows): a long run of packed pixels goes to the gather that keeps the
  // run's form in `form` (known false before the first row, then kept for the others).
  void CopyAgain(const unsigned char* srcRow, unsigned char* dst, const qzxf_long* entries,
                 std::ptrdiff_t n, qzxf_long srcLeft, RunForm& form) const {
    if (how_ == kLongRunsToGather && n >= kShortRun) {
      (form.known && form.tableOnly ? whole : formed)(srcRow, dst, entries, n, srcLeft, bpp, form);
      return;
    }
    Copy(srcRow, dst, entries, n, srcLeft);
  }
  // What Copy does itself rather than call the routine for.
  enum Inline : unsigned char {
    kNothing,
    kOneBlock,         // the whole run: one memcpy (the routine is that memcpy)
    kLongRunsToGather  // runs of kShortRun pixels or more: the plane's gather (`run`)
  };
  // The name of the routine chosen, for tests.
  const char* name() const { return name_; }

  // The plane's facts that the routines read. Left undefined by the default constructor (which
  // lets the drivers keep copiers in place for nothing); ChooseRowCopier sets them all.
  int bpp;
  std::ptrdiff_t srcPitch, dstPitch;
  CopyLevel level;
  // The gather of the plane's pixel size, level and source pitch: the packed one (ChooseCopyRun)
  // or a channel's (ChooseChannelRun); null where neither serves the plane.
  CopyRunFn run;
  CopyFormedRunFn formed;  // the same gather, keeping the form of its run
  // The gather of a run whose kept form is known and tableOnly (ChooseCopyRun), or `formed`.
  CopyFormedRunFn whole;

 private:
  friend RowCopier ChooseRowCopier(const CopyPlane& plane);

  // Copies `bytes` bytes from src to dst (not overlapping) for a destination too large for the
  // caches, at `level`: the destination's whole cache lines are stored around the caches (at a
  // level with such stores), the bytes of the lines at either end, which neighbouring pieces may
  // share, through them; so that the pieces of a row can be copied in any order, each as one call.
  // Such stores are ordered before the caller's next ones only by StreamedFence.
  void CopyStreamedPiece(unsigned char* dst, const unsigned char* src, std::size_t bytes,
                         CopyLevel level);
  void StreamedFence(CopyLevel level);
  Fn fn_;
  GatherFn gather_;
  Inline how_;
  const char* name_;
};

RowCopier ChooseRowCopier(const CopyPlane& plane);

// Copies `bytes` bytes from src to dst (not overlapping) for a destination too large for the
// caches, at `level`: the destination's whole cache lines are stored around the caches (at a
// level with such stores), the bytes of the lines at either end, which neighbouring pieces may
// share, through them; so that the pieces of a row can be copied in any order, each as one call.
// Such stores are ordered before the caller's next ones only by StreamedFence.
void CopyStreamedPiece(unsigned char* dst, const unsigned char* src, std::size_t bytes,
                       CopyLevel level);
void StreamedFence(CopyLevel level);

// The drivers keep copiers in place and build them there.
static_assert(std::is_trivially_destructible<RowCopier>::value &&
                  std::is_trivially_copyable<RowCopier>::value,
              "a copier is a few plain words");

}  // namespace qzxf::detail

#endif  // QZXFORM_SRC_STRETCH_ROW_COPIER_H_
