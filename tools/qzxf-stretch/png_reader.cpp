// tools/qzxf-stretch/png_reader.cpp
//
// The PNG reader: PngDecoder, libpng's reading in steps (png_codec.h), and on it PngReader, the
// Reader of raster.h, which decodes rows in order into a RowStore as the bands need them and
// gives the chunks in common terms (pHYs as the resolution, iCCP as the ICC profile, tEXt
// Description and Software, eXIf, iTXt XMP). Every chunk's CRC is checked up to IEND. Also the
// PngInfo of png_codec.h and ReadPng, the whole image at once.
#include <png.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <new>
#include <stdexcept>

#include "arguments.h"
#include "png_codec.h"
#include "png_glue.h"
#include "raster.h"
#include "row_store.h"
#include "samples.h"

namespace qzxf_cli {
namespace {

// Chunks that libpng knows but that we copy as stored: they stay true of a resampled image, and
// copying the bytes keeps compressed text and profiles exactly as they were.
const char kCopiedChunks[] =
    "gAMA\0cHRM\0sRGB\0iCCP\0sBIT\0bKGD\0pHYs\0tEXt\0zTXt\0iTXt\0"
    "eXIf\0sPLT\0oFFs\0pCAL";
constexpr int kCopiedChunkCount = 14;

}  // namespace

// ---------------------------------------------------------------------------------------------
// libpng's reading

struct PngDecoder::State {
  png_structp png;
  png_infop info;
  png_infop endInfo;
  std::FILE* file;
  bool ownsFile;
  PngError error;
  // The stream: bytes handed to libpng so far, the file's size if known (-1 if not), and the
  // rest of a stream once read into memory.
  std::int64_t consumed;
  std::int64_t size;
  unsigned char* buffer;
  std::size_t bufferSize;
  std::size_t bufferAt;
  bool ended;     // the file ended before libpng's request
  int readErrno;  // reading failed with this errno
  int passes;
  std::size_t rowBytes;
};

namespace {

extern "C" void OnPngRead(png_structp png, png_bytep out, png_size_t n) {
  PngDecoder::State* s = static_cast<PngDecoder::State*>(png_get_io_ptr(png));
  std::size_t got;
  if (s->buffer) {
    got = n < s->bufferSize - s->bufferAt ? n : s->bufferSize - s->bufferAt;
    std::memcpy(out, s->buffer + s->bufferAt, got);
    s->bufferAt += got;
  } else {
    got = std::fread(out, 1, n, s->file);
    if (got < n && std::ferror(s->file)) {
      s->readErrno = errno ? errno : EIO;
    }
  }
  s->consumed += static_cast<std::int64_t>(got);
  if (got < n) {
    if (!s->readErrno) {
      s->ended = true;
    }
    png_error(png, "read failed");
  }
}

// longjmp region: the header and every chunk up to the image data.
int ReadInfoRegion(PngDecoder::State* s) {
  if (setjmp(png_jmpbuf(s->png))) {
    return 1;
  }
  png_set_read_fn(s->png, s, OnPngRead);
  png_set_sig_bytes(s->png, 8);
  // Every size the format allows passes libpng; the program checks sizes against the data and
  // the memory at hand itself, before it allocates anything.
  png_set_user_limits(s->png, 0x7fffffff, 0x7fffffff);
  // A chunk's claimed length is allocated before its data is read: no more than the file holds.
  png_set_chunk_malloc_max(s->png, s->size >= 0 ? static_cast<png_alloc_size_t>(s->size) + 1
                                                : png_alloc_size_t{8000000});
  png_set_keep_unknown_chunks(s->png, PNG_HANDLE_CHUNK_IF_SAFE, nullptr, 0);
  png_set_keep_unknown_chunks(s->png, PNG_HANDLE_CHUNK_ALWAYS,
                              reinterpret_cast<png_const_bytep>(kCopiedChunks), kCopiedChunkCount);
  png_read_info(s->png, s->info);
  return 0;
}

// longjmp region: sets up row decoding (allocating libpng's row buffers).
int StartRowsRegion(PngDecoder::State* s) {
  if (setjmp(png_jmpbuf(s->png))) {
    return 1;
  }
  if (png_get_bit_depth(s->png, s->info) < 8) {
    png_set_packing(s->png);
  }
  s->passes = png_set_interlace_handling(s->png);
  png_read_update_info(s->png, s->info);
  s->rowBytes = png_get_rowbytes(s->png, s->info);
  return 0;
}

// longjmp region: one row of one pass.
int ReadRowRegion(PngDecoder::State* s, png_bytep row) {
  if (setjmp(png_jmpbuf(s->png))) {
    return 1;
  }
  png_read_row(s->png, row, nullptr);
  return 0;
}

// longjmp region: the chunks after the image data, up to IEND.
int ReadEndRegion(PngDecoder::State* s) {
  if (setjmp(png_jmpbuf(s->png))) {
    return 1;
  }
  png_read_end(s->png, s->endInfo);
  return 0;
}

// The chunks kept as stored: those listed above and the unknown ones marked safe to copy (a
// lower-case fourth letter). libpng's own "if safe" keeps every ancillary chunk, so the rest are
// dropped here.
void CollectChunks(png_structp png, png_infop info, std::vector<PngChunk>& to) {
  png_unknown_chunkp chunks = nullptr;
  const int count = png_get_unknown_chunks(png, info, &chunks);
  for (int i = 0; i < count; ++i) {
    bool listed = false;
    for (int k = 0; k < kCopiedChunkCount; ++k) {
      listed = listed || std::memcmp(chunks[i].name, kCopiedChunks + 5 * k, 4) == 0;
    }
    if (!listed && !(chunks[i].name[3] & 0x20)) {
      continue;
    }
    PngChunk c;
    std::memcpy(c.name, chunks[i].name, 4);
    c.data.assign(chunks[i].data, chunks[i].data + chunks[i].size);
    c.location = chunks[i].location;
    to.push_back(std::move(c));
  }
}

void FreeReadState(PngDecoder::State* s) {
  if (s->png) {
    png_infop* info = s->info ? &s->info : nullptr;
    png_infop* endInfo = s->endInfo ? &s->endInfo : nullptr;
    png_destroy_read_struct(&s->png, info, endInfo);
  }
  if (s->ownsFile) {
    std::fclose(s->file);
  }
  delete[] s->buffer;
  delete s;
}

}  // namespace

PngDecoder::PngDecoder(const std::string& path, std::FILE* file) : path_(path), s_(new State()) {
  std::memset(s_, 0, sizeof *s_);
  s_->size = -1;
  if (file) {
    s_->file = file;
  } else if (path == "-") {
    s_->file = stdin;
  } else {
    errno = 0;
    s_->file = std::fopen(path.c_str(), "rb");
    if (!s_->file) {
      const std::string why = std::strerror(errno);
      delete s_;
      PngFail(path, "cannot open: " + why);
    }
    s_->ownsFile = true;
  }
  try {
    struct stat st;
    if (fileno(s_->file) >= 0 && fstat(fileno(s_->file), &st) == 0) {
      if (S_ISDIR(st.st_mode)) {
        PngFail(path, "is a directory");
      }
      if (S_ISREG(st.st_mode)) {
        const long at = std::ftell(s_->file);
        s_->size = static_cast<std::int64_t>(st.st_size) - (at > 0 ? at : 0);
      }
    }
    unsigned char signature[8];
    const std::size_t got = std::fread(signature, 1, sizeof signature, s_->file);
    if (got != sizeof signature && std::ferror(s_->file)) {
      PngFail(path, std::string("cannot read: ") + std::strerror(errno));
    }
    if (got != sizeof signature || png_sig_cmp(signature, 0, sizeof signature) != 0) {
      PngFail(path, "not a PNG file");
    }
    s_->consumed = 8;
    s_->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &s_->error, OnPngError, OnPngWarning);
    if (s_->png) {
      s_->info = png_create_info_struct(s_->png);
      s_->endInfo = png_create_info_struct(s_->png);
    }
    if (!s_->png || !s_->info || !s_->endInfo) {
      throw std::bad_alloc();
    }
  } catch (...) {
    FreeReadState(s_);
    throw;
  }
}

PngDecoder::~PngDecoder() {
  FreeReadState(s_);
}

namespace {

// Why a decode stopped: the file ended, reading it failed, or libpng found it malformed.
std::string DecodeFailure(const PngDecoder::State& s) {
  if (s.ended) {
    return "truncated PNG: the file ends before the image does";
  }
  if (s.readErrno) {
    return std::string("cannot read: ") + std::strerror(s.readErrno);
  }
  return std::string("corrupt PNG: ") + s.error.message;
}

}  // namespace

const PngInfo& PngDecoder::ReadInfo() {
  if (ReadInfoRegion(s_) != 0) {
    PngFail(path_, DecodeFailure(*s_));
  }
  png_uint_32 width = 0, height = 0;
  int depth = 0, colorType = 0, interlace = 0;
  png_get_IHDR(s_->png, s_->info, &width, &height, &depth, &colorType, &interlace, nullptr,
               nullptr);
  info_.width = width;
  info_.height = height;
  info_.bitDepth = depth;
  info_.colorType = colorType;
  info_.interlaced = interlace != PNG_INTERLACE_NONE;
  png_colorp palette = nullptr;
  int entries = 0;
  if (png_get_PLTE(s_->png, s_->info, &palette, &entries) & PNG_INFO_PLTE) {
    for (int i = 0; i < entries; ++i) {
      info_.palette.insert(info_.palette.end(),
                           {palette[i].red, palette[i].green, palette[i].blue});
    }
  }
  png_bytep alpha = nullptr;
  int alphaCount = 0;
  png_color_16p key = nullptr;
  if (png_get_tRNS(s_->png, s_->info, &alpha, &alphaCount, &key) & PNG_INFO_tRNS) {
    info_.hasTransparency = true;
    if (colorType == PNG_COLOR_TYPE_PALETTE) {
      info_.paletteAlpha.assign(alpha, alpha + alphaCount);
    } else if (key) {
      info_.keyGray = key->gray;
      info_.keyRed = key->red;
      info_.keyGreen = key->green;
      info_.keyBlue = key->blue;
    }
  }
  CollectChunks(s_->png, s_->info, info_.chunks);
  return info_;
}

std::int64_t PngDecoder::MaxDecodedBytes() const {
  if (s_->size < 0) {
    return -1;
  }
  const std::int64_t rest = s_->size > s_->consumed ? s_->size - s_->consumed : 0;
  return 1032 * (rest + 1);
}

void PngDecoder::ReadAll() {
  if (s_->size >= 0) {
    return;
  }
  std::vector<unsigned char> rest;
  unsigned char chunk[65536];
  std::size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, s_->file)) > 0) {
    rest.insert(rest.end(), chunk, chunk + got);
  }
  if (std::ferror(s_->file)) {
    PngFail(path_, std::string("cannot read: ") + std::strerror(errno));
  }
  s_->buffer = new unsigned char[rest.size() + 1];
  std::memcpy(s_->buffer, rest.data(), rest.size());
  s_->bufferSize = rest.size();
  s_->size = s_->consumed + static_cast<std::int64_t>(rest.size());
}

void PngDecoder::StartRows() {
  if (StartRowsRegion(s_) != 0) {
    PngFail(path_, DecodeFailure(*s_));
  }
  if (s_->rowBytes != static_cast<std::size_t>(info_.width) * info_.PixelBytes()) {
    PngFail(path_, "unsupported PNG sample layout");
  }
}

void PngDecoder::ReadRow(unsigned char* row) {
  if (ReadRowRegion(s_, row) != 0) {
    PngFail(path_, DecodeFailure(*s_));
  }
}

void PngDecoder::EndRows() {
  if (ReadEndRegion(s_) != 0) {
    PngFail(path_, DecodeFailure(*s_));
  }
  CollectChunks(s_->png, s_->endInfo, info_.chunks);
}

int PngDecoder::Passes() const {
  return s_->passes;
}

void PngDecoder::ReadRows(const std::function<unsigned char*(std::uint32_t)>& rowFor,
                          const std::function<void(double)>& progress) {
  StartRows();
  const std::uint32_t height = info_.height;
  std::vector<unsigned char*> rows;
  if (s_->passes > 1) {
    rows.resize(height);
    for (std::uint32_t y = 0; y < height; ++y) {
      rows[y] = rowFor(y);
      // Passes that skip a pixel leave it as it was: start from zeros, as libpng would.
      std::memset(rows[y], 0, s_->rowBytes);
    }
  }
  const double total = static_cast<double>(height) * s_->passes;
  for (int pass = 0; pass < s_->passes; ++pass) {
    for (std::uint32_t y = 0; y < height; ++y) {
      ReadRow(s_->passes > 1 ? rows[y] : rowFor(y));
      if (progress && (y & 63) == 63) {
        progress((static_cast<double>(pass) * height + y) / total);
      }
    }
  }
  EndRows();
  if (progress) {
    progress(1.0);
  }
}

// ---------------------------------------------------------------------------------------------
// What a PNG is

int PngInfo::Channels() const {
  switch (colorType) {
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      return 2;
    case PNG_COLOR_TYPE_RGB:
      return 3;
    case PNG_COLOR_TYPE_RGB_ALPHA:
      return 4;
    default:
      return 1;
  }
}

std::string PngInfo::Describe() const {
  static const char* const kNames[] = {"gray", "?", "RGB", "palette", "gray+alpha", "?", "RGBA"};
  std::string text = std::to_string(width) + "x" + std::to_string(height) + " " +
                     (colorType >= 0 && colorType <= 6 ? kNames[colorType] : "?") + " " +
                     std::to_string(bitDepth) + "-bit";
  if (hasTransparency) {
    text += colorType == PNG_COLOR_TYPE_PALETTE ? " with transparency" : " with a colour key";
  }
  if (interlaced) {
    text += ", interlaced";
  }
  return text;
}

PngInfo PngInfo::EightBit(int width, int height, int channels) {
  static const int kTypes[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                               PNG_COLOR_TYPE_RGB_ALPHA};
  PngInfo info;
  info.width = static_cast<std::uint32_t>(width);
  info.height = static_cast<std::uint32_t>(height);
  info.colorType = kTypes[channels - 1];
  info.bitDepth = 8;
  return info;
}

PixelBuffer ReadPng(const std::string& path, PngInfo* info) {
  PngDecoder reader(path);
  const PngInfo& header = reader.ReadInfo();
  if (header.width > 1u << 16 || header.height > 1u << 16) {
    PngFail(path, "too large for this helper");
  }
  PixelBuffer image(static_cast<int>(header.width), static_cast<int>(header.height),
                    header.PixelBytes());
  reader.ReadRows([&](std::uint32_t y) { return image.At(0, static_cast<int>(y)); }, nullptr);
  if (info) {
    *info = header;
  }
  return image;
}

// ---------------------------------------------------------------------------------------------
// The Reader

namespace {

// The zlib stream of an iCCP chunk, inflated; empty if it is broken.
std::vector<unsigned char> Inflate(const unsigned char* data, std::size_t size) {
  std::vector<unsigned char> out;
  z_stream z;
  std::memset(&z, 0, sizeof z);
  if (inflateInit(&z) != Z_OK) {
    return out;
  }
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(size);
  unsigned char buffer[16384];
  int status = Z_OK;
  while (status == Z_OK && out.size() < (std::size_t{64} << 20)) {
    z.next_out = buffer;
    z.avail_out = sizeof buffer;
    status = inflate(&z, Z_NO_FLUSH);
    out.insert(out.end(), buffer, buffer + (sizeof buffer - z.avail_out));
  }
  inflateEnd(&z);
  if (status != Z_STREAM_END) {
    out.clear();
  }
  return out;
}

// The common terms of a PNG's header and chunks.
RasterInfo FromPng(const PngInfo& p) {
  RasterInfo r;
  r.format = "PNG";
  r.width = p.width;
  r.height = p.height;
  r.channels = p.Channels();
  r.bitsPerSample = p.bitDepth;
  r.alpha = p.colorType == 4 || p.colorType == 6;
  r.colour = p.colorType == 3                       ? RasterInfo::kPalette
             : p.colorType == 2 || p.colorType == 6 ? RasterInfo::kRgb
                                                    : RasterInfo::kGray;
  for (unsigned char v : p.palette) {
    r.palette.push_back(static_cast<std::uint16_t>(v * 257));
  }
  for (const PngChunk& c : p.chunks) {
    const std::string name(c.name, 4);
    const std::vector<unsigned char>& d = c.data;
    if (name == "pHYs" && d.size() == 9) {
      r.resolutionUnit = d[8] == 1 ? 3 : 1;
      const double scale = d[8] == 1 ? 0.01 : 1;
      r.xResolution = Big32(d.data()) * scale;
      r.yResolution = Big32(d.data() + 4) * scale;
    } else if (name == "iCCP") {
      const auto end = std::find(d.begin(), d.end(), 0);
      if (end != d.end() && end + 2 <= d.end()) {
        const std::size_t at = static_cast<std::size_t>(end - d.begin()) + 2;
        r.icc = Inflate(d.data() + at, d.size() - at);
      }
    } else if (name == "tEXt") {
      const auto end = std::find(d.begin(), d.end(), 0);
      const std::string key(d.begin(), end);
      const std::string text(end == d.end() ? end : end + 1, d.end());
      if (key == "Description") {
        r.description = text;
      } else if (key == "Software") {
        r.software = text;
      }
    } else if (name == "eXIf") {
      r.exif = d;
    } else if (name == "iTXt" && r.xmp.empty()) {
      // Keyword, compression flag and method, language, translated keyword, then the text.
      const std::size_t key = std::strlen(kPngXmpKeyword) + 1;
      if (d.size() > key + 2 && std::memcmp(d.data(), kPngXmpKeyword, key) == 0) {
        auto field = std::find(d.begin() + static_cast<std::ptrdiff_t>(key) + 2, d.end(), 0);
        field = field == d.end() ? field : std::find(field + 1, d.end(), 0);
        if (field != d.end()) {
          const std::size_t at = static_cast<std::size_t>(field - d.begin()) + 1;
          if (d[key] == 0) {
            r.xmp.assign(d.begin() + static_cast<std::ptrdiff_t>(at), d.end());
          } else {
            r.xmp = Inflate(d.data() + at, d.size() - at);
          }
        }
      }
    }
  }
  r.png = std::make_shared<PngInfo>(p);
  return r;
}

class PngReader : public Reader {
 public:
  PngReader(const std::string& path, std::FILE* file)
      : path_(path), decoder_(path, file), header_(&decoder_.ReadInfo()) {
    info_ = FromPng(*header_);
  }
  const RasterInfo& info() const override { return info_; }

  void CheckClaims() override {
    const PngInfo& p = *info_.png;
    const std::int64_t sw = p.width, sh = p.height;
    // The bytes that the file's data must decode to, at the least: rows of packed samples after
    // a filter byte each, or with interlacing (rows of several passes) the samples alone.
    const int bitsPerPixel = p.Channels() * p.bitDepth;
    const std::int64_t packedBytes = p.interlaced
                                         ? SaturatingProduct(sw * bitsPerPixel, sh) / 8
                                         : SaturatingProduct(1 + (sw * bitsPerPixel + 7) / 8, sh);
    if (p.interlaced && decoder_.MaxDecodedBytes() < 0 && packedBytes > (std::int64_t{8} << 20)) {
      decoder_.ReadAll();  // a stream: its size must be known before every row is allocated
    }
    const std::int64_t canHold = decoder_.MaxDecodedBytes();
    if (canHold >= 0 && packedBytes > canHold) {
      throw std::runtime_error(Name() + ": truncated or corrupt PNG: the header claims " +
                               std::to_string(sw) + "x" + std::to_string(sh) + " pixels (" +
                               Bytes(packedBytes) +
                               " of image data), more than the rest of the file can hold (" +
                               Bytes(canHold) + " at the most)");
    }
  }

  std::int64_t HeldBytes(std::int64_t rows) const override {
    const std::int64_t rowBytes = SaturatingProduct(info_.width, info_.PixelBytes());
    // An interlaced file's last pass touches every row: all of them are held.
    return info_.png->interlaced ? SaturatingProduct(rowBytes, info_.height)
                                 : SaturatingProduct(rowBytes, rows + 2) + kSlabBytes * 2;
  }

  qzxf::Image Source(int blockWidth, int blockHeight) override {
    const std::size_t rowBytes = static_cast<std::size_t>(info_.width) * info_.PixelBytes();
    decoder_.StartRows();
    store_.reset(new RowStore(info_.height, rowBytes,
                              decoder_.Passes() > 1 ? rowBytes * info_.height : kSlabBytes,
                              info_.PixelBytes(), blockWidth, blockHeight));
    scratch_.resize(rowBytes);
    return store_->Describe(static_cast<int>(info_.width), info_.PixelBytes());
  }

  void Prepare(std::uint32_t, std::uint32_t end, std::uint32_t keep) override {
    if (decoder_.Passes() > 1) {
      if (decoded_ == 0) {
        // Passes that skip a pixel leave it as it was: start from zeros, as libpng would.
        for (std::uint32_t y = 0; y < info_.height; ++y) {
          std::memset(store_->Row(y), 0, scratch_.size());
        }
        for (int pass = 0; pass < decoder_.Passes(); ++pass) {
          for (std::uint32_t y = 0; y < info_.height; ++y) {
            decoder_.ReadRow(store_->Row(y));
          }
        }
        decoder_.EndRows();
        for (std::uint32_t y = 0; y < info_.height; ++y) {
          ToHostOrder(store_->Row(y));
        }
        decoded_ = info_.height;
        ended_ = true;
      }
      return;
    }
    store_->DropBefore(keep);
    for (; decoded_ < end; ++decoded_) {
      // Rows no band needs are decoded and forgotten.
      unsigned char* row = decoded_ < keep ? scratch_.data() : store_->Row(decoded_);
      decoder_.ReadRow(row);
      ToHostOrder(row);
    }
  }

  void Finish() override {
    if (!ended_) {
      for (; decoded_ < info_.height; ++decoded_) {
        decoder_.ReadRow(scratch_.data());
      }
      decoder_.EndRows();
      ended_ = true;
    }
    store_.reset();
    // Now with the chunks after the image data.
    *info_.png = *header_;
  }

 private:
  static constexpr std::size_t kSlabBytes = std::size_t{1} << 20;

  std::string Name() const { return path_ == "-" ? "standard input" : path_; }
  void ToHostOrder(unsigned char* row) const {
    if (info_.bitsPerSample == 16) {
      SwapBigEndian16(row, static_cast<std::size_t>(info_.width) * info_.channels);
    }
  }

  std::string path_;
  PngDecoder decoder_;
  const PngInfo* header_;
  RasterInfo info_;
  std::unique_ptr<RowStore> store_;
  std::vector<unsigned char> scratch_;
  std::uint32_t decoded_ = 0;
  bool ended_ = false;
};

}  // namespace

std::unique_ptr<Reader> OpenPngReader(const std::string& path, std::FILE* file) {
  return std::make_unique<PngReader>(path, file);
}

}  // namespace qzxf_cli
