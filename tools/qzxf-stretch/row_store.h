// tools/qzxf-stretch/row_store.h
//
// The rows of a source decoded in order (a PNG or a JPEG), held in slabs of whole rows that are
// allocated as the rows are decoded and freed once no band needs them, and served to the library
// as tiles: by default one slab of the full width each, or tiles of a size asked for (--block),
// cut from the slabs, which then hold whole rows of tiles. Memory is the slabs between the rows
// in use.

#ifndef QZXF_STRETCH_ROW_STORE_H_
#define QZXF_STRETCH_ROW_STORE_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "qzxform/image.h"

namespace qzxf_cli {

class RowStore : public qzxf::TileSource {
 public:
  // Slabs of about `slabBytes`, at least one row, or with tileHeight > 0 a multiple of it.
  RowStore(std::uint32_t height, std::size_t rowBytes, std::size_t slabBytes, int pixelBytes = 0,
           int tileWidth = 0, int tileHeight = 0)
      : height_(height),
        rowBytes_(rowBytes),
        pixelBytes_(pixelBytes),
        tileWidth_(tileWidth),
        tileHeight_(tileHeight > 0 ? static_cast<std::uint32_t>(tileHeight) : 0),
        slabRows_(SlabRows(height, rowBytes, slabBytes, tileHeight_)),
        slabs_((height - 1) / slabRows_ + 1) {}

  // Row y, allocating its slab; rows are asked for while decoding, on one thread.
  unsigned char* Row(std::uint32_t y) {
    std::unique_ptr<unsigned char[]>& slab = slabs_[y / slabRows_];
    if (!slab) {
      const std::uint32_t first = y / slabRows_ * slabRows_;
      slab.reset(new unsigned char[std::min(slabRows_, height_ - first) * rowBytes_]);
    }
    return slab.get() + (y % slabRows_) * rowBytes_;
  }
  // Frees the slabs whose rows all lie before row y.
  void DropBefore(std::uint32_t y) {
    for (std::uint32_t s = 0; s < y / slabRows_; ++s) {
      slabs_[s].reset();
    }
  }
  // The tiles served: their width is 0 for the full width.
  int tileWidth() const { return tileWidth_; }
  int tileHeight() const {
    return tileHeight_ ? static_cast<int>(tileHeight_) : static_cast<int>(slabRows_);
  }
  // The most bytes held while `rows` consecutive rows are.
  std::int64_t HeldBytes(std::int64_t rows) const {
    return (rows / slabRows_ + 2) * static_cast<std::int64_t>(slabRows_) *
           static_cast<std::int64_t>(rowBytes_);
  }

  // The image these tiles make.
  qzxf::Image Describe(int width, int pixelBytes) {
    qzxf::Image image(width, static_cast<int>(height_), pixelBytes);
    image.AddTiledPlane(tileWidth_ ? std::min(tileWidth_, width) : width, tileHeight(), *this);
    return image;
  }

  // A freed slab is served as null pixels, which the library reports.
  qzxf::Tile AcquireTile(int, int column, int row) override {
    if (!tileHeight_) {
      return qzxf::Tile{slabs_[static_cast<std::size_t>(row)].get(),
                        static_cast<std::ptrdiff_t>(rowBytes_)};
    }
    const std::uint32_t y = static_cast<std::uint32_t>(row) * tileHeight_;
    unsigned char* slab = slabs_[y / slabRows_].get();
    if (!slab) {
      return qzxf::Tile{};
    }
    return qzxf::Tile{slab + (y % slabRows_) * rowBytes_ +
                          static_cast<std::size_t>(column) * tileWidth_ * pixelBytes_,
                      static_cast<std::ptrdiff_t>(rowBytes_)};
  }

 private:
  static std::uint32_t SlabRows(std::uint32_t height, std::size_t rowBytes, std::size_t slabBytes,
                                std::uint32_t tileHeight) {
    const std::size_t rows =
        std::max<std::size_t>(slabBytes / std::max<std::size_t>(rowBytes, 1), 1);
    if (!tileHeight) {
      return static_cast<std::uint32_t>(std::min<std::size_t>(rows, height));
    }
    return static_cast<std::uint32_t>(
        std::min<std::size_t>(std::max<std::size_t>(rows / tileHeight, 1) * tileHeight,
                              (height + tileHeight - 1) / tileHeight * tileHeight));
  }

  std::uint32_t height_;
  std::size_t rowBytes_;
  int pixelBytes_;
  int tileWidth_;
  std::uint32_t tileHeight_;
  std::uint32_t slabRows_;
  std::vector<std::unique_ptr<unsigned char[]>> slabs_;
};

}  // namespace qzxf_cli

#endif  // QZXF_STRETCH_ROW_STORE_H_
