// tools/qzxf-stretch/testing/qzxf_testpng.cpp
//
// Test helper of qzxf-stretch. It writes the test inputs and their expected results, computes
// the expected result of a stretch by a plain per-pixel rule, and decodes a PNG to report its
// size.
//
//   qzxf-testpng make DIR                  inputs and expected results, into DIR
//   qzxf-testpng expect IN OUT W H [--mirror-x] [--mirror-y]
//   qzxf-testpng info FILE                 prints WIDTHxHEIGHTxCHANNELS
//
// The 8-bit inputs are written with the program's own writer, so a result that decodes to the
// same pixels is the same file byte for byte. The other inputs (palettes, 16-bit, low bit depth,
// interlaced, transparency chunks) are written here with libpng directly; the expected result
// of a stretch keeps the input's format, so "expect" writes it with the program's writer too.
// (Files made by other programs are checked by formats_test.py.)
#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "pixel_buffer.h"
#include "png_codec.h"
#include "reference/coordinate_rule.h"

namespace {

using qzxf_cli::PixelBuffer;

// A small deterministic generator, so every run writes the same files.
class Lcg {
 public:
  explicit Lcg(std::uint32_t seed) : state_(seed) {}
  std::uint32_t Next() {
    state_ = state_ * 1664525u + 1013904223u;
    return state_ >> 8;
  }

 private:
  std::uint32_t state_;
};

PixelBuffer Noise(int w, int h, int channels, std::uint32_t seed) {
  PixelBuffer image(w, h, channels);  // 8-bit samples: a pixel's bytes are its channels
  Lcg lcg(seed);
  for (unsigned char& b : image.pixels) {
    b = static_cast<unsigned char>(lcg.Next());
  }
  return image;
}

PixelBuffer Mirror(const PixelBuffer& in, bool mirrorX, bool mirrorY) {
  PixelBuffer out(in.width, in.height, in.pixelBytes);
  for (int y = 0; y < in.height; ++y) {
    for (int x = 0; x < in.width; ++x) {
      const int sx = mirrorX ? in.width - 1 - x : x;
      const int sy = mirrorY ? in.height - 1 - y : y;
      std::memcpy(out.At(x, y), in.At(sx, sy), in.pixelBytes);
    }
  }
  return out;
}

// The source coordinate under the centre of destination coordinate d, for a destination of
// size n over a source of size s, by the tests' reference rule.
int SourceOf(std::int64_t d, std::int64_t n, std::int64_t s, bool mirrored) {
  return static_cast<int>(qzxf_ref::SourceCell(d, n, s, mirrored));
}

PixelBuffer Expect(const PixelBuffer& in, int w, int h, bool mirrorX, bool mirrorY) {
  PixelBuffer out(w, h, in.pixelBytes);
  for (int y = 0; y < h; ++y) {
    const int sy = SourceOf(y, h, in.height, mirrorY);
    for (int x = 0; x < w; ++x) {
      std::memcpy(out.At(x, y), in.At(SourceOf(x, w, in.width, mirrorX), sy), in.pixelBytes);
    }
  }
  return out;
}

// A PNG of any layout libpng writes, for the inputs the program's writer does not produce.
struct RawPng {
  int width = 0;
  int height = 0;
  int bitDepth = 8;
  int colorType = PNG_COLOR_TYPE_RGB;
  bool interlaced = false;
  std::vector<png_color> palette;
  std::vector<unsigned char> paletteAlpha;  // tRNS entries of a palette image
  int grayKey = -1;                         // tRNS gray value of a gray image, or -1
  std::vector<unsigned char> bytes;         // packed rows as libpng expects them
  std::size_t rowBytes = 0;
};

struct RawWriteState {
  png_structp png;
  png_infop info;
  std::FILE* file;
  const RawPng* image;
  png_bytep* rows;
};

// longjmp region: only plain data lives here.
int WriteRawRows(RawWriteState* s) {
  if (setjmp(png_jmpbuf(s->png))) {
    return 1;
  }
  const RawPng& r = *s->image;
  png_init_io(s->png, s->file);
  png_set_IHDR(s->png, s->info, r.width, r.height, r.bitDepth, r.colorType,
               r.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!r.palette.empty()) {
    png_set_PLTE(s->png, s->info, r.palette.data(), static_cast<int>(r.palette.size()));
  }
  if (!r.paletteAlpha.empty()) {
    png_set_tRNS(s->png, s->info, r.paletteAlpha.data(), static_cast<int>(r.paletteAlpha.size()),
                 nullptr);
  }
  png_color_16 key;
  std::memset(&key, 0, sizeof key);
  if (r.grayKey >= 0) {
    key.gray = static_cast<png_uint_16>(r.grayKey);
    png_set_tRNS(s->png, s->info, nullptr, 0, &key);
  }
  png_write_info(s->png, s->info);
  png_write_image(s->png, s->rows);
  png_write_end(s->png, nullptr);
  return 0;
}

void WriteRaw(const std::string& path, const RawPng& r) {
  std::vector<png_bytep> rows(r.height);
  for (int y = 0; y < r.height; ++y) {
    rows[y] = const_cast<png_bytep>(r.bytes.data() + y * r.rowBytes);
  }
  RawWriteState s{nullptr, nullptr, nullptr, &r, rows.data()};
  s.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  s.info = s.png ? png_create_info_struct(s.png) : nullptr;
  s.file = std::fopen(path.c_str(), "wb");
  const bool ok = s.png && s.info && s.file && WriteRawRows(&s) == 0;
  if (s.png) {
    png_destroy_write_struct(&s.png, s.info ? &s.info : nullptr);
  }
  if (s.file && std::fclose(s.file) != 0) {
    throw std::runtime_error(path + ": cannot write");
  }
  if (!ok) {
    throw std::runtime_error(path + ": cannot write");
  }
}

std::vector<unsigned char> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
  if (!in.eof() && in.fail()) {
    throw std::runtime_error(path + ": cannot read");
  }
  return bytes;
}

void WriteBytes(const std::string& path, const std::vector<unsigned char>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    throw std::runtime_error(path + ": cannot write");
  }
}

void PutBig32(std::vector<unsigned char>& to, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    to.push_back(static_cast<unsigned char>(v >> shift));
  }
}

void AppendChunk(std::vector<unsigned char>& to, const char* type,
                 const std::vector<unsigned char>& data) {
  PutBig32(to, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = to.size();
  to.insert(to.end(), type, type + 4);
  to.insert(to.end(), data.begin(), data.end());
  PutBig32(to, static_cast<std::uint32_t>(
                   crc32(0, to.data() + start, static_cast<uInt>(to.size() - start))));
}

// A well-formed header of an RGB image of the given size with a token IDAT chunk: the program
// must refuse the size before it decodes any image data.
std::vector<unsigned char> HeaderOnly(std::uint32_t w, std::uint32_t h) {
  std::vector<unsigned char> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<unsigned char> ihdr;
  PutBig32(ihdr, w);
  PutBig32(ihdr, h);
  ihdr.insert(ihdr.end(), {8, PNG_COLOR_TYPE_RGB, 0, 0, 0});
  AppendChunk(png, "IHDR", ihdr);
  AppendChunk(png, "IDAT", {0x78, 0x9c, 0x03, 0x00});
  AppendChunk(png, "IEND", {});
  return png;
}

// Offset of the first byte of the first IDAT chunk's data.
std::size_t FirstIdatData(const std::vector<unsigned char>& png) {
  std::size_t at = 8;
  while (at + 8 <= png.size()) {
    const std::uint32_t length =
        (std::uint32_t{png[at]} << 24) | (png[at + 1] << 16) | (png[at + 2] << 8) | png[at + 3];
    if (std::memcmp(&png[at + 4], "IDAT", 4) == 0) {
      return at + 8;
    }
    at += 12 + length;
  }
  throw std::runtime_error("no IDAT chunk");
}

void WritePng(const std::string& path, const PixelBuffer& image) {
  qzxf_cli::WritePng(path, qzxf_cli::PngInfo::EightBit(image.width, image.height, image.pixelBytes),
                     image);
}

void Make(const std::string& dir) {
  const std::string d = dir + "/";

  // 8-bit inputs of every channel count, at odd sizes, with their mirror images.
  const struct {
    const char* name;
    int channels;
  } kinds[] = {{"g8", 1}, {"ga8", 2}, {"rgb8", 3}, {"rgba8", 4}};
  std::uint32_t seed = 1;
  for (const auto& kind : kinds) {
    const PixelBuffer image = Noise(37, 23, kind.channels, seed++);
    const std::string base = d + kind.name;
    WritePng(base + ".png", image);
    WritePng(base + "-mx.png", Mirror(image, true, false));
    WritePng(base + "-my.png", Mirror(image, false, true));
    WritePng(base + "-mxy.png", Mirror(image, true, true));
  }
  WritePng(d + "wide.png", Noise(301, 3, 3, seed++));
  WritePng(d + "tall.png", Noise(2, 257, 1, seed++));
  WritePng(d + "dot.png", Noise(1, 1, 4, seed++));

  // Palette, with and without transparency.
  {
    const int w = 29, h = 17;
    RawPng raw;
    raw.width = w;
    raw.height = h;
    raw.colorType = PNG_COLOR_TYPE_PALETTE;
    Lcg lcg(seed++);
    for (int i = 0; i < 16; ++i) {
      raw.palette.push_back(png_color{static_cast<png_byte>(lcg.Next()),
                                      static_cast<png_byte>(lcg.Next()),
                                      static_cast<png_byte>(lcg.Next())});
    }
    raw.rowBytes = w;
    for (int i = 0; i < w * h; ++i) {
      raw.bytes.push_back(static_cast<unsigned char>(lcg.Next() % 16));
    }
    WriteRaw(d + "pal.png", raw);
    for (unsigned i = 0; i < 8; ++i) {
      raw.paletteAlpha.push_back(static_cast<unsigned char>(i * 32));
    }
    WriteRaw(d + "palt.png", raw);
  }

  // 16-bit RGBA: eight bytes a pixel, each its own.
  {
    const PixelBuffer v = Noise(19, 11, 8, seed++);
    RawPng raw;
    raw.width = v.width;
    raw.height = v.height;
    raw.bitDepth = 16;
    raw.colorType = PNG_COLOR_TYPE_RGB_ALPHA;
    raw.rowBytes = v.RowBytes();
    raw.bytes = v.pixels;
    WriteRaw(d + "rgba16.png", raw);
  }

  // 2-bit gray, and 8-bit gray with a transparent key value.
  {
    const int w = 13, h = 7;
    RawPng raw;
    raw.width = w;
    raw.height = h;
    raw.bitDepth = 2;
    raw.colorType = PNG_COLOR_TYPE_GRAY;
    raw.rowBytes = (w * 2 + 7) / 8;
    raw.bytes.assign(raw.rowBytes * h, 0);
    Lcg lcg(seed++);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const unsigned level = lcg.Next() % 4;
        raw.bytes[y * raw.rowBytes + x / 4] |=
            static_cast<unsigned char>(level << (6 - 2 * (x % 4)));
      }
    }
    WriteRaw(d + "g2.png", raw);

    const PixelBuffer gray = Noise(15, 9, 1, seed++);
    RawPng keyed;
    keyed.width = gray.width;
    keyed.height = gray.height;
    keyed.colorType = PNG_COLOR_TYPE_GRAY;
    keyed.rowBytes = gray.width;
    keyed.bytes = gray.pixels;
    keyed.grayKey = gray.pixels[0];
    WriteRaw(d + "gkey.png", keyed);
  }

  // Interlaced RGB.
  {
    const PixelBuffer v = Noise(23, 19, 3, seed++);
    RawPng raw;
    raw.width = v.width;
    raw.height = v.height;
    raw.interlaced = true;
    raw.rowBytes = v.RowBytes();
    raw.bytes = v.pixels;
    WriteRaw(d + "adam7.png", raw);
  }

  // Bad inputs.
  const std::vector<unsigned char> good = ReadBytes(d + "rgb8.png");
  WriteBytes(d + "truncated.png",
             std::vector<unsigned char>(good.begin(), good.begin() + good.size() * 3 / 5));
  WriteBytes(d + "no-iend.png", std::vector<unsigned char>(good.begin(), good.end() - 12));
  WriteBytes(d + "sig-only.png", std::vector<unsigned char>(good.begin(), good.begin() + 8));
  std::vector<unsigned char> corrupt = good;
  corrupt[FirstIdatData(corrupt) + 10] ^= 0x55;  // the chunk's CRC no longer matches
  WriteBytes(d + "corrupt.png", corrupt);
  WriteBytes(d + "empty.png", {});
  const std::string text = "This is a text file, not an image.\n";
  WriteBytes(d + "text.png", std::vector<unsigned char>(text.begin(), text.end()));
  WriteBytes(d + "too-wide.png", HeaderOnly(40000, 10));
  WriteBytes(d + "too-many.png", HeaderOnly(30000, 30000));
  WriteBytes(d + "huge.png", HeaderOnly(0x7fffffff, 0x7fffffff));
  WriteBytes(d + "no-data.png", HeaderOnly(32768, 4096));
}

int Run(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "make" && argc == 3) {
    Make(argv[2]);
    return 0;
  }
  if (command == "info" && argc == 3) {
    qzxf_cli::PngInfo info;
    const PixelBuffer image = qzxf_cli::ReadPng(argv[2], &info);
    std::printf("%dx%dx%d %s\n", image.width, image.height, image.pixelBytes,
                info.Describe().c_str());
    return 0;
  }
  if (command == "expect" && argc >= 6) {
    bool mirrorX = false, mirrorY = false;
    for (int i = 6; i < argc; ++i) {
      const std::string flag = argv[i];
      if (flag == "--mirror-x") {
        mirrorX = true;
      } else if (flag == "--mirror-y") {
        mirrorY = true;
      } else {
        throw std::runtime_error("unknown flag " + flag);
      }
    }
    qzxf_cli::PngInfo info;
    const PixelBuffer in = qzxf_cli::ReadPng(argv[2], &info);
    const PixelBuffer out = Expect(in, std::stoi(argv[4]), std::stoi(argv[5]), mirrorX, mirrorY);
    info.width = static_cast<std::uint32_t>(out.width);
    info.height = static_cast<std::uint32_t>(out.height);
    info.interlaced = false;
    qzxf_cli::WritePng(argv[3], info, out);
    return 0;
  }
  std::fprintf(stderr,
               "usage: qzxf-testpng make DIR | info FILE | expect IN OUT W H [--mirror-x] "
               "[--mirror-y]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qzxf-testpng: %s\n", e.what());
    return 1;
  }
}
