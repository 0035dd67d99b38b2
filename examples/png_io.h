// examples/png_io.h
//
// Reading and writing PNG files with libpng for the example programs. Any PNG is read as 8-bit
// samples: palettes become RGB, transparency chunks an alpha channel, 1, 2 and 4-bit gray is
// widened and 16-bit samples are scaled down. Failures are reported as std::runtime_error whose
// message names the file and says what went wrong.

#ifndef QZXF_EXAMPLES_PNG_IO_H_
#define QZXF_EXAMPLES_PNG_IO_H_

#include <string>

#include "image.h"

namespace qzxf_example {

// Reads the whole file, checking every chunk's CRC up to IEND. Throws std::runtime_error when
// the file cannot be opened or read, is not a PNG, is truncated or corrupt, or is larger than
// the limits of image.h.
Image ReadPng(const std::string& path);

// Writes `image` to `path` as an 8-bit PNG of its channel count. The data goes to a new
// temporary file in the same directory, which is renamed over `path` only once it is complete,
// so a failure leaves no partial file and an existing `path` unchanged. Throws
// std::runtime_error on failure.
void WritePng(const std::string& path, const Image& image);

}  // namespace qzxf_example

#endif  // QZXF_EXAMPLES_PNG_IO_H_
