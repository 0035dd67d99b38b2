// tools/qzxf-stretch/samples.h
//
// Conversions of rows of samples between the layouts of raster.h and what a file holds: planes
// interleaved, 16-bit byte order, inverted gray, 1, 2 and 4-bit samples packed and unpacked.

#ifndef QZXF_STRETCH_SAMPLES_H_
#define QZXF_STRETCH_SAMPLES_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "raster.h"

namespace qzxf_cli {

inline bool HostIsBigEndian() {
  const std::uint16_t one = 1;
  unsigned char first;
  std::memcpy(&first, &one, 1);
  return first == 0;
}

// Between big-endian and host order (the same either way), `count` 16-bit samples in place.
inline void SwapBigEndian16(unsigned char* p, std::size_t count) {
  if (HostIsBigEndian()) {
    return;
  }
  for (std::size_t i = 0; i < count; ++i, p += 2) {
    const unsigned char t = p[0];
    p[0] = p[1];
    p[1] = t;
  }
}

// Row y of `width` pixels of a band, interleaved into `out` (a source of one plane is copied).
inline void InterleaveRow(const RasterInfo& info, const std::vector<const unsigned char*>& planes,
                          std::uint32_t y, std::uint32_t width, unsigned char* out) {
  const std::size_t sampleBytes = static_cast<std::size_t>(info.SampleBytes());
  if (planes.size() == 1) {
    const std::size_t rowBytes = width * sampleBytes * static_cast<std::size_t>(info.channels);
    std::memcpy(out, planes[0] + y * rowBytes, rowBytes);
    return;
  }
  const std::size_t n = planes.size();
  for (std::size_t p = 0; p < n; ++p) {
    const unsigned char* in = planes[p] + static_cast<std::size_t>(y) * width * sampleBytes;
    for (std::uint32_t x = 0; x < width; ++x) {
      std::memcpy(out + (x * n + p) * sampleBytes, in + x * sampleBytes, sampleBytes);
    }
  }
}

// Gray stored white-is-zero turned black-is-zero: every `stride`-th sample (the colour, not the
// alpha) of `count` replaced by its largest value less itself.
inline void InvertSamples(unsigned char* p, std::size_t count, int bits, int stride) {
  if (bits == 16) {
    for (std::size_t i = 0; i < count; i += static_cast<std::size_t>(stride)) {
      std::uint16_t v;
      std::memcpy(&v, p + 2 * i, 2);
      v = static_cast<std::uint16_t>(0xffff - v);
      std::memcpy(p + 2 * i, &v, 2);
    }
    return;
  }
  const unsigned top = (1u << bits) - 1;
  for (std::size_t i = 0; i < count; i += static_cast<std::size_t>(stride)) {
    p[i] = static_cast<unsigned char>(top - p[i]);
  }
}

// `count` samples of `bits` (1, 2 or 4) bits packed most significant first into bytes, and back.
inline void PackSamples(const unsigned char* in, std::size_t count, int bits, unsigned char* out) {
  const int perByte = 8 / bits;
  std::memset(out, 0, (count * static_cast<std::size_t>(bits) + 7) / 8);
  for (std::size_t i = 0; i < count; ++i) {
    const int shift = 8 - bits * (static_cast<int>(i % perByte) + 1);
    out[i / perByte] = static_cast<unsigned char>(out[i / perByte] | (in[i] << shift));
  }
}
inline void UnpackSamples(const unsigned char* in, std::size_t count, int bits,
                          unsigned char* out) {
  const int perByte = 8 / bits;
  const unsigned mask = (1u << bits) - 1;
  for (std::size_t i = 0; i < count; ++i) {
    const int shift = 8 - bits * (static_cast<int>(i % perByte) + 1);
    out[i] = static_cast<unsigned char>((in[i / perByte] >> shift) & mask);
  }
}

}  // namespace qzxf_cli

#endif  // QZXF_STRETCH_SAMPLES_H_
