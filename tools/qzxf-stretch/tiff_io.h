// tools/qzxf-stretch/tiff_io.h
//
// What the TIFF reader (tiff_reader.cpp) and writer (tiff_writer.cpp) share: libtiff opened on
// the tool's own I/O callbacks with its messages caught per handle, a tag read with a default,
// and the tags carried from a source to its result: georeference, GDAL's nodata and
// metadata, orientation, authorship and the metadata blocks (all in tiff_io.cpp).

#ifndef QZXF_STRETCH_TIFF_IO_H_
#define QZXF_STRETCH_TIFF_IO_H_

#include <tiffio.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qzxf_cli {

// libtiff on client callbacks that neither close nor map; its first error message goes to
// `*error`, its warnings nowhere. The private tags of TiffTags are known to every handle.
TIFF* OpenTiff(void* client, const char* name, const char* mode, TIFFReadWriteProc read,
               TIFFReadWriteProc write, TIFFSeekProc seek, TIFFSizeProc size, std::string* error);

template <typename T>
T Get(TIFF* tif, ttag_t tag, T otherwise) {
  T value = otherwise;
  return TIFFGetField(tif, tag, &value) == 1 ? value : otherwise;
}

// The tags a result takes from its TIFF source besides the image's own: the georeference
// (GeoTIFF's model tags and keys, GDAL's nodata and metadata), rewritten for the new pixel grid
// so that the extent stays; the rest as they are.
struct TiffTags {
  std::vector<double> pixelScale;      // ModelPixelScale (33550): x, y, z
  std::vector<double> tiepoints;       // ModelTiepoint (33922): i, j, k, x, y, z, ...
  std::vector<double> transformation;  // ModelTransformation (34264): 4x4, row by row
  std::vector<std::uint16_t> geoKeys;  // GeoKeyDirectory (34735)
  std::vector<double> geoDoubles;      // GeoDoubleParams (34736)
  std::string geoAscii;                // GeoAsciiParams (34737)
  std::string gdalMetadata;            // GDAL_METADATA (42112)
  std::string gdalNodata;              // GDAL_NODATA (42113)
  int orientation = 0;                 // 0: not given
  std::string artist, copyright, dateTime;
  std::vector<unsigned char> iptc, photoshop;  // 33723, 34377, byte for byte
};

// The current directory's carried tags.
TiffTags ReadTiffTags(TIFF* tif);

// The XMP packet (700), byte for byte: RasterInfo::xmp, which every format carries.
std::vector<unsigned char> ReadTiffXmp(TIFF* tif);
void WriteTiffXmp(TIFF* tif, const std::vector<unsigned char>& xmp);

// How a result's pixel grid lies on its source's: sw x sh pixels stretched to dw x dh, each
// side perhaps mirrored.
struct TiffGeometry {
  std::uint32_t sw = 1, sh = 1, dw = 1, dh = 1;
  bool mirrorX = false, mirrorY = false;
};

// The carried tags set on a directory being written, the georeference rewritten for `g`.
void WriteTiffTags(TIFF* tif, const TiffTags& tags, const TiffGeometry& g);

// The most bytes that `raw` bytes of samples in `units` tiles or strips of `unitRows` rows each
// can take under a libtiff compression: incompressible data grows under every codec.
std::uint64_t WorstCompressedBytes(int compression, std::uint64_t raw, std::uint64_t units,
                                   std::uint64_t unitRows);

// A source's image description for a result of dw x dh pixels (from sw x sh, of `samples`
// samples a pixel): one that states the geometry (tifffile's shape, ImageJ's image count,
// OME-XML's sizes) rewritten to match, or left out (an empty text, and why in `*note`) when it
// describes pages that the result does not hold (`allPages` false) or cannot be read.
std::string DescriptionFor(const std::string& text, const TiffGeometry& g, int samples,
                           bool allPages, std::string* note);

// The model tags rewritten for `g` (exposed for the tests of the arithmetic).
void RegeoreferenceTags(TiffTags& tags, const TiffGeometry& g);

}  // namespace qzxf_cli

#endif  // QZXF_STRETCH_TIFF_IO_H_
