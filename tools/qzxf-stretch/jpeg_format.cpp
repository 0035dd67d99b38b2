// tools/qzxf-stretch/jpeg_format.cpp
//
// JPEG through libjpeg-turbo: 8-bit gray, RGB (stored as YCbCr or RGB) and CMYK (stored as CMYK
// or YCCK). The ICC profile (APP2), EXIF (APP1), the comment (as the description) and the
// density are kept. An Adobe CMYK file stores its samples inverted: they are held the right way
// round and inverted again when written, as every Adobe reader expects.
//
// libjpeg reports errors by longjmp, like libpng: every call that can fail runs in a small
// function marked "longjmp region" that holds only trivially destructible locals. A warning
// (data that ends early, a corrupt segment) is an error here: a broken file is refused rather
// than stretched into gray.
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <stdexcept>

// jpeglib.h needs size_t and FILE first.
#include <jpeglib.h>
// After jpeglib.h: the message codes.
#include <jerror.h>

#include "arguments.h"
#include "raster.h"
#include "row_store.h"
#include "samples.h"

namespace qzxf_cli {
namespace {

// The error manager with the jump back and the message of the first failure.
struct JpegError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  int writeErrno;
};

extern "C" void OnJpegError(j_common_ptr cinfo) {
  JpegError* e = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, e->message);
  if (cinfo->err->msg_code == JERR_FILE_WRITE) {
    e->writeErrno = errno ? errno : EIO;
  }
  std::longjmp(e->jump, 1);
}

extern "C" void OnJpegMessage(j_common_ptr cinfo, int level) {
  if (level < 0) {  // a warning: the data is damaged
    OnJpegError(cinfo);
  }
}

void SetUpErrors(JpegError& e) {
  jpeg_std_error(&e.manager);
  e.manager.error_exit = OnJpegError;
  e.manager.emit_message = OnJpegMessage;
  e.message[0] = 0;
  e.writeErrno = 0;
}

constexpr int kIccMarker = JPEG_APP0 + 2;
constexpr int kExifMarker = JPEG_APP0 + 1;

// The plain state the regions work on.
struct JpegRead {
  jpeg_decompress_struct cinfo;
  JpegError error;
  std::FILE* file;
  bool created;
};

// longjmp region: the header and the markers before the image.
int ReadHeaderRegion(JpegRead* s) {
  if (setjmp(s->error.jump)) {
    return 1;
  }
  jpeg_create_decompress(&s->cinfo);
  s->created = true;
  jpeg_stdio_src(&s->cinfo, s->file);
  jpeg_save_markers(&s->cinfo, kIccMarker, 0xffff);
  jpeg_save_markers(&s->cinfo, kExifMarker, 0xffff);
  jpeg_save_markers(&s->cinfo, JPEG_COM, 0xffff);
  jpeg_read_header(&s->cinfo, TRUE);
  return 0;
}

// longjmp region: the decoder set up for rows in the colour space chosen.
int StartRegion(JpegRead* s) {
  if (setjmp(s->error.jump)) {
    return 1;
  }
  jpeg_start_decompress(&s->cinfo);
  return 0;
}

int ReadRowRegion(JpegRead* s, unsigned char* row) {
  if (setjmp(s->error.jump)) {
    return 1;
  }
  JSAMPROW rows[1] = {row};
  jpeg_read_scanlines(&s->cinfo, rows, 1);
  return 0;
}

int FinishReadRegion(JpegRead* s) {
  if (setjmp(s->error.jump)) {
    return 1;
  }
  jpeg_finish_decompress(&s->cinfo);
  return 0;
}

class JpegReader : public Reader {
 public:
  JpegReader(const std::string& path, std::FILE* file)
      : name_(path == "-" ? "standard input" : path), s_(new JpegRead()) {
    std::memset(s_.get(), 0, sizeof *s_);
    SetUpErrors(s_->error);
    s_->cinfo.err = &s_->error.manager;
    s_->file = file ? file : path == "-" ? stdin : std::fopen(path.c_str(), "rb");
    if (!s_->file) {
      throw std::runtime_error(name_ + ": cannot open: " + std::strerror(errno));
    }
    owns_ = !file && path != "-";
    // A constructor that throws runs no destructor: what is open is closed here.
    try {
      if (ReadHeaderRegion(s_.get()) != 0) {
        Failed();
      }
      jpeg_decompress_struct& c = s_->cinfo;
      info_.format = "JPEG";
      info_.width = c.image_width;
      info_.height = c.image_height;
      info_.bitsPerSample = 8;
      switch (c.jpeg_color_space) {
        case JCS_GRAYSCALE:
          info_.colour = RasterInfo::kGray;
          info_.channels = 1;
          break;
        case JCS_CMYK:
        case JCS_YCCK:
          c.out_color_space = JCS_CMYK;
          info_.colour = RasterInfo::kCmyk;
          info_.channels = 4;
          invert_ = c.saw_Adobe_marker;
          break;
        default:
          c.out_color_space = JCS_RGB;
          info_.colour = RasterInfo::kRgb;
          info_.channels = 3;
          break;
      }
      if (c.saw_JFIF_marker && (c.density_unit != 0 || c.X_density != c.Y_density)) {
        info_.resolutionUnit = c.density_unit == 1 ? 2 : c.density_unit == 2 ? 3 : 1;
        info_.xResolution = c.X_density;
        info_.yResolution = c.Y_density;
      }
      for (jpeg_saved_marker_ptr m = c.marker_list; m; m = m->next) {
        if (m->marker == kExifMarker && m->data_length > 6 &&
            std::memcmp(m->data, "Exif\0\0", 6) == 0) {
          info_.exif.assign(m->data + 6, m->data + m->data_length);
        } else if (m->marker == JPEG_COM && info_.description.empty()) {
          info_.description.assign(m->data, m->data + m->data_length);
        }
      }
      JOCTET* icc = nullptr;
      unsigned int iccLength = 0;
      if (jpeg_read_icc_profile(&c, &icc, &iccLength) && icc) {
        info_.icc.assign(icc, icc + iccLength);
        std::free(icc);
      }
    } catch (...) {
      Close();
      throw;
    }
  }
  ~JpegReader() override { Close(); }

  const RasterInfo& info() const override { return info_; }

  std::int64_t HeldBytes(std::int64_t rows) const override {
    // libjpeg's own buffers: a progressive file keeps every coefficient (two bytes a sample).
    const std::int64_t samples = SaturatingProduct(info_.width, info_.channels);
    const std::int64_t own = s_->cinfo.progressive_mode
                                 ? SaturatingProduct(2 * samples, info_.height)
                                 : SaturatingProduct(samples, 32);
    return SaturatingProduct(samples, rows + 2) + 2 * kSlabBytes + own;
  }

  qzxf::Image Source(int blockWidth, int blockHeight) override {
    if (StartRegion(s_.get()) != 0) {
      Failed();
    }
    const std::size_t rowBytes = static_cast<std::size_t>(info_.width) * info_.channels;
    store_.reset(
        new RowStore(info_.height, rowBytes, kSlabBytes, info_.channels, blockWidth, blockHeight));
    scratch_.resize(rowBytes);
    return store_->Describe(static_cast<int>(info_.width), info_.channels);
  }

  void Prepare(std::uint32_t, std::uint32_t end, std::uint32_t keep) override {
    store_->DropBefore(keep);
    for (; decoded_ < end; ++decoded_) {
      unsigned char* row = decoded_ < keep ? scratch_.data() : store_->Row(decoded_);
      if (ReadRowRegion(s_.get(), row) != 0) {
        Failed();
      }
      if (invert_) {
        InvertSamples(row, scratch_.size(), 8, 1);
      }
    }
  }

  void Finish() override {
    for (; decoded_ < info_.height; ++decoded_) {
      if (ReadRowRegion(s_.get(), scratch_.data()) != 0) {
        Failed();
      }
    }
    if (FinishReadRegion(s_.get()) != 0) {
      Failed();
    }
    store_.reset();
  }

 private:
  static constexpr std::size_t kSlabBytes = std::size_t{1} << 20;

  void Close() {
    if (s_->created) {
      jpeg_destroy_decompress(&s_->cinfo);
      s_->created = false;
    }
    if (owns_) {
      std::fclose(s_->file);
      owns_ = false;
    }
  }

  [[noreturn]] void Failed() {
    if (std::ferror(s_->file)) {
      throw std::runtime_error(name_ + ": cannot read: " + std::strerror(errno));
    }
    throw std::runtime_error(name_ + ": corrupt JPEG: " + s_->error.message);
  }

  std::string name_;
  std::unique_ptr<JpegRead> s_;
  bool owns_ = false;
  bool invert_ = false;
  RasterInfo info_;
  std::unique_ptr<RowStore> store_;
  std::vector<unsigned char> scratch_;
  std::uint32_t decoded_ = 0;
};

struct JpegWrite {
  jpeg_compress_struct cinfo;
  JpegError error;
  bool created;
};

// longjmp region: the parameters, the header and the markers.
int StartWriteRegion(JpegWrite* s, std::FILE* file, const RasterInfo* r, std::uint32_t width,
                     std::uint32_t height, int quality) {
  if (setjmp(s->error.jump)) {
    return 1;
  }
  jpeg_create_compress(&s->cinfo);
  s->created = true;
  jpeg_compress_struct& c = s->cinfo;
  jpeg_stdio_dest(&c, file);
  c.image_width = width;
  c.image_height = height;
  const bool cmyk = r->colour == RasterInfo::kCmyk;
  const bool gray = r->colour == RasterInfo::kGray || r->colour == RasterInfo::kGrayMinIsWhite;
  c.input_components = cmyk ? 4 : gray ? 1 : 3;
  c.in_color_space = cmyk ? JCS_CMYK : gray ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  if (r->resolutionUnit != 0 && r->xResolution > 0 && r->yResolution > 0 && !cmyk) {
    c.density_unit = static_cast<UINT8>(r->resolutionUnit == 2   ? 1
                                        : r->resolutionUnit == 3 ? 2
                                                                 : 0);
    c.X_density = static_cast<UINT16>(r->xResolution < 65535 ? r->xResolution + 0.5 : 65535);
    c.Y_density = static_cast<UINT16>(r->yResolution < 65535 ? r->yResolution + 0.5 : 65535);
  }
  jpeg_start_compress(&c, TRUE);
  if (!r->exif.empty() && r->exif.size() + 6 <= 65533) {
    jpeg_write_m_header(&c, kExifMarker, static_cast<unsigned>(r->exif.size() + 6));
    for (int i = 0; i < 6; ++i) {
      jpeg_write_m_byte(&c, "Exif\0\0"[i]);
    }
    for (unsigned char b : r->exif) {
      jpeg_write_m_byte(&c, b);
    }
  }
  if (!r->icc.empty()) {
    jpeg_write_icc_profile(&c, r->icc.data(), static_cast<unsigned>(r->icc.size()));
  }
  if (!r->description.empty() && r->description.size() <= 65533) {
    jpeg_write_marker(&c, JPEG_COM, reinterpret_cast<const JOCTET*>(r->description.data()),
                      static_cast<unsigned>(r->description.size()));
  }
  return 0;
}

int WriteRowRegion(JpegWrite* s, unsigned char* row) {
  if (setjmp(s->error.jump)) {
    return 1;
  }
  JSAMPROW rows[1] = {row};
  jpeg_write_scanlines(&s->cinfo, rows, 1);
  return 0;
}

int FinishWriteRegion(JpegWrite* s) {
  if (setjmp(s->error.jump)) {
    return 1;
  }
  jpeg_finish_compress(&s->cinfo);
  return 0;
}

class JpegWriter : public Writer {
 public:
  JpegWriter(std::FILE* file, const std::string& name, const RasterInfo& source,
             std::uint32_t width, std::uint32_t height, const WriteOptions& options)
      : file_(file), name_(name), source_(source), s_(new JpegWrite()) {
    std::memset(s_.get(), 0, sizeof *s_);
    SetUpErrors(s_->error);
    s_->cinfo.err = &s_->error.manager;
    if (StartWriteRegion(s_.get(), file, &source_, width, height, options.quality) != 0) {
      // No destructor runs for a constructor that throws.
      if (s_->created) {
        jpeg_destroy_compress(&s_->cinfo);
        s_->created = false;
      }
      Failed();
    }
    width_ = width;
    row_.resize(static_cast<std::size_t>(width) * source.channels);
  }
  ~JpegWriter() override {
    if (s_->created) {
      jpeg_destroy_compress(&s_->cinfo);
    }
  }

  void WriteRows(const std::vector<const unsigned char*>& planes, std::uint32_t rows) override {
    for (std::uint32_t y = 0; y < rows; ++y) {
      InterleaveRow(source_, planes, y, width_, row_.data());
      // Gray white-is-zero turned the JPEG way; CMYK stored inverted, the Adobe way.
      if (source_.colour == RasterInfo::kGrayMinIsWhite || source_.colour == RasterInfo::kCmyk) {
        InvertSamples(row_.data(), row_.size(), 8, 1);
      }
      if (WriteRowRegion(s_.get(), row_.data()) != 0) {
        Failed();
      }
    }
  }

  void Finish(const RasterInfo&) override {
    if (FinishWriteRegion(s_.get()) != 0) {
      Failed();
    }
    errno = 0;
    if (std::fflush(file_) != 0) {
      throw std::runtime_error(name_ + ": cannot write: " + std::strerror(errno ? errno : EIO));
    }
  }

 private:
  [[noreturn]] void Failed() {
    throw std::runtime_error(
        name_ + ": cannot write: " +
        (s_->error.writeErrno ? std::strerror(s_->error.writeErrno) : s_->error.message));
  }

  std::FILE* file_;
  std::string name_;
  RasterInfo source_;
  std::unique_ptr<JpegWrite> s_;
  std::uint32_t width_ = 0;
  std::vector<unsigned char> row_;
};

}  // namespace

std::unique_ptr<Reader> OpenJpegReader(const std::string& path, std::FILE* file) {
  return std::make_unique<JpegReader>(path, file);
}

std::unique_ptr<Writer> OpenJpegWriter(std::FILE* file, const std::string& name,
                                       const RasterInfo& source, std::uint32_t width,
                                       std::uint32_t height, const WriteOptions& options) {
  return std::make_unique<JpegWriter>(file, name, source, width, height, options);
}

}  // namespace qzxf_cli
