// bench/tiled_image.cpp
//
// The benchmark's tiled buffers and their description for the library.

#include "tiled_image.h"

#include <algorithm>

namespace qzxf_bench {

// Stores an image plane in one buffer, tile after tile, and works out where a pixel lies in it.
// TileExtent finds the rectangle of the tile around a pixel, TilePtr turns that rectangle into an
// address, and Pixel adds the offset inside the tile. Describe walks the same grid to hand the
// planes to the library, which gets pointers into these buffers and not copies.
TiledImage::TiledImage(int width, int height, int bpp, int tileW, int tileH)
    : width_(width),
      height_(height),
      bpp_(bpp),
      tileW_(tileW > 0 ? std::min(tileW, width) : width),
      tileH_(tileH > 0 ? std::min(tileH, height) : height),
      bytes_(static_cast<std::size_t>(width) * height * bpp) {}

tagRECT TiledImage::TileExtent(int x, int y) const {
  if (single())
    return tagRECT{0, 0, width_, height_};
  tagRECT r;
  r.left = x / tileW_ * tileW_;
  r.top = y / tileH_ * tileH_;
  r.right = std::min(r.left + tileW_, width_);
  r.bottom = std::min(r.top + tileH_, height_);
  return r;
}

unsigned char* TiledImage::TilePtr(const tagRECT& tile) {
  // Tiles above this one's row of tiles are full height; tiles to its left in the same row of
  // tiles have this one's height.
  const std::size_t above = static_cast<std::size_t>(tile.top) * width_;
  // With width 10, height 6 and 4 x 4 tiles, tile (4, 4) is 2 rows high: 4 * 10 + 4 * 2 puts its
  // start at pixel 48.
  const std::size_t left = static_cast<std::size_t>(tile.left) * (tile.bottom - tile.top);
  return bytes_.data() + (above + left) * bpp_;
}

unsigned char* TiledImage::Pixel(int x, int y) {
  const tagRECT r = TileExtent(x, y);
  const std::size_t off = static_cast<std::size_t>(y - r.top) * (r.right - r.left) + (x - r.left);
  return TilePtr(r) + off * bpp_;
}

const unsigned char* TiledImage::Pixel(int x, int y) const {
  return const_cast<TiledImage*>(this)->Pixel(x, y);
}

qzxf::Image Describe(const std::vector<TiledImage*>& planes,
                     std::vector<std::vector<qzxf::Tile>>& tiles) {
  const TiledImage& first = *planes[0];
  qzxf::Image image(first.width(), first.height(), first.bpp());
  tiles.assign(planes.size(), {});
  for (std::size_t p = 0; p < planes.size(); ++p) {
    TiledImage& im = *planes[p];
    if (im.single()) {
      image.AddPlane(im.data(), static_cast<std::ptrdiff_t>(im.width()) * im.bpp());
      continue;
    }
    for (int y = 0; y < im.height(); y += im.tileHeight()) {
      for (int x = 0; x < im.width(); x += im.tileWidth()) {
        const tagRECT t = im.TileExtent(x, y);
        tiles[p].push_back(
            qzxf::Tile{im.TilePtr(t), static_cast<std::ptrdiff_t>(t.right - t.left) * im.bpp()});
      }
    }
    // The list's address is taken after its last push_back, since growth could move the elements.
    image.AddTiledPlane(im.tileWidth(), im.tileHeight(), tiles[p].data());
  }
  return image;
}

}  // namespace qzxf_bench
