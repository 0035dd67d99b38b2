// tools/qzxf-stretch/testing/tiff_test.cpp
//
// The TIFF glue's pure rules: the worst case of each codec (which decides BigTIFF) against what
// libtiff's codecs make of incompressible data, and the descriptions that state a geometry,
// rewritten or left out.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "support/seed.h"
#include "tiff_io.h"

namespace qzxf_cli {
namespace {

// The bytes libtiff's codec makes of one strip of `rows` rows of `width` samples.
std::uint64_t EncodedBytes(int compression, int bits, std::uint32_t width, std::uint32_t rows,
                           const std::vector<unsigned char>& data) {
  const std::string path = testing::TempDir() + "qzxf_worst_case.tif";
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  EXPECT_NE(tif, nullptr);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, rows);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC,
               bits == 1 ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
  // One strip holds the whole image, so the byte count of strip 0 covers all of the data.
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows);
  // The quality is a pseudo-tag of the JPEG codec, known only once the compression is set. 100
  // quantises least and so gives the largest output.
  if (compression == COMPRESSION_JPEG) {
    TIFFSetField(tif, TIFFTAG_JPEGQUALITY, 100);
  }
  EXPECT_GE(TIFFWriteEncodedStrip(tif, 0, const_cast<unsigned char*>(data.data()),
                                  static_cast<tmsize_t>(data.size())),
            0);
  TIFFWriteDirectory(tif);
  TIFFClose(tif);
  // The count is read back from the finished file: it is the encoded size of the strip alone,
  // without the file's header and directory.
  tif = TIFFOpen(path.c_str(), "r");
  const std::uint64_t bytes = TIFFGetStrileByteCount(tif, 0);
  TIFFClose(tif);
  std::remove(path.c_str());
  return bytes;
}

TEST(TiffWorstCase, BoundsWhatEachCodecMakesOfIncompressibleData) {
  // One generator feeds the codecs and widths in turn, so leaving out a codec changes the data of
  // those after it.
  std::mt19937_64 random(qzxf_test::CaseSeed(0));
  struct Case {
    const char* name;
    int compression, bits;
  } cases[] = {{"none", COMPRESSION_NONE, 8}, {"PackBits", COMPRESSION_PACKBITS, 8},
               {"LZW", COMPRESSION_LZW, 8},   {"Deflate", COMPRESSION_ADOBE_DEFLATE, 8},
               {"ZSTD", COMPRESSION_ZSTD, 8}, {"LZMA", COMPRESSION_LZMA, 8},
               {"JPEG", COMPRESSION_JPEG, 8}, {"CCITT group 4", COMPRESSION_CCITTFAX4, 1}};
  for (const Case& c : cases) {
    // libtiff can be built without some codecs; those are skipped.
    if (!TIFFIsCODECConfigured(static_cast<std::uint16_t>(c.compression))) {
      continue;
    }
    for (std::uint32_t width : {16u, 333u, 2048u}) {
      const std::uint32_t rows = 64;
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(width) + " wide, " +
                   qzxf_test::Rerun(0));
      // Rows are padded to whole bytes: 333 pixels of 1 bit take 42 bytes.
      const std::size_t rowBytes = (width * static_cast<std::size_t>(c.bits) + 7) / 8;
      std::vector<unsigned char> data(rowBytes * rows);
      for (unsigned char& b : data) {
        b = static_cast<unsigned char>(random());
      }
      // The strip is one unit of 64 rows. For PackBits at width 16 the bound is 1024 + 1024 / 128
      // + 64 = 1096 bytes.
      EXPECT_LE(EncodedBytes(c.compression, c.bits, width, rows, data),
                WorstCompressedBytes(c.compression, data.size(), 1, rows));
    }
  }
}

TEST(TiffWorstCase, DecidesTheClassicLimit) {
  const std::uint64_t gib = std::uint64_t{1} << 30;
  struct Case {
    int compression;
    std::uint64_t raw;
    bool beyond;
  } cases[] = {
      // 3.23 GiB of noise grows past 4 GiB under LZW: its raw size alone does not tell.
      {COMPRESSION_LZW, gib * 323 / 100, true}, {COMPRESSION_LZW, gib * 2, false},
      {COMPRESSION_NONE, gib * 39 / 10, false}, {COMPRESSION_ADOBE_DEFLATE, gib * 399 / 100, true},
      {COMPRESSION_JPEG, gib * 11 / 10, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.compression) + ", " + std::to_string(c.raw) + " bytes");
    EXPECT_EQ(WorstCompressedBytes(c.compression, c.raw, 1000, 256) > 0xffffffffu, c.beyond);
  }
}

// Without all pages, a shape is kept only if its numbers besides height and width multiply to 1 or
// to the sample count: 3 passes as planes of three samples, 5 fails with one. ImageJ text is then
// dropped only if it counts more than one page, OME-XML in any case. Physical sizes grow as pixels
// get fewer: 0.5 * 40 / 13 = 1.538...
TEST(TiffDescriptions, StatedGeometryRewrittenOrLeftOut) {
  const TiffGeometry g{40, 30, 13, 7, false, false};  // 40x30 stretched to 13x7
  struct Case {
    std::string text;
    int samples;
    bool allPages;
    std::string want;  // empty: left out, with a note
  } cases[] = {
      {R"({"shape": [30, 40]})", 1, true, R"({"shape": [7, 13]})"},
      {R"({"shape": [30, 40, 3], "axes": "YXS"})", 3, true,
       R"({"shape": [7, 13, 3], "axes": "YXS"})"},
      {R"({"shape": [3, 30, 40]})", 3, false, R"({"shape": [3, 7, 13]})"},  // planes
      {R"({"shape": [5, 30, 40]})", 1, true, R"({"shape": [5, 7, 13]})"},   // every page
      {R"({"shape": [5, 30, 40]})", 1, false, ""},                          // pages left out
      {R"({"shape": [31, 40]})", 1, true, ""},                              // not this image
      {"ImageJ=1.11a\nimages=3\nslices=3\n", 1, true, "ImageJ=1.11a\nimages=3\nslices=3\n"},
      {"ImageJ=1.11a\nimages=3\nslices=3\n", 1, false, ""},
      {"ImageJ=1.11a\nunit=um\n", 1, false, "ImageJ=1.11a\nunit=um\n"},
      {R"(<OME><Image><Pixels SizeX="40" SizeY="30" PhysicalSizeX="0.5" PhysicalSizeY="2"/>)", 1,
       true,
       R"(<OME><Image><Pixels SizeX="13" SizeY="7" PhysicalSizeX="1.5384615384615385" )"
       R"(PhysicalSizeY="8.5714285714285712"/>)"},
      {R"(<OME><Pixels SizeX="40" SizeY="30"/>)", 1, false, ""},
      {"a scan of a map", 1, false, "a scan of a map"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string note;
    EXPECT_EQ(DescriptionFor(c.text, g, c.samples, c.allPages, &note), c.want);
    // A note must come exactly when the description is left out. No case has an empty input, so an
    // empty result can only mean that.
    EXPECT_EQ(note.empty(), !c.want.empty()) << note;
  }
}

}  // namespace
}  // namespace qzxf_cli
