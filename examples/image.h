// examples/image.h
//
// The in-memory image of the example programs: 8-bit samples, 1 to 4 channels interleaved (gray,
// gray+alpha, RGB, RGBA), rows top to bottom with no padding. Also the size limits that every
// image read, drawn or requested on the command line must respect.

#ifndef QZXF_EXAMPLES_IMAGE_H_
#define QZXF_EXAMPLES_IMAGE_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qzxf_example {

// Beyond these an image is refused before any memory is taken for it: 32768 pixels a side and
// 2^27 pixels in all (512 MiB of RGBA).
constexpr int kMaxSide = 32768;
constexpr std::int64_t kMaxPixels = std::int64_t{1} << 27;

struct Image {
  int width = 0;
  int height = 0;
  int channels = 0;                   // 1 gray, 2 gray+alpha, 3 RGB, 4 RGBA
  std::vector<unsigned char> pixels;  // width * height * channels bytes

  Image() = default;
  Image(int w, int h, int c)
      : width(w), height(h), channels(c), pixels(static_cast<std::size_t>(w) * h * c) {}

  std::size_t RowBytes() const { return static_cast<std::size_t>(width) * channels; }
  unsigned char* At(int x, int y) {
    return pixels.data() + static_cast<std::size_t>(y) * RowBytes() +
           static_cast<std::size_t>(x) * channels;
  }
  const unsigned char* At(int x, int y) const {
    return pixels.data() + static_cast<std::size_t>(y) * RowBytes() +
           static_cast<std::size_t>(x) * channels;
  }
};

// True when a w x h image is within the limits above (and not empty).
inline bool SizeAllowed(std::int64_t w, std::int64_t h) {
  return w >= 1 && h >= 1 && w <= kMaxSide && h <= kMaxSide && w * h <= kMaxPixels;
}

}  // namespace qzxf_example

#endif  // QZXF_EXAMPLES_IMAGE_H_
