// bench/plain_site.cpp
//
// The plain-buffer site of the benchmark: its planes and blocks are small objects that point
// into a TiledImage and own nothing.

#include "plain_site.h"

#include <algorithm>

namespace qzxf_bench {

// Stores an image as packed tiles, one after another, and hands out planes and blocks that view
// those bytes in place. A request for a pixel goes from the plane to TileExtent, which finds the
// tile's rectangle, and then to TilePtr, which turns it into an address. Blocks and their clones
// share the image's memory, so the TiledImage must outlive them. A tile size of zero or less means
// the full width or height.
TiledImage::TiledImage(int width, int height, int bpp, int tileW, int tileH)
    : width_(width),
      height_(height),
      bpp_(bpp),
      tileW_(tileW > 0 ? std::min(tileW, width) : width),
      tileH_(tileH > 0 ? std::min(tileH, height) : height),
      bytes_(static_cast<std::size_t>(width) * height * bpp) {}

// Tiles in the last column or row are clipped to the image: at width 600 with 256-wide tiles, x =
// 520 gives left 512 and right 600. Coordinates are not range-checked.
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

// Takes a rectangle from TileExtent; another one would give a wrong offset. In a 600 x 600 image
// with 256 x 256 tiles, the tile at (256, 512) is 88 high and starts at pixel 512 * 600 + 256 * 88
// = 329728.
unsigned char* TiledImage::TilePtr(const tagRECT& tile) {
  // Tiles above this one's row of tiles are full height; tiles to its left in the same row of
  // tiles have this one's height.
  const std::size_t above = static_cast<std::size_t>(tile.top) * width_;
  const std::size_t left = static_cast<std::size_t>(tile.left) * (tile.bottom - tile.top);
  return bytes_.data() + (above + left) * bpp_;
}

unsigned char* TiledImage::Pixel(int x, int y) {
  const tagRECT r = TileExtent(x, y);
  // The row stride is the tile's own width, which is smaller in a clipped tile.
  const std::size_t off = static_cast<std::size_t>(y - r.top) * (r.right - r.left) + (x - r.left);
  return TilePtr(r) + off * bpp_;
}

const unsigned char* TiledImage::Pixel(int x, int y) const {
  // The cast is harmless because the other overload only computes an address.
  return const_cast<TiledImage*>(this)->Pixel(x, y);
}

namespace {

class ReadBlock : public QZXFREADPLANEDATA {
 public:
  ReadBlock(const tagRECT& extent, const unsigned char* ptr) : extent_(extent), ptr_(ptr) {}
  tagRECT GetDataExtent() override { return extent_; }
  const unsigned char* GetDataReadPtr() override { return ptr_; }
  // The clone is a new object over the same pixels.
  void CloneReadData(QZXFREADPLANEDATA*& copy) override { copy = new ReadBlock(*this); }

 private:
  tagRECT extent_;
  const unsigned char* ptr_;
};

class WriteBlock : public QZXFPLANEDATA {
 public:
  WriteBlock(const tagRECT& extent, unsigned char* ptr) : extent_(extent), ptr_(ptr) {}
  tagRECT GetDataExtent() override { return extent_; }
  const unsigned char* GetDataReadPtr() override { return ptr_; }
  void CloneReadData(QZXFREADPLANEDATA*& copy) override { copy = new WriteBlock(*this); }
  unsigned char* GetDataPtr() override { return ptr_; }
  void CloneData(QZXFPLANEDATA*& copy) override { copy = new WriteBlock(*this); }

 private:
  tagRECT extent_;
  unsigned char* ptr_;
};

class PlainPlane : public QZXFPLANE {
 public:
  explicit PlainPlane(TiledImage* image) : image_(image) {}
  QZXFROWFMT GetRowFormat() override { return QZXFROWFMT(image_->bpp(), 1, image_->bpp()); }
  QZXFREADPLANEDATA* CreateReadData(int x, int y) override {
    const tagRECT tile = image_->TileExtent(x, y);
    return new ReadBlock(tile, image_->TilePtr(tile));
  }
  QZXFPLANEDATA* CreateData(int x, int y) override {
    const tagRECT tile = image_->TileExtent(x, y);
    return new WriteBlock(tile, image_->TilePtr(tile));
  }
  QZXFPLANE* ClonePlane() override { return new PlainPlane(image_); }

 private:
  TiledImage* image_;
};

}  // namespace

QZXFPLANE* PlainSite::CreatePlane(int planeNum) {
  // Tested before the cast, which would turn a negative number into a huge index.
  if (planeNum < 0 || planeNum >= GetPlaneCount())
    return nullptr;
  return new PlainPlane(images_[static_cast<std::size_t>(planeNum)]);
}

}  // namespace qzxf_bench
