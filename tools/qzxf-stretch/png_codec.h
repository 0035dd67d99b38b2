// tools/qzxf-stretch/png_codec.h
//
// libpng's side of the PNG reader and writer: PngDecoder and PngEncoder read and write PNG files
// so that a stretch changes the size and nothing else (PngReader and PngWriter, the Reader and
// Writer of raster.h, stand on them; png_reader.cpp, png_writer.cpp).
// Samples are kept as they are stored: 1, 2 and 4-bit samples are unpacked to one byte each (a
// palette index or a gray level, not rescaled) and packed again on writing; 16-bit samples stay
// two big-endian bytes. The colour type, bit depth, palette and transparency are written back as
// read, and so are, byte for byte and in their places before or after the image data, the chunks
// that stay true of a resampled image: gAMA, cHRM, sRGB, iCCP, sBIT, bKGD, pHYs, tEXt, zTXt,
// iTXt, eXIf, sPLT, oFFs, pCAL and every unknown chunk marked safe to copy. tIME, hIST, sCAL and
// unknown chunks not safe to copy describe the old pixels and are dropped. Interlaced files are
// written without interlacing.
//
// Failures are std::runtime_error whose message names the file and says what went wrong.

#ifndef QZXF_STRETCH_PNG_CODEC_H_
#define QZXF_STRETCH_PNG_CODEC_H_

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "pixel_buffer.h"

namespace qzxf_cli {

// An ancillary chunk kept as stored. `location` is libpng's: before PLTE, after it, or after
// the image data.
struct PngChunk {
  char name[5] = {};
  std::vector<unsigned char> data;
  int location = 0;
};

// The keyword of the iTXt chunk that holds an XMP packet.
constexpr char kPngXmpKeyword[] = "XML:com.adobe.xmp";

// Everything of a PNG but its pixels.
struct PngInfo {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int colorType = 0;  // 0 gray, 2 RGB, 3 palette, 4 gray+alpha, 6 RGBA
  int bitDepth = 8;   // 1, 2, 4, 8 or 16
  bool interlaced = false;
  std::vector<unsigned char> palette;  // PLTE: 3 bytes an entry
  bool hasTransparency = false;        // tRNS
  std::vector<unsigned char> paletteAlpha;
  std::uint16_t keyGray = 0, keyRed = 0, keyGreen = 0, keyBlue = 0;  // tRNS colour key
  std::vector<PngChunk> chunks;

  int Channels() const;
  // Bytes of one pixel as held in memory: 1 for every depth below 8.
  int PixelBytes() const { return Channels() * (bitDepth == 16 ? 2 : 1); }
  // Such as "RGBA 16-bit" or "palette 4-bit with transparency".
  std::string Describe() const;
  // A plain 8-bit image of 1 to 4 channels (gray, gray+alpha, RGB, RGBA) and no other chunks.
  static PngInfo EightBit(int width, int height, int channels);
};

// Reads a PNG in steps: the header (and the chunks before the image data), then the rows one by
// one, then the rest. Every chunk's CRC is checked up to IEND.
class PngDecoder {
 public:
  // "-" reads standard input; with `file`, that stream (not closed), `path` naming it in
  // messages. Throws when the file cannot be opened or is not a PNG.
  explicit PngDecoder(const std::string& path, std::FILE* file = nullptr);
  ~PngDecoder();
  PngDecoder(const PngDecoder&) = delete;
  PngDecoder& operator=(const PngDecoder&) = delete;

  // Reads up to the image data; allocates nothing that depends on the image's size.
  const PngInfo& ReadInfo();
  // The most bytes of samples that the rest of the file can decode to, from its size and the
  // compression's largest ratio (1032:1); for a stream of unknown size, -1. `ReadAll` makes it
  // known by reading the rest of a stream into memory.
  std::int64_t MaxDecodedBytes() const;
  void ReadAll();
  // Decodes the rows into the buffers that rowFor returns (PixelBytes() * width bytes each),
  // asking for row y just before it is decoded, so that memory can grow with the data actually
  // read; an interlaced file asks for every row first. Then reads to IEND.
  void ReadRows(const std::function<unsigned char*(std::uint32_t)>& rowFor,
                const std::function<void(double)>& progress);
  // The same in steps: StartRows, then ReadRow for each row of each pass in order (Passes()
  // passes; an interlaced file's later passes fill in rows already read), then EndRows, which
  // reads to IEND and adds the chunks after the image data to the info.
  void StartRows();
  int Passes() const;
  void ReadRow(unsigned char* row);
  void EndRows();

  const std::string& path() const { return path_; }

  struct State;  // the plain record that libpng's callbacks work on (png_reader.cpp)

 private:
  std::string path_;
  State* s_;
  PngInfo info_;
};

// Writes a PNG described by `info` (never interlaced) to an open file, row after row.
class PngEncoder {
 public:
  // `name` is used in messages. Writes everything up to the image data.
  PngEncoder(std::FILE* file, const std::string& name, const PngInfo& info);
  ~PngEncoder();
  PngEncoder(const PngEncoder&) = delete;
  PngEncoder& operator=(const PngEncoder&) = delete;

  // Rows in order, top to bottom, info.PixelBytes() * info.width bytes each.
  void WriteRow(const unsigned char* row);
  // After the last row: writes those of `later` placed after the image data, then IEND, and
  // flushes.
  void Finish(const std::vector<PngChunk>& later);

  struct State;  // as PngDecoder's

 private:
  std::string name_;
  State* s_;
};

// The whole image at once, for the demo and the tests: reads any PNG into a PixelBuffer of
// info->PixelBytes() bytes a pixel; writes one (through OutputFile: a temporary file renamed).
PixelBuffer ReadPng(const std::string& path, PngInfo* info = nullptr);
void WritePng(const std::string& path, const PngInfo& info, const PixelBuffer& image);

}  // namespace qzxf_cli

#endif  // QZXF_STRETCH_PNG_CODEC_H_
