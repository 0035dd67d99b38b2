// tools/qzxf-stretch/webp_writer.cpp
//
// The WebP writer (libwebp): 8-bit gray (written as RGB), RGB and RGBA, gathered whole (libwebp
// encodes a frame at once) and encoded lossless when the source is stored without loss (a
// lossless WebP, a PNG, a TIFF not JPEG-compressed) or --lossless asks, with --quality
// otherwise; the ICC profile, EXIF and XMP go in their chunks (libwebpmux). Lossless keeps the
// colour under transparent pixels exactly.
#include <webp/encode.h>
#include <webp/mux.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "exif.h"
#include "raster.h"
#include "samples.h"

namespace qzxf_cli {
namespace {

// WebP has to be tested first: its format is not "JPEG", so a lossy WebP would otherwise pass the
// second test as lossless. TIFF compression 7 is JPEG.
bool StoredWithoutLoss(const RasterInfo& r) {
  if (r.webp) {
    return r.webp->lossless;
  }
  return r.format != "JPEG" && !(r.tiff && r.tiff->compression == 7);
}

// The constructor allocates the whole output image, WriteRows fills it from the top, band by band,
// and Finish encodes it, adds the metadata and writes the file. The output has 3 or 4 channels
// whatever the source has, so gray is widened on the way in.
class WebpWriter : public Writer {
 public:
  WebpWriter(std::FILE* file, const std::string& name, const RasterInfo& source,
             std::uint32_t width, std::uint32_t height, const WriteOptions& options)
      : file_(file),
        name_(name),
        source_(source),
        width_(width),
        height_(height),
        channels_(source.alpha ? 4 : 3),
        lossless_(options.lossless || StoredWithoutLoss(source)),
        quality_(options.quality) {
    // row_ has the source's channels and pixels_ the output's: for gray with alpha at width 100, a
    // row is 200 bytes here and 400 there.
    row_.resize(static_cast<std::size_t>(width) * source.channels);
    pixels_.reset(new unsigned char[static_cast<std::size_t>(width) * height * channels_]);
  }

  // y restarts at 0 with each call while written_ carries on: after a first band of 64 rows, the
  // next call's row 0 lands in output row 64. The rows of all calls together must not exceed
  // height_, the size of the buffer.
  void WriteRows(const std::vector<const unsigned char*>& planes, std::uint32_t rows) override {
    const int from = source_.channels;
    for (std::uint32_t y = 0; y < rows; ++y, ++written_) {
      InterleaveRow(source_, planes, y, width_, row_.data());
      // RGB has no form where the minimum is white, so such samples are inverted before they are
      // widened. The last argument is the samples per pixel, 2 with alpha.
      if (source_.colour == RasterInfo::kGrayMinIsWhite) {
        InvertSamples(row_.data(), row_.size(), 8, source_.alpha ? 2 : 1);
      }
      unsigned char* out = pixels_.get() + static_cast<std::size_t>(written_) * width_ * channels_;
      // Equal counts mean RGB or RGBA already, so the row is copied as it is. The continue still
      // advances written_, which is stepped in the loop header.
      if (from == channels_) {
        std::memcpy(out, row_.data(), row_.size());
        continue;
      }
      // Gray, with or without alpha, as RGB.
      for (std::uint32_t x = 0; x < width_; ++x) {
        const unsigned char* in = row_.data() + static_cast<std::size_t>(x) * from;
        unsigned char* to = out + static_cast<std::size_t>(x) * channels_;
        to[0] = to[1] = to[2] = in[0];
        if (channels_ == 4) {
          to[3] = in[1];
        }
      }
    }
  }

  void Finish(const RasterInfo& source) override {
    WebPConfig config;
    WebPPicture picture;
    // Both calls return false when the library's ABI does not match the headers.
    if (!WebPConfigInit(&config) || !WebPPictureInit(&picture)) {
      Failed("libwebp is not the version built against");
    }
    config.lossless = lossless_ ? 1 : 0;
    config.exact = lossless_ ? 1 : 0;
    if (!lossless_) {
      config.quality = static_cast<float>(quality_);
    }
    // Lossless encoding works from ARGB; with 0 the import converts to YUV, which already loses
    // colour. This and the sides must be set before the import.
    picture.use_argb = lossless_ ? 1 : 0;
    picture.width = static_cast<int>(width_);
    picture.height = static_cast<int>(height_);
    WebPMemoryWriter memory;
    WebPMemoryWriterInit(&memory);
    picture.writer = WebPMemoryWrite;
    picture.custom_ptr = &memory;
    const int stride = static_cast<int>(width_) * channels_;
    const bool imported = channels_ == 4 ? WebPPictureImportRGBA(&picture, pixels_.get(), stride)
                                         : WebPPictureImportRGB(&picture, pixels_.get(), stride);
    // The import made its own copy, so this one is freed before the encoder needs memory.
    pixels_.reset();
    const bool encoded = imported && WebPEncode(&config, &picture);
    const int error = picture.error_code;
    WebPPictureFree(&picture);
    // Frees the encoder's output on every way out, including the throws below. Declared before the
    // mux, it is destroyed after it, and the mux uses these bytes without copying them.
    std::unique_ptr<WebPMemoryWriter, void (*)(WebPMemoryWriter*)> image(&memory,
                                                                         WebPMemoryWriterClear);
    if (!encoded) {
      Failed(imported ? "libwebp's encoder failed (error " + std::to_string(error) + ")"
                      : "out of memory");
    }
    WebPData assembled = {memory.mem, memory.size};
    // The mux points into the chunks' bytes until it is assembled.
    const std::vector<unsigned char> exif = ExifForSize(source.exif, width_, height_);
    std::unique_ptr<WebPMux, void (*)(WebPMux*)> mux(nullptr, WebPMuxDelete);
    if (!source.icc.empty() || !source.exif.empty() || !source.xmp.empty()) {
      // Chunks beside the image: the file becomes the extended format.
      mux.reset(WebPMuxCreate(&assembled, 0));
      if (!mux) {
        Failed("libwebpmux cannot take the image");
      }
      // Empty metadata is skipped, so a source with only an ICC profile gets just that chunk. The
      // 0 tells libwebpmux not to copy the bytes.
      auto add = [&](const char* fourcc, const std::vector<unsigned char>& bytes) {
        const WebPData chunk = {bytes.data(), bytes.size()};
        if (!bytes.empty() && WebPMuxSetChunk(mux.get(), fourcc, &chunk, 0) != WEBP_MUX_OK) {
          Failed(std::string("libwebpmux cannot add the ") + fourcc + " chunk");
        }
      };
      add("ICCP", source.icc);
      add("EXIF", exif);
      add("XMP ", source.xmp);
      // Until now this pointed at the encoder's buffer, which image still owns; assembling
      // allocates a new one.
      WebPDataInit(&assembled);
      if (WebPMuxAssemble(mux.get(), &assembled) != WEBP_MUX_OK) {
        Failed("libwebpmux cannot assemble the file");
      }
    }
    // With a mux, the assembled bytes are a separate allocation to free here. Without one they are
    // the encoder's own, and freeing them here as well as through image would be a double free.
    std::unique_ptr<WebPData, void (*)(WebPData*)> owned(mux ? &assembled : nullptr, WebPDataClear);
    // Cleared so that an older error is not reported; if the failed write sets none, EIO stands
    // in. The flush brings out errors of buffered data here, as the file is not closed in this
    // class.
    errno = 0;
    if (std::fwrite(assembled.bytes, 1, assembled.size, file_) != assembled.size ||
        std::fflush(file_) != 0) {
      Failed(std::strerror(errno ? errno : EIO));
    }
  }

 private:
  [[noreturn]] void Failed(const std::string& what) {
    throw std::runtime_error(name_ + ": cannot write: " + what);
  }

  std::FILE* file_;
  std::string name_;
  RasterInfo source_;
  std::uint32_t width_, height_;
  int channels_;
  bool lossless_;
  int quality_;
  std::vector<unsigned char> row_;
  std::unique_ptr<unsigned char[]> pixels_;
  std::uint32_t written_ = 0;
};

}  // namespace

std::unique_ptr<Writer> OpenWebpWriter(std::FILE* file, const std::string& name,
                                       const RasterInfo& source, std::uint32_t width,
                                       std::uint32_t height, const WriteOptions& options) {
  return std::make_unique<WebpWriter>(file, name, source, width, height, options);
}

}  // namespace qzxf_cli
