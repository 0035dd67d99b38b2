// examples/image_site.cpp
//
// The caller's side of the library: a site, plane and blocks for a tiled read-only source and
// for a destination held as one block, and the stretch that joins them.
#include "image_site.h"

#include <algorithm>
#include <stdexcept>

#include "qzxform/plane.h"
#include "qzxform/stretch.h"
#include "qzxform/transform.h"

namespace qzxf_example {
namespace {

// The source pixels rearranged tile by tile, each tile's rows contiguous as a data block's
// must be. Tiles run left to right, then top to bottom; those on the right and bottom edges are
// cut to the image. All tiles share one buffer, laid out so that the tile with top-left corner
// (l, t) and height th starts at pixel t * width + l * th.
class TiledImage {
 public:
  TiledImage(const Image& image, int tileWidth, int tileHeight)
      : width_(image.width),
        height_(image.height),
        channels_(image.channels),
        tileWidth_(tileWidth > 0 ? std::min(tileWidth, image.width) : image.width),
        tileHeight_(tileHeight > 0 ? std::min(tileHeight, image.height) : image.height) {
    if (tileWidth_ == width_ && tileHeight_ == height_) {
      base_ = image.pixels.data();  // one tile: the image's own layout already fits
      return;
    }
    tiled_.resize(image.pixels.size());
    for (int t = 0; t < height_; t += tileHeight_) {
      for (int l = 0; l < width_; l += tileWidth_) {
        const tagRECT tile = TileAt(l, t);
        const std::size_t rowBytes = static_cast<std::size_t>(tile.right - tile.left) * channels_;
        unsigned char* out = tiled_.data() + Offset(tile);
        for (int y = tile.top; y < tile.bottom; ++y, out += rowBytes) {
          std::copy_n(image.At(tile.left, y), rowBytes, out);
        }
      }
    }
    base_ = tiled_.data();
  }
  TiledImage(const TiledImage&) = delete;
  TiledImage& operator=(const TiledImage&) = delete;

  int channels() const { return channels_; }
  std::int64_t TileCount() const {
    return std::int64_t{(width_ + tileWidth_ - 1) / tileWidth_} *
           ((height_ + tileHeight_ - 1) / tileHeight_);
  }
  bool Contains(int x, int y) const { return x >= 0 && y >= 0 && x < width_ && y < height_; }

  // The tile that holds pixel (x, y), which must lie in the image.
  tagRECT TileAt(int x, int y) const {
    const int l = x - x % tileWidth_;
    const int t = y - y % tileHeight_;
    return tagRECT{l, t, std::min(l + tileWidth_, width_), std::min(t + tileHeight_, height_)};
  }
  const unsigned char* Pixels(const tagRECT& tile) const { return base_ + Offset(tile); }

 private:
  std::size_t Offset(const tagRECT& tile) const {
    const std::size_t th = static_cast<std::size_t>(tile.bottom - tile.top);
    return (static_cast<std::size_t>(tile.top) * width_ +
            static_cast<std::size_t>(tile.left) * th) *
           channels_;
  }

  int width_, height_, channels_, tileWidth_, tileHeight_;
  std::vector<unsigned char> tiled_;
  const unsigned char* base_ = nullptr;
};

// One tile of the source. It only points into the TiledImage, which outlives every stretch, so
// a clone can point at the same pixels.
class SourceBlock : public QZXFREADPLANEDATA {
 public:
  SourceBlock(const tagRECT& extent, const unsigned char* pixels)
      : extent_(extent), pixels_(pixels) {}
  tagRECT GetDataExtent() override { return extent_; }
  const unsigned char* GetDataReadPtr() override { return pixels_; }
  void CloneReadData(QZXFREADPLANEDATA*& copy) override { copy = new SourceBlock(*this); }

 private:
  tagRECT extent_;
  const unsigned char* pixels_;
};

// The source's one plane: interleaved 8-bit samples, so a pixel is `channels` samples of one
// byte and as many bytes.
class SourcePlane : public QZXFPLANE {
 public:
  SourcePlane(const TiledImage& image, StretchStats& stats) : image_(image), stats_(stats) {}
  QZXFROWFMT GetRowFormat() override { return QZXFROWFMT(image_.channels(), 1, image_.channels()); }
  QZXFREADPLANEDATA* CreateReadData(int x, int y) override {
    if (!image_.Contains(x, y)) {
      return nullptr;  // the library reports a missing block as an error when it needs it
    }
    ++stats_.blockRequests;
    const tagRECT tile = image_.TileAt(x, y);
    return new SourceBlock(tile, image_.Pixels(tile));
  }
  // The source is never written.
  QZXFPLANEDATA* CreateData(int, int) override { return nullptr; }
  QZXFPLANE* ClonePlane() override { return new SourcePlane(*this); }

 private:
  const TiledImage& image_;
  StretchStats& stats_;
};

class SourceSite : public QZXFPLANESITE {
 public:
  SourceSite(const TiledImage& image, StretchStats& stats) : image_(image), stats_(stats) {}
  int GetPlaneCount() override { return 1; }
  QZXFPLANE* CreatePlane(int planeNum) override {
    return planeNum == 0 ? new SourcePlane(image_, stats_) : nullptr;
  }

 private:
  const TiledImage& image_;
  StretchStats& stats_;
};

// The whole destination image as one writable block.
class ImageBlock : public QZXFPLANEDATA {
 public:
  explicit ImageBlock(Image& image) : image_(image) {}
  tagRECT GetDataExtent() override { return tagRECT{0, 0, image_.width, image_.height}; }
  const unsigned char* GetDataReadPtr() override { return image_.pixels.data(); }
  void CloneReadData(QZXFREADPLANEDATA*& copy) override { copy = new ImageBlock(image_); }
  unsigned char* GetDataPtr() override { return image_.pixels.data(); }
  void CloneData(QZXFPLANEDATA*& copy) override { copy = new ImageBlock(image_); }

 private:
  Image& image_;
};

class ImagePlane : public QZXFPLANE {
 public:
  explicit ImagePlane(Image& image) : image_(image) {}
  QZXFROWFMT GetRowFormat() override { return QZXFROWFMT(image_.channels, 1, image_.channels); }
  QZXFREADPLANEDATA* CreateReadData(int, int) override { return new ImageBlock(image_); }
  QZXFPLANEDATA* CreateData(int, int) override { return new ImageBlock(image_); }
  QZXFPLANE* ClonePlane() override { return new ImagePlane(image_); }

 private:
  Image& image_;
};

class ImageSite : public QZXFPLANESITE {
 public:
  explicit ImageSite(Image& image) : image_(image) {}
  int GetPlaneCount() override { return 1; }
  QZXFPLANE* CreatePlane(int planeNum) override {
    return planeNum == 0 ? new ImagePlane(image_) : nullptr;
  }

 private:
  Image& image_;
};

// The program has no way to cancel a stretch; the engine takes a handler all the same.
class NeverAbort : public QZ_ABORT {
 public:
  int ShouldAbort() override { return 0; }
};

}  // namespace

Image StretchImage(const Image& source, const StretchRequest& request, StretchStats* stats) {
  if (!SizeAllowed(request.width, request.height) || !SizeAllowed(source.width, source.height)) {
    throw std::runtime_error("image size out of range");
  }
  StretchStats local;
  StretchStats& seen = stats ? *stats : local;
  seen = StretchStats();

  const TiledImage tiles(source, request.blockWidth, request.blockHeight);
  seen.tiles = tiles.TileCount();
  SourceSite sourceSite(tiles, seen);
  Image result(request.width, request.height, source.channels);
  ImageSite resultSite(result);

  const int w = request.width;
  const int h = request.height;
  // The engine's transform maps destination coordinates to source coordinates, so it is built
  // from the destination rectangle first. Swapping the two edges of an axis there mirrors it:
  // destination column 0 then lands on the source's right edge.
  const tagRECT to{request.mirrorX ? w : 0, request.mirrorY ? h : 0, request.mirrorX ? 0 : w,
                   request.mirrorY ? 0 : h};
  const tagRECT from{0, 0, source.width, source.height};
  try {
    QZXFSTR engine(QZXFORM(to, from), sourceSite, 0);
    NeverAbort abort;
    engine.Stretch(resultSite, tagRECT{0, 0, w, h}, &abort);
  } catch (const xfexcept&) {
    throw std::runtime_error("the stretch engine rejected the request");
  } catch (const xfol_overflow&) {
    throw std::runtime_error("the stretch engine met a numeric overflow");
  }
  return result;
}

}  // namespace qzxf_example
