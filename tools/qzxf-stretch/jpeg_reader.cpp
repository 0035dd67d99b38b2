// tools/qzxf-stretch/jpeg_reader.cpp
//
// The JPEG reader (libjpeg-turbo): 8-bit gray, RGB (stored as YCbCr or RGB) and CMYK (stored as
// CMYK or YCCK), decoded row by row into a RowStore as the bands need them. It keeps the ICC
// profile (APP2), EXIF and XMP (APP1), the first comment (as the description), the density, the
// sampling factors and every other APPn marker and comment as stored. An Adobe CMYK file stores
// its samples inverted: they are held the right way round. libjpeg's warnings that lose no
// pixels are kept for stderr (jpeg_codec.h).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "arguments.h"
#include "jpeg_codec.h"
#include "raster.h"
#include "row_store.h"
#include "samples.h"

namespace qzxf_cli {
namespace {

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
  for (int m = JPEG_APP0; m <= JPEG_APP0 + 15; ++m) {
    jpeg_save_markers(&s->cinfo, m, 0xffff);
  }
  jpeg_save_markers(&s->cinfo, JPEG_COM, 0xffff);
  jpeg_read_header(&s->cinfo, TRUE);
  return 0;
}

// longjmp region: the ICC profile of the APP2 markers saved with the header (a broken chain of
// them is a warning, and no profile).
int ReadIccRegion(JpegRead* s, JOCTET** icc, unsigned int* length) {
  if (setjmp(s->error.jump)) {
    return 1;
  }
  jpeg_read_icc_profile(&s->cinfo, icc, length);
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

int DestroyReadRegion(JpegRead* s) {
  if (setjmp(s->error.jump)) {
    return 1;
  }
  jpeg_destroy_decompress(&s->cinfo);
  return 0;
}

bool StartsWith(const jpeg_saved_marker_ptr m, const char* id, std::size_t bytes) {
  return m->data_length >= bytes && std::memcmp(m->data, id, bytes) == 0;
}

class JpegReader : public Reader {
 public:
  JpegReader(const std::string& path, std::FILE* file)
      : name_(path == "-" ? "standard input" : path), s_(new JpegRead()) {
    std::memset(s_.get(), 0, sizeof *s_);
    SetUpErrors(s_->error, s_->cinfo.err);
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
      Describe();
      JOCTET* icc = nullptr;
      unsigned int iccLength = 0;
      const int failed = ReadIccRegion(s_.get(), &icc, &iccLength);
      if (icc) {
        info_.icc.assign(icc, icc + iccLength);
        std::free(icc);
      }
      if (failed) {
        Failed();
      }
    } catch (...) {
      Close();
      throw;
    }
  }
  ~JpegReader() override { Close(); }

  const RasterInfo& info() const override { return info_; }
  std::vector<std::string> Warnings() const override { return JpegWarnings(s_->error); }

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

  // The header and the markers in common terms, and the output colour space chosen.
  void Describe() {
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
    auto jpeg = std::make_shared<RasterInfo::Jpeg>();
    jpeg->colorSpace = c.jpeg_color_space;
    jpeg->components = c.num_components < 4 ? c.num_components : 4;
    for (int i = 0; i < jpeg->components; ++i) {
      jpeg->hSampling[i] = c.comp_info[i].h_samp_factor;
      jpeg->vSampling[i] = c.comp_info[i].v_samp_factor;
    }
    std::size_t adobe = 0;  // 1 + the index of the Adobe marker kept
    for (jpeg_saved_marker_ptr m = c.marker_list; m; m = m->next) {
      const unsigned char* data = m->data;
      if (m->marker == kJpegExifMarker && StartsWith(m, kJpegExifId, kJpegExifIdBytes)) {
        if (info_.exif.empty()) {
          info_.exif.assign(data + kJpegExifIdBytes, data + m->data_length);
        }
      } else if (m->marker == kJpegExifMarker && StartsWith(m, kJpegXmpId, kJpegXmpIdBytes)) {
        if (info_.xmp.empty()) {
          info_.xmp.assign(data + kJpegXmpIdBytes, data + m->data_length);
        }
      } else if (m->marker == JPEG_COM && info_.description.empty()) {
        info_.description.assign(data, data + m->data_length);
      } else if ((m->marker == JPEG_APP0 &&
                  (StartsWith(m, "JFIF", 5) || StartsWith(m, "JFXX", 5))) ||
                 (m->marker == kJpegIccMarker &&
                  (StartsWith(m, "ICC_PROFILE", 12) || StartsWith(m, "MPF", 4)))) {
        // Written anew (JFIF, ICC), or of the old file: a JFIF thumbnail, the offsets of
        // further images that are not written.
      } else if (m->marker == kJpegAdobeMarker && adobe) {
        // One is written; libjpeg heeds the last.
        jpeg->markers[adobe - 1].data.assign(data, data + m->data_length);
      } else {
        if (m->marker == kJpegAdobeMarker) {
          adobe = jpeg->markers.size() + 1;
        }
        RasterInfo::Jpeg::Marker kept;
        kept.code = m->marker;
        kept.data.assign(data, data + m->data_length);
        jpeg->markers.push_back(std::move(kept));
      }
    }
    info_.jpeg = std::move(jpeg);
  }

  void Close() {
    if (s_->created) {
      DestroyReadRegion(s_.get());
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

}  // namespace

std::unique_ptr<Reader> OpenJpegReader(const std::string& path, std::FILE* file) {
  return std::make_unique<JpegReader>(path, file);
}

}  // namespace qzxf_cli
