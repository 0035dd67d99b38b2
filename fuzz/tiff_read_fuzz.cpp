// fuzz/tiff_read_fuzz.cpp
//
// qzxf-stretch's TIFF reader on arbitrary bytes (reader_fuzz.h), tiles and strips decoded on
// demand from memory.
#include "reader_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<unsigned char> bytes(data, data + size);
  return qzxf_fuzz::FuzzReader(data, size, [&](const std::uint8_t*, std::size_t) {
    return qzxf_cli::OpenTiffReader("input.tif", &bytes);
  });
}
