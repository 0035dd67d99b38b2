// tools/qzxf-stretch/row_tiles.h
//
// The demo's card served to the library as tiles on demand, cut from rows that the caller holds
// wherever it likes (one buffer, or slabs of whole rows of tiles): each tile is a pointer into
// those rows, so nothing is copied. Counts the tiles the library asks for.

#ifndef QZXF_STRETCH_ROW_TILES_H_
#define QZXF_STRETCH_ROW_TILES_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "qzxform/image.h"

namespace qzxf_cli {

class RowTiles : public qzxf::TileSource {
 public:
  // rowAt(y) is the first byte of row y; the rows of one tile (tileHeight rows from a multiple of
  // tileHeight) must lie `stride` bytes apart. rowAt may be called from several threads at once.
  RowTiles(std::function<unsigned char*(std::uint32_t)> rowAt, std::ptrdiff_t stride,
           int pixelBytes, int tileWidth, int tileHeight)
      : rowAt_(std::move(rowAt)),
        stride_(stride),
        pixelBytes_(pixelBytes),
        tileWidth_(tileWidth),
        tileHeight_(tileHeight) {}

  qzxf::Tile AcquireTile(int, int column, int row) override {
    requests_.fetch_add(1, std::memory_order_relaxed);
    unsigned char* first = rowAt_(static_cast<std::uint32_t>(row) * tileHeight_);
    return qzxf::Tile{first + static_cast<std::ptrdiff_t>(column) * tileWidth_ * pixelBytes_,
                      stride_};
  }

  std::int64_t requests() const { return requests_.load(); }

 private:
  std::function<unsigned char*(std::uint32_t)> rowAt_;
  std::ptrdiff_t stride_;
  int pixelBytes_;
  int tileWidth_;
  int tileHeight_;
  std::atomic<std::int64_t> requests_{0};
};

}  // namespace qzxf_cli

#endif  // QZXF_STRETCH_ROW_TILES_H_
