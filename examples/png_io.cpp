// examples/png_io.cpp
//
// libpng reports errors by longjmp. A longjmp may skip only frames that hold no object with a
// destructor, so every libpng call runs inside one of the small functions marked "longjmp
// region" below: they take a plain state record, hold only trivially destructible locals, and
// turn the jump into a return code. The C++ code around them owns the buffers and the cleanup.
#include "png_io.h"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <system_error>

namespace qzxf_example {
namespace {

// What the error callback leaves behind; plain data, so a jump over it loses nothing.
struct PngError {
  char message[256];
};

extern "C" void OnPngError(png_structp png, png_const_charp message) {
  PngError* error = static_cast<PngError*>(png_get_error_ptr(png));
  std::snprintf(error->message, sizeof error->message, "%s", message ? message : "unknown error");
  png_longjmp(png, 1);
}

// Warnings (a bad ancillary chunk, say) do not stop the read; the program stays quiet about them.
extern "C" void OnPngWarning(png_structp, png_const_charp) {}

struct ReadState {
  png_structp png;
  png_infop info;
  std::FILE* file;
  PngError error;
  png_uint_32 width;
  png_uint_32 height;
  int channels;
  std::size_t rowBytes;
};

// longjmp region: reads the header and sets up the conversion to 8-bit samples.
int ReadHeader(ReadState* s) {
  if (setjmp(png_jmpbuf(s->png))) {
    return 1;
  }
  png_init_io(s->png, s->file);
  png_set_sig_bytes(s->png, 8);
  // Let every size the format allows through to the program's own, clearer size check.
  png_set_user_limits(s->png, 0x7fffffff, 0x7fffffff);
  png_read_info(s->png, s->info);
  const int colorType = png_get_color_type(s->png, s->info);
  const int bitDepth = png_get_bit_depth(s->png, s->info);
  if (colorType == PNG_COLOR_TYPE_PALETTE) {
    png_set_palette_to_rgb(s->png);
  }
  if (colorType == PNG_COLOR_TYPE_GRAY && bitDepth < 8) {
    png_set_expand_gray_1_2_4_to_8(s->png);
  }
  if (png_get_valid(s->png, s->info, PNG_INFO_tRNS)) {
    png_set_tRNS_to_alpha(s->png);
  }
  if (bitDepth == 16) {
    png_set_scale_16(s->png);
  }
  png_set_interlace_handling(s->png);
  png_read_update_info(s->png, s->info);
  s->width = png_get_image_width(s->png, s->info);
  s->height = png_get_image_height(s->png, s->info);
  s->channels = png_get_channels(s->png, s->info);
  s->rowBytes = png_get_rowbytes(s->png, s->info);
  return 0;
}

// longjmp region: decodes every row, then the chunks after the image data up to IEND, so a
// file cut short anywhere is reported.
int ReadRows(ReadState* s, png_bytep* rows) {
  if (setjmp(png_jmpbuf(s->png))) {
    return 1;
  }
  png_read_image(s->png, rows);
  png_read_end(s->png, nullptr);
  return 0;
}

struct WriteState {
  png_structp png;
  png_infop info;
  std::FILE* file;
  PngError error;
};

// longjmp region: encodes the whole image.
int WriteRows(WriteState* s, png_uint_32 width, png_uint_32 height, int colorType,
              png_bytep* rows) {
  if (setjmp(png_jmpbuf(s->png))) {
    return 1;
  }
  png_init_io(s->png, s->file);
  png_set_IHDR(s->png, s->info, width, height, 8, colorType, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(s->png, s->info);
  png_write_image(s->png, rows);
  png_write_end(s->png, nullptr);
  return 0;
}

[[noreturn]] void Fail(const std::string& path, const std::string& what) {
  throw std::runtime_error(path + ": " + what);
}

std::string ErrnoText() {
  return std::strerror(errno);
}

// Why a decode stopped: the file ended, reading it failed, or libpng found it malformed.
std::string DecodeFailure(const ReadState& s) {
  if (std::feof(s.file)) {
    return "truncated PNG: the file ends before the image does";
  }
  if (std::ferror(s.file)) {
    return "cannot read the file";
  }
  return std::string("corrupt PNG: ") + s.error.message;
}

// Owns a read state's libpng structures and file; frees them however the read ends.
class Reader {
 public:
  Reader() { std::memset(&s_, 0, sizeof s_); }
  ~Reader() {
    if (s_.png) {
      png_destroy_read_struct(&s_.png, s_.info ? &s_.info : nullptr, nullptr);
    }
    if (s_.file) {
      std::fclose(s_.file);
    }
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ReadState* operator->() { return &s_; }
  ReadState* get() { return &s_; }

 private:
  ReadState s_;
};

// Same for a write state; the file is closed by Finish on success, here only on failure.
class Writer {
 public:
  Writer() { std::memset(&s_, 0, sizeof s_); }
  ~Writer() {
    if (s_.png) {
      png_destroy_write_struct(&s_.png, s_.info ? &s_.info : nullptr);
    }
    if (s_.file) {
      std::fclose(s_.file);
    }
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  WriteState* operator->() { return &s_; }
  WriteState* get() { return &s_; }

 private:
  WriteState s_;
};

// Creates a new file next to `path` that no other process is using; returns it open for
// writing and stores its name in `tempPath`.
std::FILE* CreateTemporary(const std::string& path, std::string& tempPath) {
  std::random_device entropy;
  for (int attempt = 0; attempt < 16; ++attempt) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".tmp-%08x", static_cast<unsigned>(entropy()));
    tempPath = path + suffix;
    errno = 0;
    // "x": fail rather than reuse a file that happens to have this name.
    std::FILE* file = std::fopen(tempPath.c_str(), "wbx");
    if (file) {
      return file;
    }
    if (errno != EEXIST) {
      break;
    }
  }
  Fail(path, "cannot create the output file: " + ErrnoText());
}

}  // namespace

Image ReadPng(const std::string& path) {
  Reader r;
  errno = 0;
  r->file = std::fopen(path.c_str(), "rb");
  if (!r->file) {
    Fail(path, "cannot open: " + ErrnoText());
  }
  unsigned char signature[8];
  const std::size_t got = std::fread(signature, 1, sizeof signature, r->file);
  if (got != sizeof signature && std::ferror(r->file)) {
    Fail(path, "cannot read: " + ErrnoText());
  }
  if (got != sizeof signature || png_sig_cmp(signature, 0, sizeof signature) != 0) {
    Fail(path, "not a PNG file");
  }

  r->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r->error, OnPngError, OnPngWarning);
  if (r->png) {
    r->info = png_create_info_struct(r->png);
  }
  if (!r->png || !r->info) {
    throw std::bad_alloc();
  }
  if (ReadHeader(r.get()) != 0) {
    Fail(path, DecodeFailure(*r.get()));
  }
  if (!SizeAllowed(r->width, r->height)) {
    Fail(path, "image of " + std::to_string(r->width) + "x" + std::to_string(r->height) +
                   " pixels is larger than this program accepts");
  }
  if (r->channels < 1 || r->channels > 4 ||
      r->rowBytes != static_cast<std::size_t>(r->width) * r->channels) {
    Fail(path, "unsupported PNG sample layout");
  }

  Image image(static_cast<int>(r->width), static_cast<int>(r->height), r->channels);
  std::vector<png_bytep> rows(image.height);
  for (int y = 0; y < image.height; ++y) {
    rows[y] = image.At(0, y);
  }
  if (ReadRows(r.get(), rows.data()) != 0) {
    Fail(path, DecodeFailure(*r.get()));
  }
  return image;
}

void WritePng(const std::string& path, const Image& image) {
  static const int kColorTypes[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA,
                                    PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGB_ALPHA};
  if (image.channels < 1 || image.channels > 4 || !SizeAllowed(image.width, image.height)) {
    Fail(path, "cannot write an image of this shape");
  }
  std::vector<png_bytep> rows(image.height);
  for (int y = 0; y < image.height; ++y) {
    // libpng's row type is not const, but writing only reads the rows.
    rows[y] = const_cast<png_bytep>(image.At(0, y));
  }

  std::string tempPath;
  Writer w;
  w->file = CreateTemporary(path, tempPath);
  bool ok = false;
  std::string problem;
  w->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &w->error, OnPngError, OnPngWarning);
  if (w->png) {
    w->info = png_create_info_struct(w->png);
  }
  if (!w->png || !w->info) {
    problem = "out of memory";
  } else if (WriteRows(w.get(), image.width, image.height, kColorTypes[image.channels - 1],
                       rows.data()) != 0) {
    problem = std::string("cannot write: ") + w->error.message;
  } else {
    errno = 0;
    const bool flushed = std::fflush(w->file) == 0;
    const int closeResult = std::fclose(w->file);
    w->file = nullptr;
    if (!flushed || closeResult != 0) {
      problem = "cannot write: " + ErrnoText();
    } else {
      std::error_code ec;
      std::filesystem::rename(tempPath, path, ec);
      if (ec) {
        problem = "cannot replace the file: " + ec.message();
      } else {
        ok = true;
      }
    }
  }
  if (!ok) {
    if (w->file) {
      std::fclose(w->file);
      w->file = nullptr;
    }
    std::remove(tempPath.c_str());
    Fail(path, problem);
  }
}

}  // namespace qzxf_example
