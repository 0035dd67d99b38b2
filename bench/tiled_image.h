// bench/tiled_image.h
//
// The benchmark's pixel buffers: each plane is an image stored in tiles, every tile one
// contiguous block of rows. A plane with one tile is an ordinary packed buffer (stride = width *
// bytes per pixel) that the peers can use directly; a plane in 256 x 256 tiles serves the
// tiled-source case. Describe() hands either to the library as a qzxf::Image.

#ifndef QZXF_BENCH_TILED_IMAGE_H_
#define QZXF_BENCH_TILED_IMAGE_H_

#include <cstddef>
#include <utility>
#include <vector>

#include "qzxform/image.h"

namespace qzxf_bench {

// One image plane of width x height pixels of bpp bytes, cut into tiles of tileW x tileH (the
// tiles at the right and bottom edges are smaller). Tiles are stored one after another, row of
// tiles by row of tiles; inside a tile the rows follow each other with no gap.
class TiledImage {
 public:
  TiledImage(int width, int height, int bpp, int tileW = 0, int tileH = 0);

  int width() const { return width_; }
  int height() const { return height_; }
  int bpp() const { return bpp_; }
  int tileWidth() const { return tileW_; }
  int tileHeight() const { return tileH_; }
  // True when the whole image is one packed block.
  bool single() const { return tileW_ == width_ && tileH_ == height_; }
  unsigned char* data() { return bytes_.data(); }
  const unsigned char* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }

  // The tile that holds pixel (x, y), and a pointer to the first pixel of a tile.
  tagRECT TileExtent(int x, int y) const;
  unsigned char* TilePtr(const tagRECT& tile);
  // The pixel (x, y), wherever its tile lies.
  unsigned char* Pixel(int x, int y);
  const unsigned char* Pixel(int x, int y) const;

 private:
  int width_, height_, bpp_, tileW_, tileH_;
  std::vector<unsigned char> bytes_;
};

// The planes as one qzxf::Image: a packed plane for a single-block image, a tiled plane listing
// the tiles otherwise. `tiles` receives the tile lists and must outlive the description.
qzxf::Image Describe(const std::vector<TiledImage*>& planes,
                     std::vector<std::vector<qzxf::Tile>>& tiles);

}  // namespace qzxf_bench

#endif  // QZXF_BENCH_TILED_IMAGE_H_
