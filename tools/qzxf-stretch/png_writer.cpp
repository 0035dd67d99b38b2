// tools/qzxf-stretch/png_writer.cpp
//
// The PNG writer: PngEncoder, libpng's writing row after row (png_codec.h), and on it PngWriter,
// the Writer of raster.h. A PNG read and written again keeps every chunk that the reader keeps;
// from another format the PNG gets the colour type and depth of the source, its palette, pHYs
// from the resolution, iCCP from the ICC profile, tEXt Description and Software, eXIf and the
// XMP as iTXt. Also WritePng, the whole image at once.
#include <png.h>
#include <zlib.h>

#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <stdexcept>

#include "arguments.h"
#include "exif.h"
#include "output_file.h"
#include "png_codec.h"
#include "png_glue.h"
#include "raster.h"
#include "samples.h"

namespace qzxf_cli {

// ---------------------------------------------------------------------------------------------
// libpng's writing

struct PngEncoder::State {
  png_structp png;
  png_infop info;
  std::FILE* file;
  PngError error;
  int writeErrno;
  const PngInfo* image;
  png_unknown_chunkp chunks;
  int chunkCount;
};

namespace {

extern "C" void OnPngWrite(png_structp png, png_bytep data, png_size_t n) {
  PngEncoder::State* s = static_cast<PngEncoder::State*>(png_get_io_ptr(png));
  if (std::fwrite(data, 1, n, s->file) != n) {
    s->writeErrno = errno ? errno : EIO;
    png_error(png, "write failed");
  }
}

extern "C" void OnPngFlush(png_structp png) {
  PngEncoder::State* s = static_cast<PngEncoder::State*>(png_get_io_ptr(png));
  if (std::fflush(s->file) != 0) {
    s->writeErrno = errno ? errno : EIO;
    png_error(png, "write failed");
  }
}

// longjmp region: the header and every chunk before the image data.
int WriteInfoRegion(PngEncoder::State* s) {
  if (setjmp(png_jmpbuf(s->png))) {
    return 1;
  }
  const PngInfo& r = *s->image;
  png_set_write_fn(s->png, s, OnPngWrite, OnPngFlush);
  // libpng refuses rows wider than a million pixels unless told otherwise; the format allows
  // 2^31 - 1, and the program has checked the sides against that before any work.
  png_set_user_limits(s->png, 0x7fffffff, 0x7fffffff);
  png_set_IHDR(s->png, s->info, r.width, r.height, r.bitDepth, r.colorType, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!r.palette.empty()) {
    png_color entries[256];
    const int count = static_cast<int>(r.palette.size() / 3);
    for (int i = 0; i < count && i < 256; ++i) {
      entries[i].red = r.palette[3 * i];
      entries[i].green = r.palette[3 * i + 1];
      entries[i].blue = r.palette[3 * i + 2];
    }
    png_set_PLTE(s->png, s->info, entries, count < 256 ? count : 256);
  }
  if (r.hasTransparency) {
    png_color_16 key;
    std::memset(&key, 0, sizeof key);
    key.gray = r.keyGray;
    key.red = r.keyRed;
    key.green = r.keyGreen;
    key.blue = r.keyBlue;
    if (r.colorType == PNG_COLOR_TYPE_PALETTE) {
      png_set_tRNS(s->png, s->info, r.paletteAlpha.data(), static_cast<int>(r.paletteAlpha.size()),
                   nullptr);
    } else {
      png_set_tRNS(s->png, s->info, nullptr, 0, &key);
    }
  }
  if (s->chunkCount > 0) {
    png_set_keep_unknown_chunks(s->png, PNG_HANDLE_CHUNK_ALWAYS, nullptr, 0);
    png_set_unknown_chunks(s->png, s->info, s->chunks, s->chunkCount);
  }
  if (r.colorType != PNG_COLOR_TYPE_PALETTE && r.bitDepth >= 8) {
    // Photographs, mostly: the Paeth filter alone and run-length matches come within about five
    // percent of the adaptive filters' size at a fifth of their time, and a third smaller than
    // no filter. Palettes and small depths keep libpng's choice.
    png_set_filter(s->png, PNG_FILTER_TYPE_BASE, PNG_FILTER_PAETH);
    png_set_compression_strategy(s->png, Z_RLE);
  }
  png_write_info(s->png, s->info);
  if (r.bitDepth < 8) {
    png_set_packing(s->png);
  }
  return 0;
}

// longjmp region: one row.
int WriteRowRegion(PngEncoder::State* s, png_bytep row) {
  if (setjmp(png_jmpbuf(s->png))) {
    return 1;
  }
  png_write_row(s->png, row);
  return 0;
}

// longjmp region: the chunks after the image data and IEND.
int WriteEndRegion(PngEncoder::State* s) {
  if (setjmp(png_jmpbuf(s->png))) {
    return 1;
  }
  if (s->chunkCount > 0) {
    png_set_unknown_chunks(s->png, s->info, s->chunks, s->chunkCount);
  }
  png_write_end(s->png, s->info);
  return 0;
}

// libpng's records of the chunks placed before the image data (`before` = PNG_HAVE_PLTE: before
// or after PLTE) or after it (PNG_AFTER_IDAT).
std::vector<png_unknown_chunk> UnknownChunks(const std::vector<PngChunk>& from, int where) {
  std::vector<png_unknown_chunk> chunks;
  for (const PngChunk& c : from) {
    if ((c.location == PNG_AFTER_IDAT) != (where == PNG_AFTER_IDAT)) {
      continue;
    }
    png_unknown_chunk u;
    std::memset(&u, 0, sizeof u);
    std::memcpy(u.name, c.name, 5);
    // libpng copies the data; it does not write through this pointer.
    u.data = const_cast<png_bytep>(c.data.data());
    u.size = c.data.size();
    u.location = static_cast<png_byte>(c.location);
    chunks.push_back(u);
  }
  return chunks;
}

void FreeWriteState(PngEncoder::State* s) {
  if (s->png) {
    png_destroy_write_struct(&s->png, s->info ? &s->info : nullptr);
  }
  delete s;
}

}  // namespace

PngEncoder::PngEncoder(std::FILE* file, const std::string& name, const PngInfo& info)
    : name_(name), s_(new State()) {
  std::memset(s_, 0, sizeof *s_);
  s_->file = file;
  s_->image = &info;
  // The chunks after the image data come with Finish: a reader knows them only at its end.
  std::vector<png_unknown_chunk> chunks = UnknownChunks(info.chunks, PNG_HAVE_PLTE);
  s_->chunks = chunks.data();
  s_->chunkCount = static_cast<int>(chunks.size());
  s_->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &s_->error, OnPngError, OnPngWarning);
  if (s_->png) {
    s_->info = png_create_info_struct(s_->png);
  }
  if (!s_->png || !s_->info || WriteInfoRegion(s_) != 0) {
    const std::string what = !s_->png || !s_->info ? std::string("out of memory")
                             : s_->writeErrno      ? std::strerror(s_->writeErrno)
                                                   : s_->error.message;
    FreeWriteState(s_);
    PngFail(name, "cannot write: " + what);
  }
  s_->chunks = nullptr;
}

PngEncoder::~PngEncoder() {
  FreeWriteState(s_);
}

void PngEncoder::WriteRow(const unsigned char* row) {
  // libpng's row type is not const, but writing only reads the row.
  if (WriteRowRegion(s_, const_cast<png_bytep>(row)) != 0) {
    PngFail(name_, std::string("cannot write: ") +
                       (s_->writeErrno ? std::strerror(s_->writeErrno) : s_->error.message));
  }
}

void PngEncoder::Finish(const std::vector<PngChunk>& later) {
  std::vector<png_unknown_chunk> chunks = UnknownChunks(later, PNG_AFTER_IDAT);
  s_->chunks = chunks.data();
  s_->chunkCount = static_cast<int>(chunks.size());
  const bool failed = WriteEndRegion(s_) != 0;
  s_->chunks = nullptr;
  s_->chunkCount = 0;
  // errno speaks only for a failed write or flush: a refusal of libpng's has its own message.
  if (failed) {
    PngFail(name_, std::string("cannot write: ") +
                       (s_->writeErrno ? std::strerror(s_->writeErrno) : s_->error.message));
  }
  errno = 0;
  if (std::fflush(s_->file) != 0) {
    PngFail(name_, std::string("cannot write: ") + std::strerror(errno ? errno : EIO));
  }
}

void WritePng(const std::string& path, const PngInfo& info, const PixelBuffer& image) {
  OutputFile out(path);
  PngEncoder writer(out.Open(), path, info);
  for (int y = 0; y < image.height; ++y) {
    writer.WriteRow(image.At(0, y));
  }
  writer.Finish(info.chunks);
  out.Commit();
}

// ---------------------------------------------------------------------------------------------
// The Writer

namespace {

constexpr int kPngHaveIhdr = 0x01;  // libpng's chunk locations: before PLTE
constexpr int kPngHavePlte = 0x02;  // after PLTE, before the image data

void PutBig32(std::vector<unsigned char>& out, std::uint32_t v) {
  out.insert(out.end(), {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                         static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)});
}

std::vector<unsigned char> Deflate(const std::vector<unsigned char>& data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::vector<unsigned char> out(size);
  if (compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), 9) != Z_OK) {
    throw std::runtime_error("cannot compress the ICC profile");
  }
  out.resize(size);
  return out;
}

// The resolution as pHYs holds it: pixels a metre, or with no unit the ratio alone; false when
// there is none.
bool PixelsPerMetre(const RasterInfo& r, double* x, double* y) {
  if (r.resolutionUnit == 0 || !(r.xResolution > 0) || !(r.yResolution > 0)) {
    return false;
  }
  const double perMetre = r.resolutionUnit == 2 ? 100 / 2.54 : r.resolutionUnit == 3 ? 100 : 1;
  *x = r.xResolution * perMetre;
  *y = r.yResolution * perMetre;
  return true;
}

constexpr double kPngMostPerMetre = 2147483647;  // a PNG's four-byte numbers

// A PNG header and chunks for an image of another format; CannotHold has accepted it.
PngInfo ToPng(const RasterInfo& r) {
  PngInfo p;
  p.bitDepth = r.bitsPerSample;
  p.colorType = r.colour == RasterInfo::kPalette ? 3
                : r.colour == RasterInfo::kRgb || r.colour == RasterInfo::kYCbCr
                    ? (r.alpha ? 6 : 2)
                    : (r.alpha ? 4 : 0);
  for (std::size_t i = 0; i < r.palette.size() && i < 3 * 256; ++i) {
    p.palette.push_back(static_cast<unsigned char>(r.palette[i] >> 8));
  }
  auto add = [&](const char* name, std::vector<unsigned char> data, int location) {
    PngChunk c;
    std::memcpy(c.name, name, 4);
    c.data = std::move(data);
    c.location = location;
    p.chunks.push_back(std::move(c));
  };
  if (!r.icc.empty()) {
    std::vector<unsigned char> data = {'I', 'C', 'C', ' ', 'P', 'r', 'o', 'f', 'i', 'l', 'e', 0, 0};
    const std::vector<unsigned char> packed = Deflate(r.icc);
    data.insert(data.end(), packed.begin(), packed.end());
    add("iCCP", std::move(data), kPngHaveIhdr);
  }
  double x = 0, y = 0;
  if (PixelsPerMetre(r, &x, &y)) {
    std::vector<unsigned char> data;
    PutBig32(data, static_cast<std::uint32_t>(x + 0.5));
    PutBig32(data, static_cast<std::uint32_t>(y + 0.5));
    data.push_back(r.resolutionUnit == 1 ? 0 : 1);
    add("pHYs", std::move(data), kPngHavePlte);
  }
  for (const auto& [key, text] :
       {std::pair<const char*, const std::string*>{"Description", &r.description},
        {"Software", &r.software}}) {
    if (!text->empty()) {
      std::vector<unsigned char> data(key, key + std::strlen(key) + 1);
      data.insert(data.end(), text->begin(), text->end());
      add("tEXt", std::move(data), kPngHavePlte);
    }
  }
  if (!r.exif.empty()) {
    add("eXIf", r.exif, kPngHavePlte);
  }
  if (!r.xmp.empty()) {
    // Uncompressed, no language, no translated keyword: as XMP's own rules for PNG ask.
    std::vector<unsigned char> data(kPngXmpKeyword, kPngXmpKeyword + sizeof kPngXmpKeyword);
    data.insert(data.end(), {0, 0, 0, 0});
    data.insert(data.end(), r.xmp.begin(), r.xmp.end());
    add("iTXt", std::move(data), kPngHavePlte);
  }
  return p;
}

// The chunks that state the old size in pixels, rewritten for the new one: the canvas (vpAg) and
// the offset (oFFs) in pixels, scaled by the exact ratio and rounded, and EXIF's pixel
// dimensions (eXIf). A canvas beyond the format's 2^31 - 1 is left out.
std::vector<PngChunk> ForNewSize(std::vector<PngChunk> chunks, const RasterInfo& source,
                                 std::uint32_t width, std::uint32_t height) {
  const std::int64_t most = 2147483647;
  auto scaled = [&](std::int64_t v, std::int64_t to, std::int64_t from) {
    const std::int64_t magnitude = RoundedRatio(v < 0 ? -v : v, to, from);
    return v < 0 ? -magnitude : magnitude;
  };
  std::vector<PngChunk> out;
  for (PngChunk& c : chunks) {
    const bool canvas = std::memcmp(c.name, "vpAg", 4) == 0;
    const bool offset = std::memcmp(c.name, "oFFs", 4) == 0;
    if ((canvas || offset) && c.data.size() == 9 && c.data[8] == 0) {
      std::int64_t x = Big32(c.data.data()), y = Big32(c.data.data() + 4);
      if (offset) {  // signed
        x = x > most ? x - (std::int64_t{1} << 32) : x;
        y = y > most ? y - (std::int64_t{1} << 32) : y;
      }
      if (x > most || y > most || x < -most || y < -most) {
        continue;
      }
      x = scaled(x, width, source.width);
      y = scaled(y, height, source.height);
      c.data.clear();
      PutBig32(c.data, static_cast<std::uint32_t>(x));
      PutBig32(c.data, static_cast<std::uint32_t>(y));
      c.data.push_back(0);
    }
    if (std::memcmp(c.name, "eXIf", 4) == 0) {
      c.data = ExifForSize(std::move(c.data), width, height);
    }
    out.push_back(std::move(c));
  }
  return out;
}

class PngWriter : public Writer {
 public:
  PngWriter(std::FILE* file, const std::string& name, const RasterInfo& source, std::uint32_t width,
            std::uint32_t height)
      : source_(source), out_(source.png ? *source.png : ToPng(source)) {
    out_.width = width;
    out_.height = height;
    out_.interlaced = false;
    out_.chunks = ForNewSize(std::move(out_.chunks), source, width, height);
    encoder_.reset(new PngEncoder(file, name, out_));
    row_.resize(static_cast<std::size_t>(width) * out_.PixelBytes());
  }

  void WriteRows(const std::vector<const unsigned char*>& planes, std::uint32_t rows) override {
    const std::size_t samples = static_cast<std::size_t>(out_.width) * source_.channels;
    for (std::uint32_t y = 0; y < rows; ++y) {
      InterleaveRow(source_, planes, y, out_.width, row_.data());
      if (source_.colour == RasterInfo::kGrayMinIsWhite) {
        InvertSamples(row_.data(), samples, source_.bitsPerSample, source_.alpha ? 2 : 1);
      }
      if (out_.bitDepth == 16) {
        SwapBigEndian16(row_.data(), samples);
      }
      encoder_->WriteRow(row_.data());
    }
  }

  void Finish(const RasterInfo& source) override {
    encoder_->Finish(source.png ? ForNewSize(source.png->chunks, source, out_.width, out_.height)
                                : std::vector<PngChunk>());
  }

 private:
  RasterInfo source_;
  PngInfo out_;
  std::unique_ptr<PngEncoder> encoder_;
  std::vector<unsigned char> row_;
};

}  // namespace

std::string PngCannotHold(const RasterInfo& r) {
  double x = 0, y = 0;
  if (r.png || !PixelsPerMetre(r, &x, &y) ||
      (x + 0.5 < kPngMostPerMetre && y + 0.5 < kPngMostPerMetre)) {
    return "";
  }
  const char* unit = r.resolutionUnit == 2   ? " pixels an inch"
                     : r.resolutionUnit == 3 ? " pixels a centimetre"
                                             : "";
  char text[160];
  std::snprintf(text, sizeof text,
                "a resolution of %g x %g%s (pHYs holds at most %.0f pixels a metre)", r.xResolution,
                r.yResolution, unit, kPngMostPerMetre);
  return text;
}

std::unique_ptr<Writer> OpenPngWriter(std::FILE* file, const std::string& name,
                                      const RasterInfo& source, std::uint32_t width,
                                      std::uint32_t height) {
  return std::make_unique<PngWriter>(file, name, source, width, height);
}

}  // namespace qzxf_cli
