// tools/qzxf-stretch/webp_reader.cpp
//
// The WebP reader (libwebp): a still image, lossy or lossless, RGB or RGBA, decoded whole (a
// WebP's sides are at most 16383, and libwebp decodes a frame at once) and served as one plane.
// The ICC profile, EXIF and XMP chunks are kept (libwebpdemux). An animation is refused.
#include <webp/decode.h>
#include <webp/demux.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "arguments.h"
#include "raster.h"

namespace qzxf_cli {
namespace {

constexpr char kExifId[] = "Exif\0";  // and one more zero: a prefix some writers leave in

// The constructor takes in the whole file, checks its header and copies the metadata chunks;
// Source then decodes the pixels in one go, and Finish frees them. The compressed bytes last only
// from the constructor to Source, so Source works once.
class WebpReader : public Reader {
 public:
  WebpReader(const std::string& path, std::FILE* file)
      : name_(path == "-" ? "standard input" : path) {
    std::FILE* in = file ? file : path == "-" ? stdin : std::fopen(path.c_str(), "rb");
    if (!in) {
      throw std::runtime_error(name_ + ": cannot open: " + std::strerror(errno));
    }
    unsigned char chunk[65536];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, in)) > 0) {
      bytes_.insert(bytes_.end(), chunk, chunk + got);
    }
    const bool failed = std::ferror(in) != 0;
    // Saved before fclose, which may change errno itself.
    const int error = errno;
    // Only a file opened here is closed here; a handle passed in, or standard input, stays open.
    if (!file && path != "-") {
      std::fclose(in);
    }
    if (failed) {
      throw std::runtime_error(name_ + ": cannot read: " + std::strerror(error));
    }
    WebPBitstreamFeatures features;
    // Empty input also ends here, as zero bytes hold no header.
    if (WebPGetFeatures(bytes_.data(), bytes_.size(), &features) != VP8_STATUS_OK) {
      throw std::runtime_error(name_ + ": corrupt WebP: its header cannot be read");
    }
    if (features.has_animation) {
      throw std::runtime_error(name_ + ": an animated WebP: only still images are read");
    }
    info_.format = "WebP";
    info_.width = static_cast<std::uint32_t>(features.width);
    info_.height = static_cast<std::uint32_t>(features.height);
    info_.colour = RasterInfo::kRgb;
    info_.alpha = features.has_alpha != 0;
    info_.channels = info_.alpha ? 4 : 3;
    info_.bitsPerSample = 8;
    info_.webp = std::make_shared<RasterInfo::Webp>();
    // libwebp reports 2 for a lossless bitstream, 1 for lossy and 0 for undefined or mixed, so
    // only a file known to be lossless sets the flag.
    info_.webp->lossless = features.format == 2;
    ReadChunks();
  }

  const RasterInfo& info() const override { return info_; }

  // Counts the decoded pixels plus the compressed file, since both are in memory while Source
  // decodes. A 1000 x 500 RGBA image from a 300,000-byte file gives 2,000,000 + 300,000 =
  // 2,300,000.
  std::int64_t HeldBytes(std::int64_t) const override {
    return SaturatingProduct(SaturatingProduct(info_.width, info_.height), info_.channels) +
           static_cast<std::int64_t>(bytes_.size());
  }

  qzxf::Image Source(int, int) override {
    const std::size_t stride = static_cast<std::size_t>(info_.width) * info_.channels;
    pixels_.reset(new unsigned char[stride * info_.height]);
    const std::size_t size = stride * info_.height;
    // Rows are packed without padding: 5 RGB pixels make a stride of 15, and 4 such rows a buffer
    // of 60. libwebp returns null when it cannot decode.
    const std::uint8_t* done = info_.alpha
                                   ? WebPDecodeRGBAInto(bytes_.data(), bytes_.size(), pixels_.get(),
                                                        size, static_cast<int>(stride))
                                   : WebPDecodeRGBInto(bytes_.data(), bytes_.size(), pixels_.get(),
                                                       size, static_cast<int>(stride));
    if (!done) {
      throw std::runtime_error(name_ + ": corrupt or truncated WebP: its image cannot be decoded");
    }
    // clear alone would keep the capacity; shrink_to_fit asks for the memory back, as only the
    // pixels are needed from here on.
    bytes_.clear();
    bytes_.shrink_to_fit();
    qzxf::Image image(static_cast<int>(info_.width), static_cast<int>(info_.height),
                      info_.channels);
    // The plane is passed as a bare pointer and pixels_ keeps the ownership, so the buffer has to
    // stay until Finish.
    image.AddPlane(pixels_.get(), static_cast<std::ptrdiff_t>(stride));
    return image;
  }

  void Prepare(std::uint32_t, std::uint32_t, std::uint32_t) override {}
  void Finish() override { pixels_.reset(); }

 private:
  void ReadChunks() {
    WebPData data = {bytes_.data(), bytes_.size()};
    // The demuxer refers to bytes_ without copying, so bytes_ must not change while it lives.
    std::unique_ptr<WebPDemuxer, void (*)(WebPDemuxer*)> demux(WebPDemux(&data), WebPDemuxDelete);
    if (!demux) {
      return;  // a simple file, no chunks beyond the image
    }
    auto chunk = [&](const char* fourcc, std::vector<unsigned char>& to) {
      // Chunk numbers start at 1, so this takes the first of its kind. The bytes are copied before
      // the iterator is released; an absent chunk leaves the vector empty.
      WebPChunkIterator it;
      if (WebPDemuxGetChunk(demux.get(), fourcc, 1, &it)) {
        to.assign(it.chunk.bytes, it.chunk.bytes + it.chunk.size);
        WebPDemuxReleaseChunkIterator(&it);
      }
    };
    chunk("ICCP", info_.icc);
    chunk("EXIF", info_.exif);
    chunk("XMP ", info_.xmp);
    // The size test comes first so that memcmp never reads past a short chunk. A chunk of just the
    // prefix becomes empty, the same as no EXIF.
    if (info_.exif.size() >= sizeof kExifId && std::memcmp(info_.exif.data(), kExifId, 6) == 0) {
      info_.exif.erase(info_.exif.begin(), info_.exif.begin() + 6);
    }
  }

  std::string name_;
  std::vector<unsigned char> bytes_;
  RasterInfo info_;
  std::unique_ptr<unsigned char[]> pixels_;
};

}  // namespace

std::unique_ptr<Reader> OpenWebpReader(const std::string& path, std::FILE* file) {
  return std::make_unique<WebpReader>(path, file);
}

}  // namespace qzxf_cli
