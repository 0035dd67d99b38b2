// tools/qzxf-stretch/image.h
//
// The in-memory image of the example programs and their test helper: width x height pixels of
// pixelBytes bytes each, rows top to bottom with no padding. What the bytes mean (gray, RGB, a
// palette index, 16-bit samples) is the business of whoever made the image; the stretch only
// moves whole pixels.

#ifndef QZXF_STRETCH_IMAGE_H_
#define QZXF_STRETCH_IMAGE_H_

#include <cstddef>
#include <vector>

namespace qzxf_cli {

struct Image {
  int width = 0;
  int height = 0;
  int pixelBytes = 0;
  std::vector<unsigned char> pixels;  // width * height * pixelBytes bytes

  Image() = default;
  Image(int w, int h, int bytes)
      : width(w), height(h), pixelBytes(bytes), pixels(static_cast<std::size_t>(w) * h * bytes) {}

  std::size_t RowBytes() const { return static_cast<std::size_t>(width) * pixelBytes; }
  unsigned char* At(int x, int y) {
    return pixels.data() + static_cast<std::size_t>(y) * RowBytes() +
           static_cast<std::size_t>(x) * pixelBytes;
  }
  const unsigned char* At(int x, int y) const {
    return pixels.data() + static_cast<std::size_t>(y) * RowBytes() +
           static_cast<std::size_t>(x) * pixelBytes;
  }
};

}  // namespace qzxf_cli

#endif  // QZXF_STRETCH_IMAGE_H_
