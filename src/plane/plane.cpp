// The row format and the out-of-line destructors of the five caller-implemented interfaces. The
// destructors live here so that each interface's vtable and type information are emitted once,
// in the library, and a caller's program that derives from them links against those.
#include "qzxform/plane.h"

#include <cstdint>

QZXFROWFMT::QZXFROWFMT(int nSamples, int nSampleBytes, int nPixelBytes)
    : samples(nSamples), sampleBytes(nSampleBytes), pixelBytes(nPixelBytes) {}

int QZXFROWFMT::IsFormatValid() const {
  if (sampleBytes != 1 && sampleBytes != 2 && sampleBytes != 4) {
    return 0;
  }
  // In 64 bits the product cannot overflow, so a huge sample count never wraps into a small or
  // negative product that some pixelBytes would pass.
  const std::int64_t packed = static_cast<std::int64_t>(samples) * sampleBytes;
  return static_cast<std::int64_t>(pixelBytes) >= packed ? 1 : 0;
}

int operator==(const QZXFROWFMT& a, const QZXFROWFMT& b) {
  return a.samples == b.samples && a.sampleBytes == b.sampleBytes && a.pixelBytes == b.pixelBytes
             ? 1
             : 0;
}

int operator!=(const QZXFROWFMT& a, const QZXFROWFMT& b) {
  return (a == b) ? 0 : 1;
}

QZXFPLANESITE::~QZXFPLANESITE() = default;
QZXFPLANE::~QZXFPLANE() = default;
QZXFREADPLANEDATA::~QZXFREADPLANEDATA() = default;
QZXFPLANEDATA::~QZXFPLANEDATA() = default;
QZ_ABORT::~QZ_ABORT() = default;
