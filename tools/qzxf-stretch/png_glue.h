// tools/qzxf-stretch/png_glue.h
//
// What the PNG reader and writer share of libpng: its error and warning callbacks and the
// record they leave. libpng reports errors by longjmp. A longjmp may skip only frames that hold
// no object with a destructor, so every libpng call that can fail runs inside a small function
// marked "longjmp region": it takes a plain state record, holds only trivially destructible
// locals, and turns the jump into a return code. The C++ code around owns the buffers and the
// cleanup. Reading and writing go through our own callbacks, which count the bytes and can serve
// a stream from memory.

#ifndef QZXF_STRETCH_PNG_GLUE_H_
#define QZXF_STRETCH_PNG_GLUE_H_

#include <png.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace qzxf_cli {

// What the error callback leaves behind; plain data, so a jump over it loses nothing.
struct PngError {
  char message[256];
};

extern "C" inline void OnPngError(png_structp png, png_const_charp message) {
  PngError* error = static_cast<PngError*>(png_get_error_ptr(png));
  std::snprintf(error->message, sizeof error->message, "%s", message ? message : "unknown error");
  png_longjmp(png, 1);
}

// Warnings (a bad ancillary chunk, say) do not stop the read; the program stays quiet about them.
extern "C" inline void OnPngWarning(png_structp, png_const_charp) {}

// A chunk's four-byte big-endian number.
inline std::uint32_t Big32(const unsigned char* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

[[noreturn]] inline void PngFail(const std::string& path, const std::string& what) {
  throw std::runtime_error(path + ": " + what);
}

}  // namespace qzxf_cli

#endif  // QZXF_STRETCH_PNG_GLUE_H_
