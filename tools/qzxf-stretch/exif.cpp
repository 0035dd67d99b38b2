// tools/qzxf-stretch/exif.cpp
#include "exif.h"

#include <cstddef>

namespace qzxf_cli {
namespace {

constexpr std::uint16_t kExifIfdTag = 0x8769;
constexpr std::uint16_t kPixelXTag = 0xA002;
constexpr std::uint16_t kPixelYTag = 0xA003;
constexpr std::uint16_t kShort = 3, kLong = 4, kIfd = 13;

// The block's bytes in its own order, every read and write within it.
class Block {
 public:
  explicit Block(std::vector<unsigned char>& bytes) : b_(bytes) {}

  bool ReadOrder() {
    if (b_.size() < 8) {
      return false;
    }
    if (b_[0] == 'I' && b_[1] == 'I') {
      big_ = false;
    } else if (b_[0] == 'M' && b_[1] == 'M') {
      big_ = true;
    } else {
      return false;
    }
    return Fits(2, 2) && Get(2, 2) == 42;
  }
  bool Fits(std::uint64_t at, std::uint64_t n) const {
    return at <= b_.size() && n <= b_.size() - at;
  }
  // `n` bytes at `at`, which Fits.
  std::uint32_t Get(std::uint64_t at, int n) const {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
      const std::uint32_t byte =
          b_[static_cast<std::size_t>(at) + static_cast<std::size_t>(big_ ? i : n - 1 - i)];
      v = v << 8 | byte;
    }
    return v;
  }
  void Put(std::uint64_t at, int n, std::uint32_t v) {
    for (int i = 0; i < n; ++i) {
      const int shift = 8 * (big_ ? n - 1 - i : i);
      b_[static_cast<std::size_t>(at) + static_cast<std::size_t>(i)] =
          static_cast<unsigned char>(v >> shift);
    }
  }

  // The place of the entry of `tag` in the IFD at `ifd`, if the IFD can be read and holds it
  // once; 0 otherwise (no entry lies at 0).
  std::uint64_t Entry(std::uint64_t ifd, std::uint16_t tag) const {
    if (!Fits(ifd, 2)) {
      return 0;
    }
    const std::uint64_t count = Get(ifd, 2);
    if (!Fits(ifd + 2, count * 12)) {
      return 0;
    }
    std::uint64_t found = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t at = ifd + 2 + 12 * i;
      if (Get(at, 2) == tag) {
        if (found) {
          return 0;  // twice: which one a reader takes is anyone's guess
        }
        found = at;
      }
    }
    return found;
  }

 private:
  std::vector<unsigned char>& b_;
  bool big_ = false;
};

// Sets the entry at `at` (0: none) to `value` if it holds one SHORT or LONG.
void SetDimension(Block& block, std::uint64_t at, std::uint32_t value) {
  if (!at || block.Get(at + 4, 4) != 1) {
    return;
  }
  const std::uint32_t type = block.Get(at + 2, 2);
  if (type == kShort && value <= 0xFFFF) {
    block.Put(at + 8, 2, value);
  } else if (type == kShort || type == kLong) {
    // A LONG of one value sits in the same four bytes a SHORT's does.
    block.Put(at + 2, 2, kLong);
    block.Put(at + 8, 4, value);
  }
}

}  // namespace

std::vector<unsigned char> ExifForSize(std::vector<unsigned char> exif, std::uint32_t width,
                                       std::uint32_t height) {
  Block block(exif);
  if (!block.ReadOrder()) {
    return exif;
  }
  const std::uint64_t pointer = block.Entry(block.Get(4, 4), kExifIfdTag);
  if (!pointer || block.Get(pointer + 4, 4) != 1 ||
      (block.Get(pointer + 2, 2) != kLong && block.Get(pointer + 2, 2) != kIfd)) {
    return exif;
  }
  const std::uint64_t ifd = block.Get(pointer + 8, 4);
  SetDimension(block, block.Entry(ifd, kPixelXTag), width);
  SetDimension(block, block.Entry(ifd, kPixelYTag), height);
  return exif;
}

}  // namespace qzxf_cli
