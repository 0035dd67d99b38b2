// tools/qzxf-stretch/formats.cpp
//
// Which format a file is (by its first bytes) or should be (by --format or the output's
// extension), what each format can hold, and the readers and writers by format.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "raster.h"

namespace qzxf_cli {

const char* FormatName(Format format) {
  switch (format) {
    case Format::kPng:
      return "PNG";
    case Format::kJpeg:
      return "JPEG";
    case Format::kTiff:
      return "TIFF";
    case Format::kWebp:
      return "WebP";
  }
  return "?";
}

std::int64_t MaxSide(Format format) {
  // A JPEG's sides are 16-bit fields, a WebP's 14-bit; PNG's and TIFF's are 32-bit, of which the
  // library's coordinates take 2^31 - 1.
  return format == Format::kJpeg ? 65535 : format == Format::kWebp ? 16383 : 2147483647;
}

// Gives a phrase naming the first obstacle found, or an empty string when the format can take the
// raster. The tests run from the most tolerant format to the strictest: TIFF leaves at once, PNG
// returns from its own block, WebP from its own, and what is left at the end applies to JPEG
// alone, so moving a test changes which formats it binds.
std::string CannotHold(Format format, const RasterInfo& r) {
  const bool gray = r.colour == RasterInfo::kGray || r.colour == RasterInfo::kGrayMinIsWhite;
  const bool rgb = r.colour == RasterInfo::kRgb || r.colour == RasterInfo::kYCbCr;
  // A palette index counts as one colour sample, and whatever is neither gray, RGB, YCbCr nor
  // palette counts as four. RGB with alpha has 4 channels, so extra is 4 - 3 = 1.
  const int colourSamples = gray || r.colour == RasterInfo::kPalette ? 1 : rgb ? 3 : 4;
  const int extra = r.channels - colourSamples;
  if (format == Format::kTiff) {
    return "";
  }
  if (r.sample != RasterInfo::kUnsigned) {
    return std::string(r.sample == RasterInfo::kSigned ? "signed" : "floating-point") + " samples";
  }
  if (format == Format::kPng) {
    if (!gray && !rgb && r.colour != RasterInfo::kPalette) {
      return "CMYK or other colour than gray, RGB and palette";
    }
    // One extra sample passes only if it is flagged as alpha; a palette image may carry none, even
    // an alpha.
    if (extra > (r.alpha ? 1 : 0) || (r.colour == RasterInfo::kPalette && extra != 0)) {
      return "samples beyond the colour and one alpha";
    }
    // Gray may have few bits, but RGB needs at least 8 and a palette index at most 8: 4-bit gray
    // passes here while 4-bit RGB is refused. What passes still has to satisfy PngCannotHold,
    // whose answer is returned as it is.
    if (r.bitsPerSample > 16 || (rgb && r.bitsPerSample < 8) ||
        (r.colour == RasterInfo::kPalette && r.bitsPerSample > 8)) {
      return std::to_string(r.bitsPerSample) + "-bit " +
             (rgb    ? "RGB"
              : gray ? "gray"
                     : "palette") +
             " samples";
    }
    return PngCannotHold(r);
  }
  // Only JPEG and WebP get this far, and both are held to 8 bits and no palette.
  if (r.bitsPerSample != 8) {
    return std::to_string(r.bitsPerSample) + "-bit samples (only 8-bit)";
  }
  if (r.colour == RasterInfo::kPalette) {
    return "a palette";
  }
  if (format == Format::kWebp) {
    if (!gray && !rgb) {
      return "CMYK or other colour than gray and RGB";
    }
    return extra > (r.alpha ? 1 : 0) ? "samples beyond the colour and one alpha" : "";
  }
  // CMYK passes for JPEG: its 4 channels less 4 colour samples leave extra at 0.
  if (r.alpha || extra != 0) {
    return "alpha or other samples beyond the colour";
  }
  if (r.colour == RasterInfo::kOther) {
    return "this colour model";
  }
  return "";
}

// A non-empty option wins over the extension. It is expected to be one of the four names already,
// since anything but png, jpeg and webp selects TIFF here.
Format OutputFormat(const std::string& option, const std::string& path) {
  if (!option.empty()) {
    return option == "png"    ? Format::kPng
           : option == "jpeg" ? Format::kJpeg
           : option == "webp" ? Format::kWebp
                              : Format::kTiff;
  }
  // A dot before the last slash belongs to a directory: "out.d/card" has its dot at 3 and its
  // slash at 5, so the extension is empty. "card." gives an empty one too.
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  std::string ext = dot == std::string::npos || (slash != std::string::npos && dot < slash)
                        ? ""
                        : path.substr(dot + 1);
  // The lambda takes unsigned char because tolower is undefined for negative values other than
  // EOF, which a plain char above 127 could become.
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (ext == "png") {
    return Format::kPng;
  }
  if (ext == "jpg" || ext == "jpeg" || ext == "jpe" || ext == "jfif") {
    return Format::kJpeg;
  }
  if (ext == "tif" || ext == "tiff") {
    return Format::kTiff;
  }
  if (ext == "webp") {
    return Format::kWebp;
  }
  throw std::invalid_argument(
      path == "-"
          ? std::string("standard output has no extension: say --format png, jpeg, tiff or webp")
      : ext.empty() ? path +
                          ": no extension to tell the format: name it .png, .jpg, .tif or .webp, "
                          "or say --format"
                    : path + ": unknown output format '." + ext +
                          "': name it .png, .jpg, .tif or .webp, or say --format");
}

std::unique_ptr<Reader> OpenReader(const std::string& path) {
  // The first bytes tell the format; the reader reopens a named file, a stream is pushed back.
  std::FILE* file = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
  if (!file) {
    throw std::runtime_error(path + ": cannot open: " + std::strerror(errno));
  }
  // On POSIX systems fopen can open a directory for reading and only the read fails, so this check
  // comes first to give a clearer message.
  struct stat st;
  if (fstat(fileno(file), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::fclose(file);
    throw std::runtime_error(path + ": is a directory");
  }
  const int first = std::getc(file);
  const int second = first == EOF ? EOF : std::getc(file);
  // The error flag is taken now because a named file's stream is closed before the flag is tested.
  const bool read = !std::ferror(file);
  if (path == "-") {
    // The C library here takes back more than one byte: the reader sees the stream whole.
    if (second != EOF) {
      // Pushed back last byte first, so that the next read returns first and then second.
      std::ungetc(second, file);
    }
    if (first != EOF) {
      std::ungetc(first, file);
    }
  } else {
    std::fclose(file);
  }
  const std::string name = path == "-" ? "standard input" : path;
  if (!read) {
    throw std::runtime_error(name + ": cannot read: " + std::strerror(errno));
  }
  // Two bytes decide the reader. An empty or one-byte input leaves EOF in second, matches no pair
  // and ends at the final throw.
  if (first == 0x89 && second == 'P') {
    return OpenPngReader(path);
  }
  if (first == 0xff && second == 0xd8) {
    return OpenJpegReader(path);
  }
  if ((first == 'I' && second == 'I') || (first == 'M' && second == 'M')) {
    return OpenTiffReader(path);
  }
  if (first == 'R' && second == 'I') {  // RIFF, which the reader checks is WebP
    return OpenWebpReader(path);
  }
  throw std::runtime_error(name + ": not a PNG, JPEG, TIFF or WebP file");
}

// The writer gets the source's description along with the output's own width and height, as the
// two sizes may differ. PNG is the one format whose writer takes no options.
std::unique_ptr<Writer> OpenWriter(Format format, std::FILE* file, const std::string& name,
                                   const RasterInfo& source, std::uint32_t width,
                                   std::uint32_t height, const WriteOptions& options) {
  switch (format) {
    case Format::kPng:
      return OpenPngWriter(file, name, source, width, height);
    case Format::kJpeg:
      return OpenJpegWriter(file, name, source, width, height, options);
    case Format::kTiff:
      return OpenTiffWriter(file, name, source, width, height, options);
    case Format::kWebp:
      return OpenWebpWriter(file, name, source, width, height, options);
  }
  // Reached only by a value outside the four cases, as each of them returns.
  return nullptr;
}

// Builds one line of text, such as "JPEG 224x168 RGB 8-bit", then adds details that apply, each
// after a comma except the sample type.
std::string RasterInfo::Describe() const {
  // Indexed by colour, so the strings must stay in the order of the RasterInfo colour values.
  static const char* const kColours[] = {
      "gray", "gray (white is zero)", "RGB", "palette", "CMYK", "YCbCr", "other"};
  std::string text = format + " " + std::to_string(width) + "x" + std::to_string(height) + " " +
                     kColours[colour] + (alpha ? "+alpha" : "") + " " +
                     std::to_string(bitsPerSample) + "-bit";
  if (sample != kUnsigned) {
    text += sample == kSigned ? " signed" : " floating-point";
  }
  if (separatePlanes) {
    text += ", separate planes";
  }
  // The webp, png and tiff details may be absent, so each is tested before it is read.
  if (webp) {
    text += webp->lossless ? ", lossless" : ", lossy";
  }
  if (png && png->interlaced) {
    text += ", interlaced";
  }
  if (tiff) {
    text += tiff->tiled ? ", tiles of " + std::to_string(tiff->tileWidth) + "x" +
                              std::to_string(tiff->tileHeight)
                        : ", strips of " + std::to_string(tiff->rowsPerStrip) + " rows";
  }
  return text;
}

}  // namespace qzxf_cli
