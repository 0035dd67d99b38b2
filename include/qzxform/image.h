// qzxform/image.h
//
// Ready-made images: stretch a buffer in one call. An `Image` describes pixels that the caller
// owns (a size, the bytes of a pixel, and one or more planes, each strided rows or a grid of
// tiles); `ImageSite` serves such a description to the stretch engine as a site; `Stretch` does
// the whole job: it checks its arguments, builds the exact transform between the two
// rectangles, and runs the engine on the calling thread or on several.
//
//   std::vector<unsigned char> in(1920 * 1080 * 4), out(1280 * 720 * 4);
//   qzxf::Stretch(qzxf::Image::Packed(in.data(), 1920, 1080, 4),
//                 qzxf::Image::Packed(out.data(), 1280, 720, 4));
//
// The pixel rule is the engine's: each destination pixel receives the source pixel that contains
// the image of its centre, and a mirrored axis swaps the source rectangle's two edges on that
// axis (docs/stretch.md). For a source rectangle of width sw at sl and a destination of width dw,
// destination column x (counted from the rectangle's left edge) takes source column
//
//   sl + floor((2x + 1) * sw / (2 * dw)),   or on a mirrored axis   sr - ceil((2x + 1) * sw / (2 *
//   dw)),
//
// which makes a mirrored stretch the flip of the plain one. The transform is built on
// coordinates counted from the rectangles' corners, so it is exact for every size and place.
// docs/image.md explains which block a plane hands out, the corners, and the bands of rows.
//
// Everything here is in namespace qzxf. Errors are standard exceptions: std::invalid_argument for
// an argument that cannot work (its message names the argument and its value), std::bad_alloc,
// `qzxf::Cancelled` for a call that its progress callback stopped, `qzxf::TileError` for a tile
// that a TileSource handed out and that cannot be used, and whatever a caller's TileSource
// throws. qzxform/faults.h says how the C and Python faces report each.

#ifndef QZXFORM_IMAGE_H_
#define QZXFORM_IMAGE_H_

#include <cstddef>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "qzxform/plane.h"
#include "qzxform/platform.h"
#include "qzxform/workers.h"

namespace qzxf {

// Thrown for a tile that a TileSource answered and that cannot be used: its message names the
// tile and what is wrong with it. A std::runtime_error, as such faults have always been.
class QZXF_API TileError : public std::runtime_error {
 public:
  explicit TileError(const std::string& what);
  ~TileError() override;
};

// One tile of a tiled plane: its top-left pixel and the bytes from one of its rows to the next
// (negative for a tile stored bottom-up). A tile on the right or bottom edge of the image may be
// stored padded to the full tile size or clipped to the image; only the pixels inside the image
// are ever read or written.
struct Tile {
  void* pixels = nullptr;
  std::ptrdiff_t stride = 0;
};

// TileSource
//
// Tiles asked for on demand, so that a caller can decode tiles lazily (from a file, say) and
// hold few of them in memory. The library calls AcquireTile when it needs a tile and ReleaseTile
// once for every AcquireTile that returned, when it is done with that tile; the same tile may be
// acquired several times before it is released (by several threads, or through an ImageSite,
// whose cursors hold two blocks of each destination position), so a source that decodes should
// count and cache. With more than one thread both operations may be called from several threads
// at once, also for the same tile. The returned tile must stay valid until its release, and
// while one acquisition of a tile is held a further one must return the same pixels and stride:
// an ImageSite refuses one that differs. Whatever the operations throw passes out of Stretch
// unchanged; a tile with null pixels, a stride too small for its rows (or rows beyond the
// address space) or such a changed answer is reported as TileError naming the tile.
class QZXF_API TileSource {
 public:
  virtual ~TileSource();
  // The tile at (column, row) of the grid of `plane`, column 0 at the image's left edge.
  virtual Tile AcquireTile(int plane, int column, int row) = 0;
  // The library is done with one acquisition of that tile. Must not throw. Does nothing by
  // default.
  virtual void ReleaseTile(int plane, int column, int row) noexcept;
};

// How one plane's pixels are laid out.
struct PlaneLayout {
  enum Kind { kRows, kTiles, kTileSource };
  Kind kind = kRows;
  // kRows: the first byte of row 0 and the bytes from one row to the next (negative for an
  // image stored bottom-up); |stride| >= (width - 1) * pitch + pixel bytes.
  void* rows = nullptr;
  std::ptrdiff_t stride = 0;
  // kRows: the bytes from one pixel to the next, 0 (or the pixel bytes) for packed pixels; more
  // for one channel of interleaved pixels, say. Tiles hold packed pixels, and an ImageSite
  // serves packed pixels only.
  std::ptrdiff_t pixelPitch = 0;
  // kTiles and kTileSource: the tile size; tiles form a grid from the image's top-left corner.
  int tileWidth = 0;
  int tileHeight = 0;
  // kTiles: TilesAcross() * TilesDown() tiles, row of tiles after row of tiles.
  const Tile* tiles = nullptr;
  // kTileSource: asked for each tile (not owned).
  TileSource* source = nullptr;
};

// Image
//
// A description of pixels that the caller owns: width x height pixels of pixelBytes bytes, in
// one or more planes of the same size, each laid out as PlaneLayout says. It owns no pixels,
// checks nothing when built (Check and Stretch do) and is copied freely. The pixels, tiles and
// tile sources must outlive every use of the description.
//
//   qzxf::Image rgb = qzxf::Image::Packed(buffer, 640, 480, 3);
//   qzxf::Image planar(640, 480, 1);
//   planar.AddPlane(r, 640).AddPlane(g, 640).AddPlane(b, 640);
class Image {
 public:
  Image(int width, int height, int pixelBytes)
      : width_(width), height_(height), pixelBytes_(pixelBytes) {}

  // One plane of rows with no gap between them.
  static Image Packed(const void* pixels, int width, int height, int pixelBytes) {
    Image image(width, height, pixelBytes);
    image.AddPlane(pixels, static_cast<std::ptrdiff_t>(width) * pixelBytes);
    return image;
  }

  // Adds a plane of strided rows: `row0` is the first byte of row 0. The pointers are taken as
  // const so that a source may describe pixels it cannot write; the library writes only through
  // the description that it is given as a destination.
  Image& AddPlane(const void* row0, std::ptrdiff_t stride) { return AddPlane(row0, stride, 0); }
  // The same with pixelPitch bytes from one pixel to the next (a channel of interleaved pixels:
  // row0 its first byte, pixelPitch the bytes of a whole interleaved pixel).
  Image& AddPlane(const void* row0, std::ptrdiff_t stride, std::ptrdiff_t pixelPitch) {
    PlaneLayout p;
    p.kind = PlaneLayout::kRows;
    p.rows = const_cast<void*>(row0);
    p.stride = stride;
    p.pixelPitch = pixelPitch;
    Add(p);
    return *this;
  }
  // Adds a plane held in tiles of tileWidth x tileHeight, listed in `tiles` (TilesAcross() *
  // TilesDown() entries, left to right, then top to bottom; the array must outlive every use).
  Image& AddTiledPlane(int tileWidth, int tileHeight, const Tile* tiles) {
    PlaneLayout p;
    p.kind = PlaneLayout::kTiles;
    p.tileWidth = tileWidth;
    p.tileHeight = tileHeight;
    p.tiles = tiles;
    Add(p);
    return *this;
  }
  // Adds a plane held in tiles of tileWidth x tileHeight that `source` serves on demand.
  Image& AddTiledPlane(int tileWidth, int tileHeight, TileSource& source) {
    PlaneLayout p;
    p.kind = PlaneLayout::kTileSource;
    p.tileWidth = tileWidth;
    p.tileHeight = tileHeight;
    p.source = &source;
    Add(p);
    return *this;
  }

  int width() const { return width_; }
  int height() const { return height_; }
  int pixelBytes() const { return pixelBytes_; }
  int planeCount() const { return planeCount_; }
  const PlaneLayout& plane(int i) const {
    return i == 0 ? first_ : more_[static_cast<std::size_t>(i) - 1];
  }
  // The size of the tile grid of plane i (1 x 1 for a plane of rows).
  int TilesAcross(int i) const { return Grid(width_, plane(i).tileWidth); }
  int TilesDown(int i) const { return Grid(height_, plane(i).tileHeight); }

  // Throws std::invalid_argument, its message starting with `name`, unless the description can
  // be used: sizes and pixel bytes at least 1, at least one plane, no null pointer, strides
  // large enough, tile sizes at least 1, every listed tile present with a large enough stride,
  // and every row addressable; a pixel pitch of 0 or at least the pixel bytes, on planes of rows.
  QZXF_API void Check(const char* name) const;

 private:
  static int Grid(int size, int tile) { return tile > 0 ? (size - 1) / tile + 1 : 1; }

  int width_;
  int height_;
  int pixelBytes_;
  // The first plane is held in place, so that describing an image of one plane allocates
  // nothing; the others follow in more_.
  void Add(const PlaneLayout& p) {
    if (planeCount_ == 0)
      first_ = p;
    else
      more_.push_back(p);
    ++planeCount_;
  }
  int planeCount_ = 0;
  PlaneLayout first_;
  std::vector<PlaneLayout> more_;
};

// ImageSite
//
// A site over an Image, for callers that drive QZXFSTR themselves. Plane coordinate (x, y) is
// pixel (x + originX, y + originY) of the image; a plane's block for a position is the whole
// plane where its rows are packed, the one row where they are padded, and the tile (or, when the
// tile's rows are padded, the tile's one row) elsewhere, always cut to the image. A position
// outside the image gets no block (the engine reports that as xfbadparams). Creating a block
// stores a few fields and allocates the block; a tile source's tile is acquired when its block
// is created and released when it is deleted. The site is only read after construction, so
// several engines on several threads may walk it at once.
//
//   qzxf::ImageSite src(qzxf::Image::Packed(in, 640, 480, 3)), dst(...);
//   QZXFSTR engine(QZXFORM(tagRECT{0, 0, 320, 240}, tagRECT{0, 0, 640, 480}), src, 0);
//   engine.Stretch(dst, tagRECT{0, 0, 320, 240}, nullptr);
class QZXF_API ImageSite : public QZXFPLANESITE {
 public:
  // Keeps a copy of the description. Throws std::invalid_argument as image.Check("image").
  explicit ImageSite(const Image& image, int originX = 0, int originY = 0);
  ImageSite(const ImageSite&) = delete;
  ImageSite& operator=(const ImageSite&) = delete;
  ~ImageSite() override;

  int GetPlaneCount() override;
  // Null for a plane number outside 0 .. GetPlaneCount() - 1.
  QZXFPLANE* CreatePlane(int planeNum) override;

  const Image& image() const { return image_; }

 private:
  struct Contexts;
  Image image_;
  int originX_;
  int originY_;
  Contexts* contexts_;  // what the planes and blocks point at, one entry per plane
};

// Thrown by Stretch when its progress callback asked it to stop.
class QZXF_API Cancelled : public std::exception {
 public:
  const char* what() const noexcept override;
};

struct StretchOptions {
  bool mirrorX = false;  // swap the source rectangle's left and right edges
  bool mirrorY = false;  // swap its top and bottom edges
  // 1: the calling thread alone; N > 1: up to N threads, each stretching bands of rows with its
  // own engine; 0: as many as the hardware has. A call uses no more threads than its work can
  // feed (a thread for each 8 MB written and read, at least 4 below 128 MB; a pool's thread for
  // each 256 KB of destination), so a count beyond what can help is not honoured. The bytes written
  // are the same for every count.
  int threads = 1;
  // A pool of workers to run on instead of threads of the call's own: all of the pool's threads
  // when `threads` is 0 or 1, at most `threads` of them when it is more. Null: the call's own.
  Workers* workers = nullptr;
  // Called on the calling thread between bands of rows (never per pixel) with the fraction of
  // rows done, counting every thread's bands, rising in steps of at most 1/64 and ending with
  // one report of 1; once the calling thread has no band left, it waits for the others' and
  // reports them. Returning false stops the work: Stretch
  // throws Cancelled once every thread has stopped, and the rows written so far stay written
  // (when the other threads had already written every row, there is nothing to stop and Stretch
  // returns). What it throws stops the work the same way and comes out of Stretch.
  std::function<bool(double)> progress;
};

// Each pixel of destinationRect receives the pixel of sourceRect under the image of its centre.
// Both rectangles are half-open, non-empty and inside their images; the two images have the same
// pixel bytes and plane counts. Everything is checked before any pixel is written: a failed check
// throws std::invalid_argument naming the argument. Of listed tiles, the call looks only at those
// that it reads or writes (Check looks at every one). Otherwise only std::bad_alloc, Cancelled and
// what a TileSource throws come out, after every thread has stopped. The source is only read.
//
// In place: the result is always that of stretching a copy of the source, whatever the thread
// count and progress. Where the source's planes of rows or listed tiles share memory with the
// destination's, the source pixels that the call reads are copied first. Memory that a
// TileSource hands out is not known in advance: it must not be shared with the other image.
//
// The stretch runs directly over the planes, without a site: a TileSource tile is acquired once
// for each band of rows that touches it (one band on one thread without progress) and released
// once for that acquisition when the band's rows have left its row of tiles (or the band is
// done), so that a thread holds at most one row of tiles of a plane at a time.
QZXF_API void Stretch(const Image& source, const tagRECT& sourceRect, const Image& destination,
                      const tagRECT& destinationRect, const StretchOptions& options = {});
// The whole source onto the whole destination.
QZXF_API void Stretch(const Image& source, const Image& destination,
                      const StretchOptions& options = {});

// The pixels window = [left, right) x [top, bottom) of the stretch of sourceRect onto a
// destination rectangle of wholeWidth x wholeHeight pixels (window coordinates counted from
// that rectangle's top-left corner, 0 <= left < right <= wholeWidth, likewise rows), written
// into `destination` with the window's top-left pixel at destination pixel (0, 0). Every
// pixel is the one the whole stretch gives there, so windows that tile the whole rectangle
// give exactly the whole stretch (mirrors included).
//
// Only the source pixels that the window takes need to lie inside `source`: sourceRect may
// reach outside it, so that a caller can pass just the part of a large source that one window
// reads (a chunk of it, say). Its width and height must be at most 2^31 - 1. The destination
// must hold at least the window's size; its other pixels are not touched. Errors, threads,
// progress and the source's being only read are as for Stretch.
QZXF_API void StretchWindow(const Image& source, const tagRECT& sourceRect, int wholeWidth,
                            int wholeHeight, const tagRECT& window, const Image& destination,
                            const StretchOptions& options = {});

// The smallest rectangle, in sourceRect's coordinates, that holds every source pixel which
// StretchWindow reads for `window` of the whole stretch of sourceRect onto wholeWidth x
// wholeHeight, mirrored as asked: the part of a large source that a caller must hand to
// StretchWindow for that window (with sourceRect shifted by the rectangle's corner when the
// part is held apart). Throws std::invalid_argument, naming the argument, where StretchWindow
// would for these arguments: an empty sourceRect or one wider or taller than 2^31 - 1, an empty
// whole, an empty window or one outside the whole.
QZXF_API tagRECT WindowSource(const tagRECT& sourceRect, int wholeWidth, int wholeHeight,
                              const tagRECT& window, bool mirrorX = false, bool mirrorY = false);

}  // namespace qzxf

#endif  // QZXFORM_IMAGE_H_
