// Internal: the one-call stretch run directly over the images' planes, without a site, cursors
// or blocks: the band stretch, the second front end of the copy layer (row_copier.h). The
// engine's own pieces do the work (the coordinate tables of FillRoughTable, the run end of RunEnd
// and the row copiers); a plane of rows is one piece for the whole call, a listed tile one piece
// while a run stays inside it, and a TileSource tile is acquired once per band of rows that
// touches it.
#ifndef QZXF_SRC_IMAGE_DIRECT_H_
#define QZXF_SRC_IMAGE_DIRECT_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "image/plan.h"
#include "inline_vector.h"
#include "qzxform/image.h"
#include "stretch/copy_run.h"
#include "stretch/row_copier.h"
#include "stretch/run_end.h"

namespace qzxf::detail {

// Some pixels of one image row, addressable from one pointer: image columns [left, right).
struct Span {
  unsigned char* row;  // pixel `left`
  std::int64_t left;
  std::int64_t right;
  // The piece's rows [top, bottom) and the bytes from one of them to the next.
  std::int64_t top;
  std::int64_t bottom;
  std::ptrdiff_t stride;
};

// One plane of an image as one thread reads or writes it. A TileSource tile is acquired when a
// position in it is first asked for, found again by its grid column, and held until a position
// in another row of tiles is asked for (the rows of a band come in order, so they have passed
// it) or until Release, which gives back every acquisition: at most one row of tiles is held.
class PlanePieces {
 public:
  PlanePieces(const Image& image, int plane);
  PlanePieces(const PlanePieces&) = delete;
  PlanePieces& operator=(const PlanePieces&) = delete;
  PlanePieces(PlanePieces&& other) noexcept;
  ~PlanePieces() { Release(); }

  // The span of image pixel (ix, iy), which lies inside the image. Throws std::runtime_error
  // for a TileSource tile that cannot be used (it is given back first), and what the source
  // throws.
  Span At(std::int64_t ix, std::int64_t iy) {
    if (layout_->kind == PlaneLayout::kRows)
      return Span{rows_ + static_cast<std::ptrdiff_t>(iy) * layout_->stride,
                  0,
                  width_,
                  0,
                  height_,
                  layout_->stride};
    return TileAt(ix, iy);
  }
  // Gives back every TileSource tile held. Throws nothing.
  void Release() noexcept;
  // Whether image rows a and b can be asked for by turns without giving a tile back: false
  // where they lie in different rows of a TileSource's tiles.
  bool HoldsBoth(std::int64_t a, std::int64_t b) const {
    return layout_->kind != PlaneLayout::kTileSource ||
           a / layout_->tileHeight == b / layout_->tileHeight;
  }
  // The bytes from one pixel to the next.
  std::ptrdiff_t pitch() const { return pitch_; }
  // A TileSource's tile (column, row), acquired unless it is held (the row of tiles held before
  // given back first); it stays at Held()[column] while it is held. Throws as At.
  const Tile& Hold(int column, int row);
  const Tile* Held() const { return tiles_.data(); }

 private:
  Span TileAt(std::int64_t ix, std::int64_t iy);
  // Row iy of `tile`, the tile of the grid column and row kept below.
  Span TileSpan(const Tile& tile, std::int64_t iy) const;

  const PlaneLayout* layout_;
  int plane_;
  std::int64_t width_, height_;
  int pixelBytes_;
  std::ptrdiff_t pitch_;
  unsigned char* rows_;
  int across_;
  // TileSource: per grid column, made when first needed, the tile of the row held and whether
  // it is held.
  std::vector<Tile> tiles_;
  std::vector<char> held_;
  std::vector<int> heldColumns_;  // the columns held, in the order acquired
  int heldRow_ = -1;              // the row of tiles that they belong to
  // The grid column and row of the last position and their image columns and rows (cut to
  // the image), which spare most positions a division.
  int column_ = 0, row_ = 0;
  std::int64_t columnLeft_ = 0, columnRight_ = 0, rowTop_ = 0, rowBottom_ = 0;
};

// What every thread of one call reads: the plan, both images and the coordinate tables.
struct DirectCall {
  DirectCall(const Plan& plan, const Image& source, const Image& destination);
  DirectCall(const DirectCall&) = delete;
  DirectCall& operator=(const DirectCall&) = delete;

  const Plan& plan;
  const Image& source;
  const Image& destination;
  int pixelBytes;
  const qzxf_long* xTable;  // the source coordinate of destination column rect.left + i
  const qzxf_long* yTable;  // the source coordinate of destination row rect.top + i
  // Made only where a row may hold several runs of entries that are not consecutive: not
  // rowsOnly, not sameSize.
  std::optional<RunEnd> runEnd;
  CopyLevel level;  // of the copy code
  bool sameSize;    // no scale and no mirror across: runs are plain copies
  bool streams;     // the destination does not stay in the caches (StreamsDestination)
  bool rowsOnly;    // every plane of both images is a plane of rows: a row is one run
  // Every plane of the source is listed tiles whose columns read lie in one column of tiles, and
  // every plane of the destination a plane of rows: a row is one run too, from the tile of its
  // row of tiles, as from a plane of rows.
  bool oneTileColumn;
  // rowsOnly with no scale and no mirror on either axis: each destination row is a plain copy
  // of one source row, and rows that follow each other in both images are one block. The
  // tables are then not made (they would be the identity).
  bool copiesRows;

 private:
  // The first constructor, with rowsOnly worked out once.
  DirectCall(const Plan& plan, const Image& source, const Image& destination, bool rowsOnly);
  // Small rectangles keep both tables here and allocate nothing.
  static constexpr std::int64_t kInlineEntries = 96;
  qzxf_long inline_[kInlineEntries];
  std::unique_ptr<qzxf_long[]> heap_;
};

// Whether pixels of source a and destination b of `plan` may share memory (a stretch within one
// image): a plane of rows, or a listed tile that the plan reads of a or writes of b, overlaps one
// of the other. A TileSource's tiles are not known before they are asked for.
bool SharesMemory(const Plan& plan, const Image& a, const Image& b);

// A packed copy of the source pixels that `plan` reads, for a source that shares memory with the
// destination, so that the result is that of stretching a copy of the source. The copy lives in
// `store` and its description in `copy`; returns the plan that reads the copy.
Plan PlanOverACopy(const Plan& plan, const Image& source,
                   std::vector<std::vector<unsigned char>>& store, Image& copy);

// One thread's stretch of bands of rows of a call: holds a PlanePieces per plane of each image,
// kept from band to band; the TileSource tiles of a band are given back when it ends.
class BandStretch {
 public:
  explicit BandStretch(const DirectCall& call);
  BandStretch(const BandStretch&) = delete;
  BandStretch& operator=(const BandStretch&) = delete;
  ~BandStretch();
  // Fills destination rows [top, bottom) of the plan's rectangle, every plane.
  void Run(qzxf_long top, qzxf_long bottom);

 private:
  // nextSy: the next other source row that the band reads (sy itself where there is none).
  void Row(int plane, qzxf_long y, bool repeatsRowAbove, qzxf_long nextSy);
  void RowsOfRows(int plane, qzxf_long top, qzxf_long bottom);
  void RowsOfTileColumn(int plane, qzxf_long top, qzxf_long bottom);
  // Row `out` (toStride bytes below the row above) of n pixels, which repeats the row above,
  // copied from it as a block (copiesAbove) or pixel by pixel, pitch bytes apart (movesAbove):
  // whether it was.
  bool CopiedFromAbove(int plane, unsigned char* out, std::ptrdiff_t toStride, std::ptrdiff_t n,
                       std::ptrdiff_t pitch, bool copiesAbove,
                       void (*movesAbove)(const unsigned char*, unsigned char*, std::ptrdiff_t,
                                          std::ptrdiff_t));
  // Rows [y, y + count) of a plane of rows that repeat the row above, just written, each copied
  // from the row above it: a block copy only where the row is long, since a short one, which the
  // gather wrote a pixel at a time, would be read across the stores just made, and waited for; it
  // is then moved a pixel at a time (PixelsAboveOf), or not at all (false) where its pixel size
  // has no such move.
  bool RepeatRowsOfRows(int plane, qzxf_long y, std::int64_t count);
  void CopyRows(int plane, qzxf_long top, qzxf_long bottom);
  void ReleaseAll() noexcept;
  PlanePieces& From(int plane) { return pieces_[plane]; }
  PlanePieces& To(int plane) { return pieces_[planes_ + plane]; }

  const DirectCall& call_;
  int planes_;
  // The source's planes, then the destination's; held in place for a few planes.
  static constexpr int kInlinePieces = 8;
  alignas(PlanePieces) unsigned char inline_[kInlinePieces * sizeof(PlanePieces)];
  std::vector<PlanePieces> heap_;
  PlanePieces* pieces_;
  int pieceCount_ = 0;  // none where every plane is a plane of rows
  // Per plane, where not every plane is a plane of rows: the runs of a row, left to right, once
  // a row has been walked whole. The pieces' columns are the same in every row, so every row
  // has the same runs, each in the same column of a grid of listed tiles.
  struct RunPiece {
    qzxf_long n;
    int column;  // of the source's grid of listed tiles (0 for other planes)
    // Listed tiles: where the copier counts from, the same in every row of the tile's column
    // (the column of table coordinate srcLeft, inOffset bytes into the tile's row), and whether
    // the tile is narrower than the image (its next row is asked for a row ahead).
    qzxf_long srcLeft;
    std::ptrdiff_t inOffset;
    bool narrow;
    // The form of the run, the same in every row (its entries and srcLeft are), found by the
    // first row of tiles that copies it through the copier.
    RunForm form;
  };
  // A plane's runs: a small call's few in place.
  using RunList = InlineVector<RunPiece, 4>;
  // Per plane, for tiles whose runs are too short to be worth a copier's call each (a reduction
  // over narrow tiles) and a destination of rows: such a row is gathered through one pointer
  // per pixel.
  struct PointerRows {
    // The byte of each destination column's source pixel in its tile's row, counted from that
    // row's first byte; empty where the plane's rows are not gathered so. A short row's lists
    // are held in place.
    InlineVector<std::ptrdiff_t, 16> offsets;
    // For the row of tiles `row` (-1: none yet): each column's pixel in the first row of its
    // tile, and the columns cut where the stride of their tiles changes, so that a row read is
    // those pointers moved by one byte count per part (one part where the tiles have one
    // stride, two where only the clipped last column differs).
    InlineVector<const unsigned char*, 16> pointers;
    struct Part {
      std::ptrdiff_t end;  // the columns [end of the part before, end)
      std::ptrdiff_t stride;
    };
    InlineVector<Part, 2> parts;
    int row = -1;
  };
  // Per plane, where not every plane is a plane of rows (made then): its runs, whether they are
  // known, and its rows gathered through pointers; in place for a few planes, so that a call of
  // one band over few runs allocates nothing.
  RunList* runs_ = nullptr;
  char* runsKnown_ = nullptr;
  PointerRows* pointerRows_ = nullptr;
  alignas(RunList) unsigned char inlineRuns_[kInlinePieces / 2 * sizeof(RunList)];
  alignas(PointerRows) unsigned char inlinePointerRows_[kInlinePieces / 2 * sizeof(PointerRows)];
  char inlineRunsKnown_[kInlinePieces / 2];
  std::unique_ptr<RunList[]> moreRuns_;
  std::unique_ptr<PointerRows[]> morePointerRows_;
  std::unique_ptr<char[]> moreRunsKnown_;
  bool Gathers(int plane) const {
    return !pointerRows_[static_cast<std::size_t>(plane)].offsets.empty();
  }
  // Rows of listed tiles copied whole (Copiers::staged), one after another.
  std::vector<unsigned char> stage_;
  // The rows of their tile of the source rows staged at a time.
  std::vector<std::ptrdiff_t> stageRows_;
  // Once a plane's runs are known: whether its rows are gathered through pointers or
  // staged (Copiers::staged).
  void ChooseTiledPath(int plane);
  // Whether rows of a plane go by rows of tiles (TileRows): its runs are known and copied by
  // the copier from listed tiles into a plane of rows.
  bool ByTileRows(int plane) const;
  // The row of tiles `row` of a plane whose runs are known, indexed by grid column: a TileSource
  // has the tiles of the runs held.
  const Tile* RowTiles(int plane, int row);
  // Per plane of a TileSource (made when first needed): the row of tiles whose runs' tiles are
  // all held, -1 for none.
  std::vector<int> runsHeld_;
  // Rows [first, last) of the rectangle (counted from its top) of a plane that goes by rows of
  // tiles, all reading one row of tiles; band is the first row of their band.
  void TileRows(int plane, std::int64_t first, std::int64_t last, std::int64_t band);
  // The same for a staged plane, from `tiles` (a row of tiles whose first row is rowTop) into
  // `out`, destination row `first`.
  void StagedRows(int plane, std::int64_t first, std::int64_t last, std::int64_t band,
                  const Tile* tiles, std::int64_t rowTop, unsigned char* out);
  // Row y of a plane gathered through pointers, which reads row inTile of row `row` of tiles.
  void GatherRow(int plane, int row, std::ptrdiff_t inTile, qzxf_long y);
  // Per plane: the copier of its runs and that of a row that repeats the row above (a copy
  // within the destination, chosen when first needed); held in place for a few planes.
  struct Copiers {
    RowCopier run, repeat;
    bool repeatChosen;
    const PlaneLayout *from, *to;  // the plane's layouts in the source and the destination
    // Planes of rows: the bytes of the next source row asked for a row ahead, 0 for none.
    std::ptrdiff_t prefetchBytes;
    // Listed tiles into a plane of rows, runs that read most of the columns that they span: the
    // columns read of each source row are first copied from the tiles into one packed row, which
    // one run of the copier then reads, as from a plane of rows.
    bool staged;
    // Planes of rows, and staged rows: the form of the run that every row copies, once the first
    // has found it.
    RunForm form;
  };
  // The first pixel of the rectangle in destination row y of a plane of rows.
  unsigned char* DestinationRow(const Copiers& c, qzxf_long y) const;
  const RowCopier& RepeatCopier(int plane) {
    Copiers& c = copiers_[plane];
    if (!c.repeatChosen)
      ChooseRepeatCopier(c);
    return c.repeat;
  }
  void ChooseRepeatCopier(Copiers& c);
  Copiers inlineCopiers_[kInlinePieces / 2];
  std::vector<Copiers> moreCopiers_;
  Copiers* copiers_;
};

}  // namespace qzxf::detail

#endif  // QZXF_SRC_IMAGE_DIRECT_H_
