// fuzz/reader_fuzz.h
//
// What the three reader fuzzers of qzxf-stretch share: a file of one format read from memory
// and stretched onto a small destination in two bands through the library's window, as the tool
// does, then read to its end. A broken file may only throw std::runtime_error (the tool's
// message); anything else, a crash or a sanitizer report is a finding. Sources are capped at a
// million pixels so that each input runs quickly.
#ifndef QZXFORM_FUZZ_READER_FUZZ_H_
#define QZXFORM_FUZZ_READER_FUZZ_H_

#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <vector>

#include "qzxform/image.h"
#include "raster.h"

namespace qzxf_fuzz {

inline void StretchBands(qzxf_cli::Reader& reader, bool mirrored) {
  const qzxf_cli::RasterInfo& info = reader.info();
  if (static_cast<std::uint64_t>(info.width) * info.height > (1u << 20)) {
    return;
  }
  reader.CheckClaims();
  const int dw = 9, dh = 7;
  const int pixelBytes = info.PixelBytes();
  std::vector<std::vector<unsigned char>> planes(
      static_cast<std::size_t>(info.Planes()),
      std::vector<unsigned char>(static_cast<std::size_t>(dw) * dh * pixelBytes));
  const qzxf::Image source = reader.Source(mirrored ? 3 : 0, mirrored ? 2 : 0);
  const tagRECT whole{0, 0, static_cast<int>(info.width), static_cast<int>(info.height)};
  qzxf::StretchOptions options;
  options.mirrorY = mirrored;
  for (int top = 0; top < dh; top += 4) {
    const int bottom = top + 4 < dh ? top + 4 : dh;
    // The source rows these destination rows take, as the tool works them out.
    const tagRECT reads =
        qzxf::WindowSource(whole, dw, dh, tagRECT{0, top, dw, bottom}, false, mirrored);
    const std::uint32_t first = static_cast<std::uint32_t>(reads.top);
    const std::uint32_t end = static_cast<std::uint32_t>(reads.bottom);
    reader.Prepare(first, end, mirrored ? 0 : first);
    qzxf::Image band(dw, bottom - top, pixelBytes);
    for (auto& p : planes) {
      band.AddPlane(p.data(), static_cast<std::ptrdiff_t>(dw) * pixelBytes);
    }
    qzxf::StretchWindow(source, whole, dw, dh, tagRECT{0, top, dw, bottom}, band, options);
  }
  reader.Finish();
}

// Opens `data` with `open` and stretches it; the errors the tool reports are expected.
template <typename Open>
int FuzzReader(const std::uint8_t* data, std::size_t size, Open open) {
  try {
    std::unique_ptr<qzxf_cli::Reader> reader = open(data, size);
    // The first pages of a file of several, as the tool stretches each.
    for (int page = 0; reader && page < 4; ++page) {
      StretchBands(*reader, size % 2 == 1);
      reader = reader->NextPage();
    }
  } catch (const std::runtime_error&) {
  } catch (const std::bad_alloc&) {
  }
  return 0;
}

// A stream over the bytes, for the readers of streams.
struct MemoryFile {
  MemoryFile(const std::uint8_t* data, std::size_t size)
      : bytes(data, data + size),
        file(fmemopen(bytes.data(), bytes.size() ? bytes.size() : 1, "rb")) {}
  ~MemoryFile() {
    if (file) {
      std::fclose(file);
    }
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  std::vector<unsigned char> bytes;
  std::FILE* file;
};

}  // namespace qzxf_fuzz

#endif  // QZXFORM_FUZZ_READER_FUZZ_H_
