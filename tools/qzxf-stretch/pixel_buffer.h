// tools/qzxf-stretch/pixel_buffer.h
//
// PixelBuffer: the tool's own pixels in memory (the demo's test card and contact sheet, whole
// PNGs for the tests): width x height pixels of pixelBytes bytes each, rows top to bottom with no
// padding. What the bytes mean (gray, RGB, a palette index, 16-bit samples) is the business of
// whoever made it; the stretch only moves whole pixels.

#ifndef QZXF_STRETCH_PIXEL_BUFFER_H_
#define QZXF_STRETCH_PIXEL_BUFFER_H_

#include <cstddef>
#include <vector>

namespace qzxf_cli {

struct PixelBuffer {
  int width = 0;
  int height = 0;
  int pixelBytes = 0;
  std::vector<unsigned char> pixels;  // width * height * pixelBytes bytes

  PixelBuffer() = default;
  PixelBuffer(int w, int h, int bytes)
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

#endif  // QZXF_STRETCH_PIXEL_BUFFER_H_
