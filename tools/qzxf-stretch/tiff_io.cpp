// tools/qzxf-stretch/tiff_io.cpp
//
// The TIFF glue of tiff_io.h: libtiff opened on client callbacks with its messages caught, the
// private tags it does not know (GeoTIFF's, GDAL's) made known to every handle, and the tags a
// result carries from its source, the georeference rewritten for the new pixel grid.
#include "tiff_io.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace qzxf_cli {
namespace {

constexpr ttag_t kPixelScale = 33550;
constexpr ttag_t kTiepoint = 33922;
constexpr ttag_t kTransformation = 34264;
constexpr ttag_t kGeoKeys = 34735;
constexpr ttag_t kGeoDoubles = 34736;
constexpr ttag_t kGeoAscii = 34737;
constexpr ttag_t kGdalMetadata = 42112;
constexpr ttag_t kGdalNodata = 42113;
// GTRasterTypeGeoKey, and its value for a grid whose coordinates name pixel centres.
constexpr std::uint16_t kRasterTypeKey = 1025;
constexpr std::uint16_t kPixelIsPoint = 2;

extern "C" int NoClose(thandle_t) {
  return 0;
}
extern "C" int NoMap(thandle_t, void**, toff_t*) {
  return 0;
}
extern "C" void NoUnmap(thandle_t, void*, toff_t) {}

extern "C" int OnTiffError(TIFF*, void* user, const char* module, const char* format,
                           va_list args) {
  std::string* error = static_cast<std::string*>(user);
  if (error->empty()) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    *error = std::string(module && *module ? std::string(module) + ": " : std::string()) + text;
  }
  return 1;
}
extern "C" int OnTiffWarning(TIFF*, void*, const char*, const char*, va_list) {
  return 1;
}

// libtiff knows a private tag only once told: each directory is told as it is set up.
TIFFExtendProc previousExtender = nullptr;
extern "C" void KnowPrivateTags(TIFF* tif) {
  static char names[][20] = {"ModelPixelScale", "ModelTiepoint",   "ModelTransformation",
                             "GeoKeyDirectory", "GeoDoubleParams", "GeoAsciiParams",
                             "GDAL_METADATA",   "GDAL_NODATA"};
  static const TIFFFieldInfo fields[] = {
      {kPixelScale, TIFF_VARIABLE2, TIFF_VARIABLE2, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, names[0]},
      {kTiepoint, TIFF_VARIABLE2, TIFF_VARIABLE2, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, names[1]},
      {kTransformation, TIFF_VARIABLE2, TIFF_VARIABLE2, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, names[2]},
      {kGeoKeys, TIFF_VARIABLE2, TIFF_VARIABLE2, TIFF_SHORT, FIELD_CUSTOM, 1, 1, names[3]},
      {kGeoDoubles, TIFF_VARIABLE2, TIFF_VARIABLE2, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, names[4]},
      {kGeoAscii, TIFF_VARIABLE, TIFF_VARIABLE, TIFF_ASCII, FIELD_CUSTOM, 1, 0, names[5]},
      {kGdalMetadata, TIFF_VARIABLE, TIFF_VARIABLE, TIFF_ASCII, FIELD_CUSTOM, 1, 0, names[6]},
      {kGdalNodata, TIFF_VARIABLE, TIFF_VARIABLE, TIFF_ASCII, FIELD_CUSTOM, 1, 0, names[7]},
  };
  TIFFMergeFieldInfo(tif, fields, sizeof fields / sizeof fields[0]);
  if (previousExtender) {
    previousExtender(tif);
  }
}

template <typename T>
std::vector<T> GetArray(TIFF* tif, ttag_t tag) {
  std::uint32_t count = 0;
  const T* data = nullptr;
  if (TIFFGetField(tif, tag, &count, &data) != 1 || !data) {
    return {};
  }
  return std::vector<T>(data, data + count);
}

// A block of bytes that libtiff holds in elements of the tag's type (IPTC: bytes or 32-bit
// words, as the file or libtiff's version has it).
std::size_t ElementBytes(TIFF* tif, ttag_t tag) {
  const TIFFField* field = TIFFFieldWithTag(tif, tag);
  const int size = field ? TIFFFieldSetGetSize(field) : 0;
  return size > 0 ? static_cast<std::size_t>(size) : 1;
}
std::vector<unsigned char> GetBlock(TIFF* tif, ttag_t tag) {
  std::uint32_t count = 0;
  const unsigned char* data = nullptr;
  if (TIFFGetField(tif, tag, &count, &data) != 1 || !data) {
    return {};
  }
  return std::vector<unsigned char>(data, data + count * ElementBytes(tif, tag));
}
void SetBlock(TIFF* tif, ttag_t tag, std::vector<unsigned char> bytes) {
  const std::size_t size = ElementBytes(tif, tag);
  bytes.resize((bytes.size() + size - 1) / size * size);
  if (!bytes.empty()) {
    TIFFSetField(tif, tag, static_cast<std::uint32_t>(bytes.size() / size), bytes.data());
  }
}

std::string GetText(TIFF* tif, ttag_t tag) {
  const char* text = nullptr;
  return TIFFGetField(tif, tag, &text) == 1 && text ? std::string(text) : std::string();
}

template <typename T>
void SetArray(TIFF* tif, ttag_t tag, const std::vector<T>& values) {
  if (!values.empty()) {
    TIFFSetField(tif, tag, static_cast<std::uint32_t>(values.size()), values.data());
  }
}

void SetText(TIFF* tif, ttag_t tag, const std::string& text) {
  if (!text.empty()) {
    TIFFSetField(tif, tag, text.c_str());
  }
}

// Whether the georeference names pixel centres rather than pixel corners.
bool PixelIsPoint(const std::vector<std::uint16_t>& keys) {
  for (std::size_t k = 4; k + 3 < keys.size(); k += 4) {
    if (keys[k] == kRasterTypeKey && keys[k + 1] == 0) {
      return keys[k + 3] == kPixelIsPoint;
    }
  }
  return false;
}

// Source raster coordinate `c + m * u` of a result's raster coordinate u along one side.
struct AxisMap {
  double c, m;
};
AxisMap MapAxis(std::uint32_t s, std::uint32_t d, bool mirrored, bool point) {
  // Corner coordinates: u takes u * s / d, mirrored s - u * s / d. Centre coordinates are half
  // a pixel on, in the result's pixels and then back in the source's.
  const double m = (mirrored ? -1.0 : 1.0) * static_cast<double>(s) / static_cast<double>(d);
  double c = mirrored ? static_cast<double>(s) : 0.0;
  if (point) {
    c += 0.5 * m - 0.5;
  }
  return {c, m};
}

// The number in `text` after `key` at `at` (such as images=5), or -1.
long long NumberAfter(const std::string& text, std::size_t at, std::size_t keyLength) {
  std::size_t end = at + keyLength;
  long long n = 0;
  const std::size_t first = end;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9' && end - first < 18) {
    n = n * 10 + (text[end++] - '0');
  }
  return end == first ? -1 : n;
}

// tifffile's {"shape": [...]} with the page's (height, width) replaced.
std::string RewriteShape(const std::string& text, const TiffGeometry& g, int samples, bool allPages,
                         std::string* note) {
  const std::size_t key = text.find("\"shape\":");
  const std::size_t open = key == std::string::npos ? key : text.find('[', key);
  const std::size_t close = open == std::string::npos ? open : text.find(']', open);
  if (close == std::string::npos) {
    *note = "its description (tifffile's) gives no shape: left out";
    return "";
  }
  std::vector<long long> dims;
  for (std::size_t at = open + 1; at < close;) {
    while (at < close && (text[at] == ' ' || text[at] == ',')) {
      ++at;
    }
    const long long n = NumberAfter(text, at, 0);
    if (n < 0) {
      break;
    }
    dims.push_back(n);
    while (at < close && text[at] >= '0' && text[at] <= '9') {
      ++at;
    }
  }
  for (std::size_t i = 0; i + 1 < dims.size(); ++i) {
    if (dims[i] != g.sh || dims[i + 1] != g.sw) {
      continue;
    }
    long long others = 1;
    for (std::size_t k = 0; k < dims.size(); ++k) {
      others *= k == i || k == i + 1 ? 1 : dims[k];
    }
    if (others != 1 && others != samples && !allPages) {
      break;
    }
    dims[i] = g.dh;
    dims[i + 1] = g.dw;
    std::string list;
    for (long long d : dims) {
      list += (list.empty() ? "" : ", ") + std::to_string(d);
    }
    return text.substr(0, open + 1) + list + text.substr(close);
  }
  *note =
      "its description (tifffile's shape) states pages or sizes the result does not hold: "
      "left out";
  return "";
}

// Every attribute name="number" in OME-XML scaled: sizes set, physical sizes multiplied.
std::string RewriteAttribute(std::string text, const std::string& name, double factor,
                             long long size) {
  const std::string key = " " + name + "=\"";
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    const std::size_t first = at + key.size();
    const std::size_t end = text.find('"', first);
    if (end == std::string::npos) {
      break;
    }
    std::string value;
    if (size >= 0) {
      value = std::to_string(size);
    } else {
      char number[32];
      std::snprintf(number, sizeof number, "%.17g",
                    std::strtod(text.substr(first, end - first).c_str(), nullptr) * factor);
      value = number;
    }
    text.replace(first, end - first, value);
  }
  return text;
}

}  // namespace

std::string DescriptionFor(const std::string& text, const TiffGeometry& g, int samples,
                           bool allPages, std::string* note) {
  note->clear();
  if (text.rfind("{", 0) == 0 && text.find("\"shape\"") != std::string::npos) {
    return RewriteShape(text, g, samples, allPages, note);
  }
  if (text.rfind("ImageJ=", 0) == 0) {
    // ImageJ states no sides, only how many pages the file holds.
    const std::size_t images = text.find("images=");
    if (!allPages && images != std::string::npos && NumberAfter(text, images, 7) > 1) {
      *note = "its description (ImageJ's) counts pages the result does not hold: left out";
      return "";
    }
    return text;
  }
  if (text.find("<OME") != std::string::npos) {
    if (!allPages) {
      *note = "its description (OME-XML) states pages the result does not hold: left out";
      return "";
    }
    std::string xml = RewriteAttribute(text, "SizeX", 1, g.dw);
    xml = RewriteAttribute(xml, "SizeY", 1, g.dh);
    // The same field of view in fewer or more pixels: each pixel's physical size changes.
    xml = RewriteAttribute(xml, "PhysicalSizeX", static_cast<double>(g.sw) / g.dw, -1);
    return RewriteAttribute(xml, "PhysicalSizeY", static_cast<double>(g.sh) / g.dh, -1);
  }
  return text;
}

std::uint64_t WorstCompressedBytes(int compression, std::uint64_t raw, std::uint64_t units,
                                   std::uint64_t unitRows) {
  switch (compression) {
    case COMPRESSION_NONE:
      return raw;
    case COMPRESSION_PACKBITS:  // a header byte for each 128 bytes, and for each row
      return raw + raw / 128 + units * unitRows;
    case COMPRESSION_LZW:  // codes of up to 12 bits, each for a byte at the least
      return raw / 2 * 3 + units * 8;
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:
    case COMPRESSION_ZSTD:
    case COMPRESSION_LZMA:  // stored blocks of a few bytes' header each, and the frame
      return raw + raw / 128 + units * 64;
    case COMPRESSION_JPEG:  // 27 bits of Huffman code for each sample at the most
      return raw * 4 + units * 1024;
    default:  // CCITT and the rest: a 1-bit pixel may take many bits
      return raw * 16 + units * 64;
  }
}

TIFF* OpenTiff(void* client, const char* name, const char* mode, TIFFReadWriteProc read,
               TIFFReadWriteProc write, TIFFSeekProc seek, TIFFSizeProc size, std::string* error) {
  static std::once_flag once;
  std::call_once(once, [] { previousExtender = TIFFSetTagExtender(KnowPrivateTags); });
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (!options) {
    throw std::bad_alloc();
  }
  TIFFOpenOptionsSetErrorHandlerExtR(options, OnTiffError, error);
  TIFFOpenOptionsSetWarningHandlerExtR(options, OnTiffWarning, nullptr);
  TIFF* tif = TIFFClientOpenExt(name, mode, client, read, write, seek, NoClose, size, NoMap,
                                NoUnmap, options);
  TIFFOpenOptionsFree(options);
  return tif;
}

TiffTags ReadTiffTags(TIFF* tif) {
  TiffTags t;
  t.pixelScale = GetArray<double>(tif, kPixelScale);
  t.tiepoints = GetArray<double>(tif, kTiepoint);
  t.transformation = GetArray<double>(tif, kTransformation);
  t.geoKeys = GetArray<std::uint16_t>(tif, kGeoKeys);
  t.geoDoubles = GetArray<double>(tif, kGeoDoubles);
  t.geoAscii = GetText(tif, kGeoAscii);
  t.gdalMetadata = GetText(tif, kGdalMetadata);
  t.gdalNodata = GetText(tif, kGdalNodata);
  if (t.pixelScale.size() < 3) {
    t.pixelScale.clear();
  }
  t.tiepoints.resize(t.tiepoints.size() / 6 * 6);
  if (t.transformation.size() != 16) {
    t.transformation.clear();
  }
  std::uint16_t orientation = 0;
  if (TIFFGetField(tif, TIFFTAG_ORIENTATION, &orientation) == 1 && orientation >= 1 &&
      orientation <= 8) {
    t.orientation = orientation;
  }
  t.artist = GetText(tif, TIFFTAG_ARTIST);
  t.copyright = GetText(tif, TIFFTAG_COPYRIGHT);
  t.dateTime = GetText(tif, TIFFTAG_DATETIME);
  t.photoshop = GetBlock(tif, TIFFTAG_PHOTOSHOP);
  t.iptc = GetBlock(tif, TIFFTAG_RICHTIFFIPTC);
  return t;
}

std::vector<unsigned char> ReadTiffXmp(TIFF* tif) {
  return GetBlock(tif, TIFFTAG_XMLPACKET);
}

void WriteTiffXmp(TIFF* tif, const std::vector<unsigned char>& xmp) {
  SetBlock(tif, TIFFTAG_XMLPACKET, xmp);
}

void RegeoreferenceTags(TiffTags& t, const TiffGeometry& g) {
  const bool point = PixelIsPoint(t.geoKeys);
  const AxisMap x = MapAxis(g.sw, g.dw, g.mirrorX, point);
  const AxisMap y = MapAxis(g.sh, g.dh, g.mirrorY, point);
  const bool mirrored = g.mirrorX || g.mirrorY;
  if (t.transformation.empty() && t.tiepoints.size() == 6 && !t.pixelScale.empty() && mirrored) {
    // A mirrored axis has a negative step, which only the matrix form holds.
    const double* p = t.tiepoints.data();
    const double* s = t.pixelScale.data();
    t.transformation = {s[0], 0, 0,    p[3] - p[0] * s[0], 0, -s[1], 0, p[4] + p[1] * s[1],
                        0,    0, s[2], p[5] - p[2] * s[2], 0, 0,     0, 1};
    t.tiepoints.clear();
    t.pixelScale.clear();
  }
  if (!t.transformation.empty()) {
    // model = M (i, j, k, 1) with i = x.c + x.m u and j = y.c + y.m v.
    double* m = t.transformation.data();
    for (int r = 0; r < 4; ++r) {
      double* row = m + 4 * r;
      row[3] += row[0] * x.c + row[1] * y.c;
      row[0] *= x.m;
      row[1] *= y.m;
    }
  }
  if (t.tiepoints.size() == 6 && !t.pixelScale.empty()) {
    // One tiepoint and the pixel size: the tiepoint moved to the result's first pixel, where
    // the source's grid has x.c, y.c, and the steps scaled.
    double* p = t.tiepoints.data();
    double* s = t.pixelScale.data();
    p[3] += (x.c - p[0]) * s[0];
    p[4] -= (y.c - p[1]) * s[1];
    p[0] = 0;
    p[1] = 0;
    s[0] = s[0] * g.sw / g.dw;
    s[1] = s[1] * g.sh / g.dh;
  } else {
    // Control points: each one's raster position in the result's pixels.
    for (std::size_t k = 0; k + 5 < t.tiepoints.size(); k += 6) {
      t.tiepoints[k] = (t.tiepoints[k] - x.c) / x.m;
      t.tiepoints[k + 1] = (t.tiepoints[k + 1] - y.c) / y.m;
    }
    if (!t.pixelScale.empty()) {
      t.pixelScale[0] = t.pixelScale[0] * g.sw / g.dw;
      t.pixelScale[1] = t.pixelScale[1] * g.sh / g.dh;
    }
  }
}

void WriteTiffTags(TIFF* tif, const TiffTags& tags, const TiffGeometry& g) {
  TiffTags t = tags;
  RegeoreferenceTags(t, g);
  SetArray(tif, kPixelScale, t.pixelScale);
  SetArray(tif, kTiepoint, t.tiepoints);
  SetArray(tif, kTransformation, t.transformation);
  SetArray(tif, kGeoKeys, t.geoKeys);
  SetArray(tif, kGeoDoubles, t.geoDoubles);
  SetText(tif, kGeoAscii, t.geoAscii);
  SetText(tif, kGdalMetadata, t.gdalMetadata);
  SetText(tif, kGdalNodata, t.gdalNodata);
  if (t.orientation) {
    TIFFSetField(tif, TIFFTAG_ORIENTATION, static_cast<std::uint16_t>(t.orientation));
  }
  SetText(tif, TIFFTAG_ARTIST, t.artist);
  SetText(tif, TIFFTAG_COPYRIGHT, t.copyright);
  SetText(tif, TIFFTAG_DATETIME, t.dateTime);
  SetBlock(tif, TIFFTAG_PHOTOSHOP, t.photoshop);
  SetBlock(tif, TIFFTAG_RICHTIFFIPTC, t.iptc);
}

}  // namespace qzxf_cli
