// fuzz/webp_read_fuzz.cpp
//
// qzxf-stretch's WebP reader on arbitrary bytes (reader_fuzz.h).
#include "reader_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qzxf_fuzz::MemoryFile memory(data, size);
  if (!memory.file) {
    return 0;
  }
  return qzxf_fuzz::FuzzReader(data, size, [&](const std::uint8_t*, std::size_t) {
    return qzxf_cli::OpenWebpReader("input.webp", memory.file);
  });
}
