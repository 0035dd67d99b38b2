// tools/qzxf-stretch/arguments.h
//
// The command line of qzxf-stretch and the size arithmetic, as pure functions: nothing here
// touches a file, the terminal or the environment, so every rule is unit-tested on its own
// (arguments_test.cpp).

#ifndef QZXF_STRETCH_ARGUMENTS_H_
#define QZXF_STRETCH_ARGUMENTS_H_

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace qzxf_cli {

// The library's coordinates are 32-bit: a side is at most this.
constexpr std::int64_t kMaxSide = std::numeric_limits<std::int32_t>::max();

// A mistake on the command line: reported with a pointer to --help, exit status 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The size asked for, before the source's size is known.
struct SizeRequest {
  enum Kind { kExact, kWidth, kHeight, kPercent } kind = kExact;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t percentNum = 0;  // the percentage is percentNum / percentDen
  std::int64_t percentDen = 1;
  bool fit = false;  // kExact only: the largest size in proportion inside width x height
  // Never larger than the source: a size that would make either side larger keeps the source's.
  bool shrinkOnly = false;
  std::string text;  // as written, for messages
};

struct Options {
  std::vector<std::string> files;  // positional arguments
  std::string input;
  std::string output;
  std::string batch;                // --batch: the output pattern, with %s for an input's stem
  std::vector<std::string> inputs;  // with --batch: the inputs
  SizeRequest size;                 // with input and output: the size asked for
  bool mirrorX = false;
  bool mirrorY = false;
  bool verbose = false;
  bool help = false;
  bool version = false;
  bool progress = true;
  double progressDelay = -1;  // seconds before the progress line appears; -1: the default
  // QZXF_PAUSE_AFTER, for tests: wait for a signal once this many rows or tiles are written
  // (pause_point.h); 0: never.
  std::int64_t pauseAfter = 0;
  int threads = 0;
  int blockWidth = 0;
  int blockHeight = 0;
  std::int64_t maxPixels = 0;  // 0: no limit of its own
  std::string format;          // --format, lower case; empty: from the output's extension
  int quality = 92;            // JPEG quality
  // A Deep Zoom output (OUT.dzi): its tiles' size, overlap and format ("jpeg" or "png").
  int tileSize = 254;
  int overlap = 1;
  std::string tileFormat = "jpeg";
  // A TIFF result: --compression (none, lzw, deflate, zstd, jpeg, packbits or keep), --tile WxH
  // or --strips (neither: the source's layout), --bigtiff, --resolution scale.
  std::string compression = "keep";
  int tileWidth = 0;
  int tileHeight = 0;
  bool strips = false;
  bool bigTiff = false;
  bool scaleResolution = false;
  int subsampling = 0;    // JPEG chroma subsampling: 444, 422, 420; 0: the source's
  bool lossless = false;  // WebP: lossless whatever the source
  // --pyramid: a tiled TIFF of the full image and its reduced levels; --subifd: those as SubIFDs
  // of the full image.
  bool pyramid = false;
  bool subIfd = false;
};

// Whether `path` names a Deep Zoom output (the extension .dzi, in any case).
bool IsDeepZoomPath(const std::string& path);

// Parses argv[1..argc-1]. Throws UsageError.
Options ParseArguments(int argc, const char* const* argv);

// Seconds with up to three decimals, such as 0 or 1.5 (--progress-delay).
double ParseSeconds(const std::string& text, const std::string& what);

// A whole number from 1 to 2^62 (QZXF_PAUSE_AFTER).
std::int64_t ParseCount(const std::string& text, const std::string& what);

// A size argument: WxH, Wx, xH or P% (P with up to three decimals), each with an optional '>'
// after it for shrink only (WxH> also fits in the box).
SizeRequest ParseSize(const std::string& text);

// round(a * b / c) for non-negative a, b and positive c with a * b < 2^62.
std::int64_t RoundedRatio(std::int64_t a, std::int64_t b, std::int64_t c);

// The destination size for a source of sw x sh pixels; sides over kMaxSide throw UsageError.
struct Size {
  std::int64_t width = 0;
  std::int64_t height = 0;
};
Size ResolveSize(const SizeRequest& size, std::int64_t sw, std::int64_t sh);

// a * b, or the largest value if that overflows (non-negative a and b).
std::int64_t SaturatingProduct(std::int64_t a, std::int64_t b);

// Why --max-pixels `limit` (0: none) refuses a source of sw x sh pixels or a result of dw x dh
// (`result` names it, such as "the result"), or an empty text if it does not.
std::string PixelLimitPassed(std::int64_t limit, std::int64_t sw, std::int64_t sh, std::int64_t dw,
                             std::int64_t dh, const char* result);

// Such as "12.5 MiB".
std::string Bytes(std::int64_t n);

}  // namespace qzxf_cli

#endif  // QZXF_STRETCH_ARGUMENTS_H_
