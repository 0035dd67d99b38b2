// examples/qzxf_stretch.cpp
//
// qzxf-stretch: stretches a PNG to a given size with the library's stretch engine, optionally
// mirrored and with the source served in tiles. With no file arguments it draws a test card and
// writes a contact sheet of it, qzxf-demo.png. Exit status: 0 done, 1 failed, 2 bad usage.
#include <cstdio>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "demo.h"
#include "image.h"
#include "image_site.h"
#include "png_io.h"

namespace {

using namespace qzxf_example;

const char kProgram[] = "qzxf-stretch";
const char kDemoOutput[] = "qzxf-demo.png";

void PrintUsage(std::FILE* to) {
  std::fprintf(to,
               "usage: qzxf-stretch IN.png OUT.png WIDTH HEIGHT [options]\n"
               "       qzxf-stretch [--block WxH] [--verbose]\n"
               "\n"
               "Stretches IN.png to WIDTH x HEIGHT pixels and writes OUT.png. Each pixel of the\n"
               "result is the source pixel under its centre (point sampling, no blending).\n"
               "IN.png may be gray, gray+alpha, RGB or RGBA, of any bit depth, or a palette\n"
               "image (read as RGB or RGBA); OUT.png has 8-bit samples and IN.png's channels.\n"
               "\n"
               "With no file arguments, draws a test card and writes %s: the card as\n"
               "drawn, mirrored left-right and top-bottom (top row), and at double size, 5/7\n"
               "size and half size (bottom row).\n"
               "\n"
               "options:\n"
               "  --mirror-x      mirror left and right\n"
               "  --mirror-y      mirror top and bottom\n"
               "  --block WxH     serve the source to the library in tiles of W x H pixels\n"
               "                  (default: the whole image as one block)\n"
               "  --verbose       report sizes and the source blocks used on stderr\n"
               "  --help          print this help and exit\n"
               "\n"
               "Sizes are 1 to %d pixels a side and at most %lld pixels in all.\n"
               "OUT.png is written to a temporary file first and appears only when complete.\n",
               kDemoOutput, kMaxSide, static_cast<long long>(kMaxPixels));
}

// A mistake on the command line: reported with a pointer to --help, exit status 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Options {
  std::vector<std::string> files;  // positional arguments
  bool mirrorX = false;
  bool mirrorY = false;
  bool verbose = false;
  bool help = false;
  int blockWidth = 0;
  int blockHeight = 0;
};

// A whole number from 1 to kMaxSide, digits only.
int ParseSide(const std::string& text, const std::string& what) {
  const std::string expected =
      what + " must be a whole number from 1 to " + std::to_string(kMaxSide);
  if (text.empty() || text.size() > 9 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    throw UsageError(expected + ", not '" + text + "'");
  }
  const long value = std::stol(text);
  if (value < 1 || value > kMaxSide) {
    throw UsageError(expected + ", not " + text);
  }
  return static_cast<int>(value);
}

void ParseBlock(const std::string& text, Options& options) {
  const std::size_t cross = text.find_first_of("xX");
  if (cross == std::string::npos) {
    throw UsageError("--block needs a size WxH, such as 64x32, not '" + text + "'");
  }
  options.blockWidth = ParseSide(text.substr(0, cross), "the block width");
  options.blockHeight = ParseSide(text.substr(cross + 1), "the block height");
}

Options ParseArguments(int argc, char** argv) {
  Options options;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // "-5" is a (bad) size, not an option.
    if (optionsEnded || arg.size() < 2 || arg[0] != '-' || (arg[1] >= '0' && arg[1] <= '9')) {
      options.files.push_back(arg);
    } else if (arg == "--") {
      optionsEnded = true;
    } else if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == "--mirror-x") {
      options.mirrorX = true;
    } else if (arg == "--mirror-y") {
      options.mirrorY = true;
    } else if (arg == "--verbose" || arg == "-v") {
      options.verbose = true;
    } else if (arg == "--block") {
      if (i + 1 >= argc) {
        throw UsageError("--block needs a size WxH, such as 64x32");
      }
      ParseBlock(argv[++i], options);
    } else if (arg.rfind("--block=", 0) == 0) {
      ParseBlock(arg.substr(8), options);
    } else {
      throw UsageError("unknown option '" + arg + "'");
    }
  }
  if (options.help) {
    return options;
  }
  if (!options.files.empty() && options.files.size() != 4) {
    throw UsageError("expected IN.png OUT.png WIDTH HEIGHT, got " +
                     std::to_string(options.files.size()) + " argument" +
                     (options.files.size() == 1 ? "" : "s"));
  }
  if (options.files.empty() && (options.mirrorX || options.mirrorY)) {
    throw UsageError("--mirror-x and --mirror-y need IN.png OUT.png WIDTH HEIGHT");
  }
  return options;
}

std::string Describe(const Image& image) {
  static const char* const kKinds[] = {"gray", "gray+alpha", "RGB", "RGBA"};
  return std::to_string(image.width) + "x" + std::to_string(image.height) + " " +
         kKinds[image.channels - 1];
}

std::string DescribeBlocks(const Options& options, const StretchStats& stats) {
  std::string text = options.blockWidth ? "in " + std::to_string(stats.tiles) + " tiles of " +
                                              std::to_string(options.blockWidth) + "x" +
                                              std::to_string(options.blockHeight)
                                        : "as one block";
  return text + ", " + std::to_string(stats.blockRequests) + " source block requests";
}

int RunDemo(const Options& options) {
  const Image card = DrawTestCard();
  StretchStats stats;
  const Image sheet = ContactSheet(card, options.blockWidth, options.blockHeight, &stats);
  WritePng(kDemoOutput, sheet);
  std::printf("%s: wrote %s, a %dx%d contact sheet of the %dx%d test card\n", kProgram, kDemoOutput,
              sheet.width, sheet.height, card.width, card.height);
  if (options.verbose) {
    std::fprintf(stderr, "%s: six stretches, the card served %s\n", kProgram,
                 DescribeBlocks(options, stats).c_str());
  }
  return 0;
}

int RunStretch(const Options& options) {
  const std::string& in = options.files[0];
  const std::string& out = options.files[1];
  StretchRequest request;
  request.width = ParseSide(options.files[2], "WIDTH");
  request.height = ParseSide(options.files[3], "HEIGHT");
  if (!SizeAllowed(request.width, request.height)) {
    throw UsageError(options.files[2] + "x" + options.files[3] + " is more than the " +
                     std::to_string(kMaxPixels) + " pixels this program accepts");
  }
  request.mirrorX = options.mirrorX;
  request.mirrorY = options.mirrorY;
  request.blockWidth = options.blockWidth;
  request.blockHeight = options.blockHeight;

  const Image source = ReadPng(in);
  StretchStats stats;
  const Image result = StretchImage(source, request, &stats);
  WritePng(out, result);
  if (options.verbose) {
    std::fprintf(
        stderr, "%s: %s -> %s%s%s, the source served %s\n", kProgram, Describe(source).c_str(),
        Describe(result).c_str(), options.mirrorX ? ", mirrored left-right" : "",
        options.mirrorY ? ", mirrored top-bottom" : "", DescribeBlocks(options, stats).c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options options = ParseArguments(argc, argv);
    if (options.help) {
      PrintUsage(stdout);
      return 0;
    }
    return options.files.empty() ? RunDemo(options) : RunStretch(options);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", kProgram, e.what(),
                 kProgram);
    return 2;
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "%s: out of memory\n", kProgram);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", kProgram, e.what());
  }
  return 1;
}
