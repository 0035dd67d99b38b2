// tools/qzxf-stretch/png_io.cpp
//
// libpng reports errors by longjmp. A longjmp may skip only frames that hold no object with a
// destructor, so every libpng call that can fail runs inside one of the small functions marked
// "longjmp region" below: they take a plain state record, hold only trivially destructible
// locals, and turn the jump into a return code. The C++ code around them owns the buffers and
// the cleanup. Reading and writing go through our own callbacks, which count the bytes and can
// serve a stream from memory.
#include "png_io.h"

#include <png.h>
#include <sys/stat.h>

#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <new>
#include <stdexcept>

#include "output_file.h"

namespace qzxf_cli {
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

// Chunks that libpng knows but that we copy as stored: they stay true of a resampled image, and
// copying the bytes keeps compressed text and profiles exactly as they were.
const char kCopiedChunks[] =
    "gAMA\0cHRM\0sRGB\0iCCP\0sBIT\0bKGD\0pHYs\0tEXt\0zTXt\0iTXt\0"
    "eXIf\0sPLT\0oFFs\0pCAL";
constexpr int kCopiedChunkCount = 14;

[[noreturn]] void Fail(const std::string& path, const std::string& what) {
  throw std::runtime_error(path + ": " + what);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Reading

struct PngReader::State {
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
  PngReader::State* s = static_cast<PngReader::State*>(png_get_io_ptr(png));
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
int ReadInfoRegion(PngReader::State* s) {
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
int StartRowsRegion(PngReader::State* s) {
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
int ReadRowRegion(PngReader::State* s, png_bytep row) {
  if (setjmp(png_jmpbuf(s->png))) {
    return 1;
  }
  png_read_row(s->png, row, nullptr);
  return 0;
}

// longjmp region: the chunks after the image data, up to IEND.
int ReadEndRegion(PngReader::State* s) {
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

void FreeReadState(PngReader::State* s) {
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

PngReader::PngReader(const std::string& path, std::FILE* file) : path_(path), s_(new State()) {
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
      Fail(path, "cannot open: " + why);
    }
    s_->ownsFile = true;
  }
  try {
    struct stat st;
    if (fileno(s_->file) >= 0 && fstat(fileno(s_->file), &st) == 0) {
      if (S_ISDIR(st.st_mode)) {
        Fail(path, "is a directory");
      }
      if (S_ISREG(st.st_mode)) {
        const long at = std::ftell(s_->file);
        s_->size = static_cast<std::int64_t>(st.st_size) - (at > 0 ? at : 0);
      }
    }
    unsigned char signature[8];
    const std::size_t got = std::fread(signature, 1, sizeof signature, s_->file);
    if (got != sizeof signature && std::ferror(s_->file)) {
      Fail(path, std::string("cannot read: ") + std::strerror(errno));
    }
    if (got != sizeof signature || png_sig_cmp(signature, 0, sizeof signature) != 0) {
      Fail(path, "not a PNG file");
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

PngReader::~PngReader() {
  FreeReadState(s_);
}

namespace {

// Why a decode stopped: the file ended, reading it failed, or libpng found it malformed.
std::string DecodeFailure(const PngReader::State& s) {
  if (s.ended) {
    return "truncated PNG: the file ends before the image does";
  }
  if (s.readErrno) {
    return std::string("cannot read: ") + std::strerror(s.readErrno);
  }
  return std::string("corrupt PNG: ") + s.error.message;
}

}  // namespace

const PngInfo& PngReader::ReadInfo() {
  if (ReadInfoRegion(s_) != 0) {
    Fail(path_, DecodeFailure(*s_));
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

std::int64_t PngReader::MaxDecodedBytes() const {
  if (s_->size < 0) {
    return -1;
  }
  const std::int64_t rest = s_->size > s_->consumed ? s_->size - s_->consumed : 0;
  return 1032 * (rest + 1);
}

void PngReader::ReadAll() {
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
    Fail(path_, std::string("cannot read: ") + std::strerror(errno));
  }
  s_->buffer = new unsigned char[rest.size() + 1];
  std::memcpy(s_->buffer, rest.data(), rest.size());
  s_->bufferSize = rest.size();
  s_->size = s_->consumed + static_cast<std::int64_t>(rest.size());
}

void PngReader::StartRows() {
  if (StartRowsRegion(s_) != 0) {
    Fail(path_, DecodeFailure(*s_));
  }
  if (s_->rowBytes != static_cast<std::size_t>(info_.width) * info_.PixelBytes()) {
    Fail(path_, "unsupported PNG sample layout");
  }
}

void PngReader::ReadRow(unsigned char* row) {
  if (ReadRowRegion(s_, row) != 0) {
    Fail(path_, DecodeFailure(*s_));
  }
}

void PngReader::EndRows() {
  if (ReadEndRegion(s_) != 0) {
    Fail(path_, DecodeFailure(*s_));
  }
  CollectChunks(s_->png, s_->endInfo, info_.chunks);
}

int PngReader::Passes() const {
  return s_->passes;
}

void PngReader::ReadRows(const std::function<unsigned char*(std::uint32_t)>& rowFor,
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
// Writing

struct PngWriter::State {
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
  PngWriter::State* s = static_cast<PngWriter::State*>(png_get_io_ptr(png));
  if (std::fwrite(data, 1, n, s->file) != n) {
    s->writeErrno = errno ? errno : EIO;
    png_error(png, "write failed");
  }
}

extern "C" void OnPngFlush(png_structp png) {
  PngWriter::State* s = static_cast<PngWriter::State*>(png_get_io_ptr(png));
  if (std::fflush(s->file) != 0) {
    s->writeErrno = errno ? errno : EIO;
    png_error(png, "write failed");
  }
}

// longjmp region: the header and every chunk before the image data.
int WriteInfoRegion(PngWriter::State* s) {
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
  png_write_info(s->png, s->info);
  if (r.bitDepth < 8) {
    png_set_packing(s->png);
  }
  return 0;
}

// longjmp region: one row.
int WriteRowRegion(PngWriter::State* s, png_bytep row) {
  if (setjmp(png_jmpbuf(s->png))) {
    return 1;
  }
  png_write_row(s->png, row);
  return 0;
}

// longjmp region: the chunks after the image data and IEND.
int WriteEndRegion(PngWriter::State* s) {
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

void FreeWriteState(PngWriter::State* s) {
  if (s->png) {
    png_destroy_write_struct(&s->png, s->info ? &s->info : nullptr);
  }
  delete s;
}

}  // namespace

PngWriter::PngWriter(std::FILE* file, const std::string& name, const PngInfo& info)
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
    Fail(name, "cannot write: " + what);
  }
  s_->chunks = nullptr;
}

PngWriter::~PngWriter() {
  FreeWriteState(s_);
}

void PngWriter::WriteRow(const unsigned char* row) {
  // libpng's row type is not const, but writing only reads the row.
  if (WriteRowRegion(s_, const_cast<png_bytep>(row)) != 0) {
    Fail(name_, std::string("cannot write: ") +
                    (s_->writeErrno ? std::strerror(s_->writeErrno) : s_->error.message));
  }
}

void PngWriter::Finish(const std::vector<PngChunk>& later) {
  std::vector<png_unknown_chunk> chunks = UnknownChunks(later, PNG_AFTER_IDAT);
  s_->chunks = chunks.data();
  s_->chunkCount = static_cast<int>(chunks.size());
  const bool failed = WriteEndRegion(s_) != 0;
  s_->chunks = nullptr;
  s_->chunkCount = 0;
  // errno speaks only for a failed write or flush: a refusal of libpng's has its own message.
  if (failed) {
    Fail(name_, std::string("cannot write: ") +
                    (s_->writeErrno ? std::strerror(s_->writeErrno) : s_->error.message));
  }
  errno = 0;
  if (std::fflush(s_->file) != 0) {
    Fail(name_, std::string("cannot write: ") + std::strerror(errno ? errno : EIO));
  }
}

// ---------------------------------------------------------------------------------------------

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

Image ReadPng(const std::string& path, PngInfo* info) {
  PngReader reader(path);
  const PngInfo& header = reader.ReadInfo();
  if (header.width > 1u << 16 || header.height > 1u << 16) {
    Fail(path, "too large for this helper");
  }
  Image image(static_cast<int>(header.width), static_cast<int>(header.height), header.PixelBytes());
  reader.ReadRows([&](std::uint32_t y) { return image.At(0, static_cast<int>(y)); }, nullptr);
  if (info) {
    *info = header;
  }
  return image;
}

void WritePng(const std::string& path, const PngInfo& info, const Image& image) {
  OutputFile out(path);
  PngWriter writer(out.Open(), path, info);
  for (int y = 0; y < image.height; ++y) {
    writer.WriteRow(image.At(0, y));
  }
  writer.Finish(info.chunks);
  out.Commit();
}

}  // namespace qzxf_cli
