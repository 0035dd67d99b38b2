// tools/qzxf-stretch/jpeg_codec.h
//
// What the JPEG reader and writer share of libjpeg: the error manager, the markers they name,
// and which of libjpeg's warnings lose pixels. libjpeg reports errors by longjmp: every call
// into it runs in a small function marked "longjmp region" that holds only trivially
// destructible locals, and the jump comes back there as a return code.
//
// A warning that means pixels were lost (a bad Huffman or arithmetic code, data that ends inside
// a scan, a lost restart marker) is an error: the file is refused rather than stretched into
// gray. The others (a missing end marker, stray bytes before a marker, a broken ICC chain, an
// unknown Adobe transform) are kept as messages for stderr and the image is read, as the common
// viewers do.

#ifndef QZXF_STRETCH_JPEG_CODEC_H_
#define QZXF_STRETCH_JPEG_CODEC_H_

#include <csetjmp>
#include <cstdio>
#include <string>
#include <vector>

// jpeglib.h needs size_t and FILE first.
#include <jpeglib.h>

namespace qzxf_cli {

constexpr int kJpegWarningsKept = 4;

// The error manager with the jump back, the message of the failure and the first distinct
// warnings; plain data, so a jump over it loses nothing.
struct JpegError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  int writeErrno;
  char warnings[kJpegWarningsKept][JMSG_LENGTH_MAX];
  int warningCount;  // distinct ones kept
  int warningsMore;  // and those past the kept ones
};

// Sets up `e` and points `err` (a cinfo's err) at it.
void SetUpErrors(JpegError& e, jpeg_error_mgr*& err);
// The warnings kept, one line each ("and N more" last).
std::vector<std::string> JpegWarnings(const JpegError& e);

constexpr int kJpegExifMarker = JPEG_APP0 + 1;  // also XMP
constexpr int kJpegIccMarker = JPEG_APP0 + 2;
constexpr int kJpegAdobeMarker = JPEG_APP0 + 14;
// The identifiers that open an EXIF and an XMP APP1 marker.
constexpr char kJpegExifId[] = "Exif\0";  // and one more zero
constexpr std::size_t kJpegExifIdBytes = 6;
constexpr char kJpegXmpId[] = "http://ns.adobe.com/xap/1.0/";  // and its zero
constexpr std::size_t kJpegXmpIdBytes = sizeof kJpegXmpId;

}  // namespace qzxf_cli

#endif  // QZXF_STRETCH_JPEG_CODEC_H_
