// tools/qzxf-stretch/raster.h
//
// The one small interface behind which each file format reads and writes: a Reader describes its
// image (RasterInfo) and serves its pixels to the library as the tiles of a qzxf::Image, decoding
// on demand; a Writer takes the result in bands of whole rows, top to bottom. Samples are held as
// the file stores them, except that 1, 2 and 4-bit samples take one byte each (unpacked, not
// rescaled) and 16, 32 and 64-bit samples are in the host's byte order. A file of separate planes
// is an image of one plane per sample.
//
// Failures are std::runtime_error whose message names the file and says what went wrong.

#ifndef QZXF_STRETCH_RASTER_H_
#define QZXF_STRETCH_RASTER_H_

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "png_codec.h"
#include "qzxform/image.h"

namespace qzxf_cli {

struct TiffTags;  // tiff_io.h

// What every format can say about an image besides its pixels, in common terms.
struct RasterInfo {
  enum Colour { kGray, kGrayMinIsWhite, kRgb, kPalette, kCmyk, kYCbCr, kOther };
  enum Sample { kUnsigned, kSigned, kFloat };

  std::string format;  // "PNG", "JPEG", "TIFF" or "WebP": what it was read from
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Colour colour = kRgb;
  int channels = 3;       // samples a pixel, alpha and any extra included
  int bitsPerSample = 8;  // 1, 2, 4, 8, 16, 32 or 64
  Sample sample = kUnsigned;
  bool alpha = false;  // the last sample is unassociated alpha
  bool separatePlanes = false;
  // Palette entries as 16-bit red, green, blue (a PNG's 8-bit values times 257).
  std::vector<std::uint16_t> palette;
  // Resolution: unit 1 none (a ratio), 2 inch, 3 centimetre; 0 not given.
  int resolutionUnit = 0;
  double xResolution = 0;
  double yResolution = 0;
  std::vector<unsigned char> icc;
  std::vector<unsigned char> exif;  // the TIFF structure of an EXIF block, without "Exif\0\0"
  std::vector<unsigned char> xmp;   // an XMP packet, as stored
  std::string description;
  std::string software;

  // What only the same format can hold, kept for a file written in it.
  std::shared_ptr<PngInfo> png;
  struct Tiff {
    int compression = 1;
    int photometric = 0;
    int predictor = 0;
    int jpegQuality = 0;
    bool tiled = false;
    std::uint32_t tileWidth = 0, tileHeight = 0, rowsPerStrip = 0;
    int fillOrder = 1;
    std::vector<std::uint16_t> extraSamples;
    std::vector<std::uint16_t> subsampling;
    std::shared_ptr<const TiffTags> tags;  // carried to a TIFF result
    int pages = 1;                         // images in the file's main chain
    int keptPages = 1;                     // of which a TIFF result holds (not reduced ones)
    std::uint64_t keptBytes = 0;           // their samples' bytes, all told
  };
  std::shared_ptr<Tiff> tiff;
  struct Jpeg {
    // The markers kept as stored, in their order: APPn (but JFIF, EXIF, XMP, ICC and the
    // multi-picture index, which point into the old file) and comments after the first.
    struct Marker {
      int code = 0;
      std::vector<unsigned char> data;
    };
    std::vector<Marker> markers;
    // The colour space stored (libjpeg's J_COLOR_SPACE) and the sampling factors of each of its
    // components (1 to 4 of them).
    int colorSpace = 0;
    int components = 0;
    int hSampling[4] = {};
    int vSampling[4] = {};
  };
  std::shared_ptr<Jpeg> jpeg;
  struct Webp {
    bool lossless = false;
  };
  std::shared_ptr<Webp> webp;

  int SampleBytes() const { return bitsPerSample <= 8 ? 1 : bitsPerSample / 8; }
  // Bytes of a pixel of one plane: one sample's with separate planes.
  int PixelBytes() const { return SampleBytes() * (separatePlanes ? 1 : channels); }
  int Planes() const { return separatePlanes ? channels : 1; }
  // Such as "TIFF 640x480 RGB 16-bit, separate planes".
  std::string Describe() const;
};

class Reader {
 public:
  virtual ~Reader() = default;
  virtual const RasterInfo& info() const = 0;
  // Checks the header's claims against the file before anything of the image's size is
  // allocated: throws when the rest of the file cannot hold them.
  virtual void CheckClaims() {}
  // The bytes the reader holds at the most while the stretch needs rows [first, end) at once.
  virtual std::int64_t HeldBytes(std::int64_t rows) const = 0;
  // The source image; its planes are served by this reader and stay valid while it lives. A
  // reader of rows in order serves them in tiles of blockWidth x blockHeight if asked (0: its
  // own layout).
  virtual qzxf::Image Source(int blockWidth, int blockHeight) = 0;
  // Before a band: rows [first, end) of the source must be served; rows before `keep` will not
  // be asked for again.
  virtual void Prepare(std::uint32_t first, std::uint32_t end, std::uint32_t keep) = 0;
  // After the last band: reads the file to its end (checking it, and taking what follows the
  // pixels, such as a PNG's chunks after the image data).
  virtual void Finish() {}
  // Said on stderr before the work (what of the file is left out).
  virtual std::string Note() const { return ""; }
  // A file of several images: the reader of the next one, or null after the last.
  virtual std::unique_ptr<Reader> NextPage() { return nullptr; }
  // Damage that the reader read past (a JPEG's missing end marker, say), one line each, for
  // stderr after Finish.
  virtual std::vector<std::string> Warnings() const { return {}; }
};

struct WriteOptions {
  int quality = 92;
  bool mirrorX = false, mirrorY = false;  // how the result lies on its source (georeference)
  // TIFF: --compression (empty: keep), --tile WxH (0: not asked) or --strips, --bigtiff,
  // --resolution scale.
  std::string tiffCompression;
  std::uint32_t tileWidth = 0, tileHeight = 0;
  bool strips = false, bigTiff = false, scaleResolution = false;
  int threads = 1;  // the run's: a TIFF's tiles are encoded side by side
  // JPEG chroma subsampling: 444, 422 or 420; 0: a JPEG source's own, else 420.
  int subsampling = 0;
  // WebP: lossless whatever the source (else lossless only for a source stored without loss).
  bool lossless = false;
  int subIfds = 0;  // TIFF: the first page's reduced levels go in that many SubIFDs of it
};

class Writer {
 public:
  virtual ~Writer() = default;
  // `rows` rows, one pointer per plane of the source's layout, each plane's rows packed.
  virtual void WriteRows(const std::vector<const unsigned char*>& planes, std::uint32_t rows) = 0;
  // After the last row; `source` is the reader's info after its Finish.
  virtual void Finish(const RasterInfo& source) = 0;
  // After the last row of a page, for the next page's rows (of `source` stretched to width x
  // height); false if the format holds one image only.
  virtual bool AddPage(const RasterInfo&, std::uint32_t, std::uint32_t) { return false; }
  // After the last row of a page, a reduced-resolution image of it (TIFF: NewSubfileType 1, or
  // the next of its SubIFDs) of `source` stretched to width x height, whose tiles are copied as
  // they are from `tiles`: a TIFF of that size made by a writer of the same options; false if
  // the format holds no such images.
  virtual bool AddLevel(const RasterInfo&, std::uint32_t, std::uint32_t, std::FILE*) {
    return false;
  }
};

// The formats: the largest side each can hold, whether it can hold a source's image (an empty
// text if so, else why not), and the reader and writer.
enum class Format { kPng, kJpeg, kTiff, kWebp };
const char* FormatName(Format format);
std::int64_t MaxSide(Format format);
std::string CannotHold(Format format, const RasterInfo& source);

// Opens a file and picks its reader by its first bytes; "-" is standard input.
std::unique_ptr<Reader> OpenReader(const std::string& path);
// The format that `option` (--format) names, else the one of the path's extension; throws when
// neither says.
Format OutputFormat(const std::string& option, const std::string& path);
std::unique_ptr<Writer> OpenWriter(Format format, std::FILE* file, const std::string& name,
                                   const RasterInfo& source, std::uint32_t width,
                                   std::uint32_t height, const WriteOptions& options);

// Per format (png_reader.cpp, png_writer.cpp, jpeg_reader.cpp, jpeg_writer.cpp,
// webp_reader.cpp, webp_writer.cpp, tiff_reader.cpp, tiff_writer.cpp): the file at `path` ("-":
// standard input), or the stream or bytes given, which `path` names in messages (the fuzzers read
// from memory).
std::unique_ptr<Reader> OpenPngReader(const std::string& path, std::FILE* file = nullptr);
std::unique_ptr<Reader> OpenJpegReader(const std::string& path, std::FILE* file = nullptr);
std::unique_ptr<Reader> OpenWebpReader(const std::string& path, std::FILE* file = nullptr);
std::unique_ptr<Reader> OpenTiffReader(const std::string& path,
                                       const std::vector<unsigned char>* bytes = nullptr);
// What a PNG cannot hold that CannotHold does not see from the samples: a resolution beyond
// pHYs's range. Empty if it can.
std::string PngCannotHold(const RasterInfo& source);
std::unique_ptr<Writer> OpenPngWriter(std::FILE* file, const std::string& name,
                                      const RasterInfo& source, std::uint32_t width,
                                      std::uint32_t height);
std::unique_ptr<Writer> OpenJpegWriter(std::FILE* file, const std::string& name,
                                       const RasterInfo& source, std::uint32_t width,
                                       std::uint32_t height, const WriteOptions& options);
std::unique_ptr<Writer> OpenWebpWriter(std::FILE* file, const std::string& name,
                                       const RasterInfo& source, std::uint32_t width,
                                       std::uint32_t height, const WriteOptions& options);
std::unique_ptr<Writer> OpenTiffWriter(std::FILE* file, const std::string& name,
                                       const RasterInfo& source, std::uint32_t width,
                                       std::uint32_t height, const WriteOptions& options);

}  // namespace qzxf_cli

#endif  // QZXF_STRETCH_RASTER_H_
