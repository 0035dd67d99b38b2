// tools/qzxf-stretch/exif.h
//
// An EXIF block carried into a result of another size: the Exif IFD's PixelXDimension and
// PixelYDimension (tags 0xA002 and 0xA003, the valid width and height of the stored image, before
// the orientation turns it) rewritten to the result's, in either byte order; everything else,
// the orientation among it, is left as it was.

#ifndef QZXF_STRETCH_EXIF_H_
#define QZXF_STRETCH_EXIF_H_

#include <cstdint>
#include <vector>

namespace qzxf_cli {

// `exif` (the TIFF structure, without "Exif\0\0") with each of the two tags that it holds, once
// and of one value, set to `width` and `height`: as a SHORT where it was one and the value fits,
// else as a LONG, in the same four bytes, so that no offset moves. A block that holds neither,
// or that cannot be read as far as them, comes back unchanged.
std::vector<unsigned char> ExifForSize(std::vector<unsigned char> exif, std::uint32_t width,
                                       std::uint32_t height);

}  // namespace qzxf_cli

#endif  // QZXF_STRETCH_EXIF_H_
