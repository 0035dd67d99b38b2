// Internal: the pixel copy routines of the stretch, one run of one row at a time.
//
// Each routine copies count pixels (count >= 1): destination pixel i, at dst + i * bpp, receives
// the source pixel at srcRow + (entries[i] - srcLeft) * bpp, where srcRow points to the first
// pixel of the source block's row and every entries[i] lies in the block's columns. Nothing is
// written outside the run and nothing read outside that row.
//
// The entries are consecutive entries of a coordinate table (FillRoughTable): the routines find
// spans of a constant step from two entries alone, which holds for such tables (the steps of a
// floor of an affine map take at most two neighbouring values) and for no arbitrary list; the
// same two values tell how often each step comes, which decides whether a run whose steps
// alternate is worth testing for such spans at all. A shorter run than kShortRun pixels is
// copied entry by entry whatever its entries.
//
// The routines exist at several levels (CopyLevel): the plain loop, portable code, SSE2 and
// SSSE3; ChooseCopyRun picks one routine for a pixel size and level, once per plane. Pixels of
// 1, 2, 3, 4, 6, 8, 12 and 16 bytes have routines of their own; every other size goes to a
// routine for its range of sizes, which moves each pixel in words as wide as the size allows.
// (The addressing, prefetch and overlap helpers around them: block_bytes.h.)
#ifndef QZXFORM_SRC_STRETCH_COPY_RUN_H_
#define QZXFORM_SRC_STRETCH_COPY_RUN_H_

#include <cstddef>
#include <cstdint>

#include "qzxform/platform.h"

namespace qzxf::detail {

// Below this many pixels a run is copied entry by entry: a span of a constant step is not
// looked for in it, and the layer above (row_copier.h) gathers it without a routine's setup,
// which costs more than its pixels (the runs of a reduction over narrow tiles are this short).
constexpr std::ptrdiff_t kShortRun = 16;

// The widths of copy code, narrowest first. kPlain is CopyRunPlain for every size.
enum class CopyLevel { kPlain = 0, kPortable = 1, kSse2 = 2, kSsse3 = 3 };

// The widest level that this build has and this processor runs (kPlain in a build with
// QZXF_FORCE_PLAIN_COPY, kPortable in one with QZXF_PORTABLE_COPY). Asks the processor once.
CopyLevel BestCopyLevel();
// Whether ChooseCopyRun may be given level here: it is built and the processor runs it.
bool CopyLevelRuns(CopyLevel level);

// A copy routine of any pixel size: the arguments of CopyRunN.
typedef void (*CopyRunFn)(const unsigned char* srcRow, unsigned char* dst, const qzxf_long* entries,
                          std::ptrdiff_t count, qzxf_long srcLeft, int bpp);
// What the copy of a run works out from its entries alone before it moves a pixel: its largest
// column, its steps and whether their spans pay. Rows that copy the same entries from the same
// srcLeft (every row of a call between planes of rows) share it: the first copy fills it, the
// others read it.
struct RunForm {
  bool known = false;  // filled by a copy
  bool oneStep, gatherWhole, narrow, wide;
  bool tableOnly;  // packed pixels whose whole run is gathered through the table
  std::ptrdiff_t maxCol, spacing;
  std::ptrdiff_t period;  // of a 1-byte channel's windows (copy_run.cpp: FindPeriod), or 0
  std::int64_t firstStep, major;
  // How many of the run's first pixels lie below its largest column, so that the byte after
  // each is a byte of the row: 1-byte pixels are then read as 2-byte words. Found by a pass
  // over the entries only for a kept form (0 otherwise), whose rows share the pass.
  std::ptrdiff_t wordPixels;
};
// A copy routine that keeps the form of its run in `form` (known false before the first row).
typedef void (*CopyFormedRunFn)(const unsigned char* srcRow, unsigned char* dst,
                                const qzxf_long* entries, std::ptrdiff_t count, qzxf_long srcLeft,
                                int bpp, RunForm& form);

// The routine for bpp >= 0 bytes per pixel at level (which must run here). With stream, spans
// of 2 KiB and more that are plain copies are stored around the caches (where the level has
// such stores): for a destination too large to stay in them. Where `formed` is not null, the
// same routine that keeps its run's form is stored there too; where `whole` is not null, the
// routine for a run whose kept form is known and tableOnly (the moves alone).
CopyRunFn ChooseCopyRun(int bpp, CopyLevel level, bool stream, CopyFormedRunFn* formed = nullptr,
                        CopyFormedRunFn* whole = nullptr);

// The gather of one channel of interleaved pixels at level (which must run here, above the
// plain one): the arguments of a CopyRunFn, but the source of pixel i lies at srcRow +
// (entries[i] - srcLeft) * pitch. 1-byte pixels at pitch 2, 3, 4 and 8, 2-byte ones at 4, 6 and
// 8 and 4-byte ones at 8, 12 and 16 have one, with the moves of the packed gather of their size;
// every other plane (and the plain level) gets nullptr. Where formed is not null, the same
// routine that keeps its run's form is stored there too (nullptr with the gather).
CopyRunFn ChooseChannelRun(int bpp, std::ptrdiff_t pitch, CopyLevel level,
                           CopyFormedRunFn* formed = nullptr);

// The routines below copy at the build's baseline level (SSE2 where the build has it).
// One byte per pixel.
void CopyRun1(const unsigned char* srcRow, unsigned char* dst, const qzxf_long* entries,
              std::ptrdiff_t count, qzxf_long srcLeft);
// Three bytes per pixel: a 2-byte move, then a 1-byte move.
void CopyRun3(const unsigned char* srcRow, unsigned char* dst, const qzxf_long* entries,
              std::ptrdiff_t count, qzxf_long srcLeft);
// Four bytes per pixel, one 4-byte move.
void CopyRun4(const unsigned char* srcRow, unsigned char* dst, const qzxf_long* entries,
              std::ptrdiff_t count, qzxf_long srcLeft);
// Any other size, bpp >= 0 bytes per pixel (0 copies nothing), each pixel in words as wide as
// bpp allows.
void CopyRunN(const unsigned char* srcRow, unsigned char* dst, const qzxf_long* entries,
              std::ptrdiff_t count, qzxf_long srcLeft, int bpp);

// bytes plain bytes from src to dst (not overlapping), in pieces that the C library copies
// well; with stream (and SSE2) a span of 2 KiB or more is stored around the caches.
void CopyPlainBytes(unsigned char* dst, const unsigned char* src, std::size_t bytes, bool stream);

// Copies cols >= 0 pixels of bpp bytes that lie pitch bytes apart from src (one channel of
// interleaved pixels) to out, packed, at level; reads no byte before src's first pixel or after
// its last. Vector code serves 1-byte pixels at pitch 2, 3, 4 and 8, 2-byte pixels at pitch 4,
// 6 and 8 (pitch 3 and 6 by pshufb with SSSE3) and 4-byte pixels at pitch 8, 12 and 16, moves
// of a pixel every other case.
void ExtractChannel(const unsigned char* src, std::ptrdiff_t pitch, int bpp, std::ptrdiff_t cols,
                    unsigned char* out, CopyLevel level);

// The same copy one byte at a time, pixel after pixel in the run's order, for a run whose
// destination overlaps the source row it reads (a stretch within one image): each pixel then
// reads what the pixels before it left, as a plain loop would, where the wide moves of the other
// routines would read ahead of their own writes.
void CopyRunPlain(const unsigned char* srcRow, unsigned char* dst, const qzxf_long* entries,
                  std::ptrdiff_t count, qzxf_long srcLeft, int bpp);

}  // namespace qzxf::detail

#endif  // QZXFORM_SRC_STRETCH_COPY_RUN_H_
