// tools/qzxf-stretch/jpeg_writer.cpp
//
// The JPEG writer (libjpeg-turbo): 8-bit gray, RGB (stored as YCbCr) and CMYK (stored inverted,
// the Adobe way, as every Adobe reader expects), with --quality, the chroma subsampling of a JPEG
// source or of --subsampling (else 4:2:0), the density, EXIF and XMP (APP1), the ICC profile
// (APP2), the description as a comment, and a JPEG source's other markers as stored, its Adobe
// marker telling the transform of what is written.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "exif.h"
#include "jpeg_codec.h"
#include "raster.h"
#include "samples.h"

namespace qzxf_cli {
namespace {

struct JpegWrite {
  jpeg_compress_struct cinfo;
  JpegError error;
  bool created;
};

// The sampling factors of the components written: --subsampling, else a JPEG source's own where
// it stored the same colour space, else libjpeg's defaults (4:2:0).
void SetSampling(jpeg_compress_struct& c, const RasterInfo& r, int subsampling) {
  if (c.jpeg_color_space != JCS_YCbCr) {
    return;
  }
  if (subsampling != 0) {
    c.comp_info[0].h_samp_factor = subsampling == 444 ? 1 : 2;
    c.comp_info[0].v_samp_factor = subsampling == 420 ? 2 : 1;
    for (int i = 1; i < c.num_components; ++i) {
      c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
    }
  } else if (r.jpeg && r.jpeg->colorSpace == JCS_YCbCr && r.jpeg->components == c.num_components) {
    for (int i = 0; i < c.num_components; ++i) {
      c.comp_info[i].h_samp_factor = r.jpeg->hSampling[i];
      c.comp_info[i].v_samp_factor = r.jpeg->vSampling[i];
    }
  }
}

// Writes an APP1 marker of `id` (with its terminating zero) and `data`, if it fits.
void WriteIdMarker(jpeg_compress_struct& c, const char* id, std::size_t idBytes,
                   const std::vector<unsigned char>& data) {
  if (data.empty() || data.size() + idBytes > 65533) {
    return;
  }
  jpeg_write_m_header(&c, kJpegExifMarker, static_cast<unsigned>(data.size() + idBytes));
  for (std::size_t i = 0; i < idBytes; ++i) {
    jpeg_write_m_byte(&c, i < std::strlen(id) ? id[i] : 0);
  }
  for (unsigned char b : data) {
    jpeg_write_m_byte(&c, b);
  }
}

// longjmp region: the parameters, the header and the markers.
int StartWriteRegion(JpegWrite* s, std::FILE* file, const RasterInfo* r, std::uint32_t width,
                     std::uint32_t height, const WriteOptions* options) {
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
  jpeg_set_quality(&c, options->quality, TRUE);
  SetSampling(c, *r, options->subsampling);
  if (r->resolutionUnit != 0 && r->xResolution > 0 && r->yResolution > 0 && !cmyk) {
    c.density_unit = static_cast<UINT8>(r->resolutionUnit == 2   ? 1
                                        : r->resolutionUnit == 3 ? 2
                                                                 : 0);
    c.X_density = static_cast<UINT16>(r->xResolution < 65535 ? r->xResolution + 0.5 : 65535);
    c.Y_density = static_cast<UINT16>(r->yResolution < 65535 ? r->yResolution + 0.5 : 65535);
  }
  // A source's Adobe marker is written in libjpeg's place, telling what is written now.
  const RasterInfo::Jpeg::Marker* adobe = nullptr;
  if (r->jpeg) {
    for (const RasterInfo::Jpeg::Marker& m : r->jpeg->markers) {
      if (m.code == kJpegAdobeMarker && m.data.size() >= 12 &&
          std::memcmp(m.data.data(), "Adobe", 5) == 0) {
        adobe = &m;
        c.write_Adobe_marker = FALSE;
        break;
      }
    }
  }
  jpeg_start_compress(&c, TRUE);
  WriteIdMarker(c, kJpegExifId, kJpegExifIdBytes, r->exif);
  WriteIdMarker(c, kJpegXmpId, kJpegXmpIdBytes, r->xmp);
  if (!r->icc.empty()) {
    jpeg_write_icc_profile(&c, r->icc.data(), static_cast<unsigned>(r->icc.size()));
  }
  if (adobe) {
    jpeg_write_m_header(&c, kJpegAdobeMarker, static_cast<unsigned>(adobe->data.size()));
    for (std::size_t i = 0; i < adobe->data.size(); ++i) {
      const int transform = c.jpeg_color_space == JCS_YCbCr  ? 1
                            : c.jpeg_color_space == JCS_YCCK ? 2
                                                             : 0;
      jpeg_write_m_byte(&c, i == 11 ? transform : adobe->data[i]);
    }
  }
  if (!r->description.empty() && r->description.size() <= 65533) {
    jpeg_write_marker(&c, JPEG_COM, reinterpret_cast<const JOCTET*>(r->description.data()),
                      static_cast<unsigned>(r->description.size()));
  }
  if (r->jpeg) {
    for (const RasterInfo::Jpeg::Marker& m : r->jpeg->markers) {
      if (&m != adobe && m.data.size() <= 65533) {
        jpeg_write_marker(&c, m.code, m.data.data(), static_cast<unsigned>(m.data.size()));
      }
    }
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

int DestroyWriteRegion(JpegWrite* s) {
  if (setjmp(s->error.jump)) {
    return 1;
  }
  jpeg_destroy_compress(&s->cinfo);
  return 0;
}

class JpegWriter : public Writer {
 public:
  JpegWriter(std::FILE* file, const std::string& name, const RasterInfo& source,
             std::uint32_t width, std::uint32_t height, const WriteOptions& options)
      : file_(file), name_(name), source_(source), s_(new JpegWrite()) {
    std::memset(s_.get(), 0, sizeof *s_);
    SetUpErrors(s_->error, s_->cinfo.err);
    // Made here: nothing with a destructor may live in the longjmp region.
    source_.exif = ExifForSize(std::move(source_.exif), width, height);
    if (StartWriteRegion(s_.get(), file, &source_, width, height, &options) != 0) {
      // No destructor runs for a constructor that throws.
      Destroy();
      Failed();
    }
    width_ = width;
    row_.resize(static_cast<std::size_t>(width) * source.channels);
  }
  ~JpegWriter() override { Destroy(); }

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
  void Destroy() {
    if (s_->created) {
      DestroyWriteRegion(s_.get());
      s_->created = false;
    }
  }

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

std::unique_ptr<Writer> OpenJpegWriter(std::FILE* file, const std::string& name,
                                       const RasterInfo& source, std::uint32_t width,
                                       std::uint32_t height, const WriteOptions& options) {
  return std::make_unique<JpegWriter>(file, name, source, width, height, options);
}

}  // namespace qzxf_cli
