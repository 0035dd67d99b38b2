// Internal: the small integer rules that the image layer and the faces share, each written once:
// a plane's pixel pitch (0 means the pixel bytes), the magnitude of a byte distance, and the
// decimal text of a value for the checks' messages.
#ifndef QZXFORM_SRC_INT_HELPERS_H_
#define QZXFORM_SRC_INT_HELPERS_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "qzxform/image.h"

namespace qzxf::detail {

// The bytes from one pixel of plane p to the next: its pitch, or the pixel bytes for 0 (packed).
inline std::ptrdiff_t PixelPitch(const PlaneLayout& p, int pixelBytes) {
  return p.pixelPitch == 0 ? pixelBytes : p.pixelPitch;
}

// Whether plane p's pixels are packed (a pitch of 0 or the pixel bytes).
inline bool IsPacked(const PlaneLayout& p, int pixelBytes) {
  return PixelPitch(p, pixelBytes) == pixelBytes;
}

// |v| for a stride or offset in bytes, which for PTRDIFF_MIN is not a std::ptrdiff_t.
inline std::uint64_t ByteMagnitude(std::ptrdiff_t v) {
  return v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
}

inline std::string Text(long long v) {
  return std::to_string(v);
}

}  // namespace qzxf::detail

#endif  // QZXFORM_SRC_INT_HELPERS_H_
