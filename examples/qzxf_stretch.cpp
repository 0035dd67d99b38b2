// examples/qzxf_stretch.cpp
//
// qzxf-stretch: stretches a PNG to a given size with the library's one-call qzxf::Stretch,
// keeping everything else of the file (png_io.h), optionally mirrored, on several threads and
// with the source served in tiles. With no file arguments it draws a test card and writes a
// contact sheet of it, qzxf-demo.png. Exit status: 0 done, 1 failed, 2 bad usage.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "demo.h"
#include "output_file.h"
#include "png_io.h"
#include "qzxform/image.h"
#include "row_tiles.h"

namespace {

using namespace qzxf_example;

// Runs the command line: draws the demo sheet when no files are named, otherwise stretches one PNG
// into another. ParseArguments fills Options, and RunStretch reads the header, resolves the size
// against it, and checks pixel count, file length and memory before it allocates the images. The
// decoded rows go into a RowStore, which RowTiles serves to qzxf::Stretch; the result is then
// written row by row and committed last. Errors travel as exceptions to main, which turns
// UsageError into status 2 and other standard exceptions into status 1.
const char kProgram[] = "qzxf-stretch";
const char kDemoOutput[] = "qzxf-demo.png";
// The library's coordinates are 32-bit: a side is at most this.
constexpr std::int64_t kMaxSide = std::numeric_limits<std::int32_t>::max();

// The text is a printf format, so a literal percent sign is doubled. The arguments follow the
// order of the placeholders: the demo's file name, then the largest side.
void PrintUsage(std::FILE* to) {
  std::fprintf(
      to,
      "usage: qzxf-stretch IN.png OUT.png WIDTH HEIGHT [options]\n"
      "       qzxf-stretch IN.png OUT.png SIZE [options]\n"
      "       qzxf-stretch [--block WxH] [--threads N] [--verbose]\n"
      "\n"
      "Stretches IN.png to a new size and writes OUT.png. Each pixel of the result is the\n"
      "source pixel under its centre (point sampling, no blending). Only the size changes:\n"
      "OUT.png keeps IN.png's colour type and bit depth, its palette and transparency, its\n"
      "colour chunks (gAMA, cHRM, sRGB, iCCP, sBIT, bKGD), pHYs, its text (tEXt, zTXt, iTXt)\n"
      "and eXIf, and other chunks marked safe to copy; tIME, hIST and sCAL are dropped, and an\n"
      "interlaced file is written without interlacing. '-' is standard input or output.\n"
      "\n"
      "SIZE is one of\n"
      "  WxH       exactly W x H pixels (the same as WIDTH HEIGHT)\n"
      "  Wx, xH    that width or that height, the other side in proportion\n"
      "  P%%        P percent of both sides (P may have decimals: 12.5%%)\n"
      "  WxH with --fit: the largest size in proportion that fits in W x H\n"
      "A side computed in proportion is rounded to the nearest pixel, and at least 1.\n"
      "\n"
      "With no file arguments, draws a test card and writes %s: the card as\n"
      "drawn, mirrored left-right and top-bottom (top row), and at double size, 5/7\n"
      "size and half size (bottom row).\n"
      "\n"
      "options:\n"
      "  --fit            WxH is a box to fit in, keeping the proportions\n"
      "  --mirror-x       mirror left and right\n"
      "  --mirror-y       mirror top and bottom\n"
      "  --threads N      stretch on N threads (default 0: one per core)\n"
      "  --block WxH      serve the source to the library in tiles of W x H pixels\n"
      "                   (default: bands of whole rows)\n"
      "  --max-pixels N   refuse a source or result of more than N pixels\n"
      "  --no-progress    no progress line (shown on a terminal for work over a second)\n"
      "  --verbose        report sizes, formats and the source tiles used on stderr\n"
      "  --help           print this help and exit\n"
      "\n"
      "Sides are 1 to %" PRId64
      " pixels; a larger image is refused before anything is allocated\n"
      "if it cannot be held in the memory at hand, or if the file is too short to hold it.\n"
      "OUT.png appears only when complete: it is written to a temporary file next to it and\n"
      "renamed; a replaced file keeps its mode; a symbolic link is written through; a file of\n"
      "several hard links, a FIFO or a device is written in place.\n",
      kDemoOutput, kMaxSide);
}

// A mistake on the command line: reported with a pointer to --help, exit status 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The size asked for, before the source's size is known.
struct SizeRequest {
  // Tells which fields count: kWidth and kHeight leave the other side at 0 until ResolveSize
  // computes it, and kPercent uses neither side.
  enum Kind { kExact, kWidth, kHeight, kPercent } kind = kExact;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t percentNum = 0;  // the percentage is percentNum / percentDen
  std::int64_t percentDen = 1;
  // The size as typed, kept for error messages.
  std::string text;
};

struct Options {
  std::vector<std::string> files;  // positional arguments
  bool mirrorX = false;
  bool mirrorY = false;
  bool fit = false;
  bool verbose = false;
  bool help = false;
  bool progress = true;
  // 0 becomes the number of cores in RunStretch, or 1 when that number is unknown.
  int threads = 0;
  // ParseBlock sets both block sides together and to at least 1, so they are either both 0 (no
  // tiles asked for) or both positive.
  int blockWidth = 0;
  int blockHeight = 0;
  std::int64_t maxPixels = 0;  // 0: no limit of its own
};

// Rejects the empty string, signs and spaces, so what passes can go to std::stoll without further
// checks on its form.
bool AllDigits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// A whole number from `low` to `high`, digits only.
std::int64_t ParseNumber(const std::string& text, const std::string& what, std::int64_t low,
                         std::int64_t high) {
  const std::string expected =
      what + " must be a whole number from " + std::to_string(low) + " to " + std::to_string(high);
  if (!AllDigits(text)) {
    throw UsageError(expected + ", not '" + text + "'");
  }
  // Leading zeros do not count towards the length: "007" has one significant digit. For a text of
  // zeros alone the search finds nothing, and the minimum keeps the last zero as the number.
  const std::size_t first = std::min(text.find_first_not_of('0'), text.size() - 1);
  // The length is tested first because 18 digits fit in 64 bits, so the std::stoll calls after it
  // cannot overflow and throw an exception of their own.
  if (text.size() - first > 18 || std::stoll(text) < low || std::stoll(text) > high) {
    throw UsageError(expected + ", not " + text);
  }
  return std::stoll(text);
}

// The upper bound kMaxSide is the largest 32-bit value, so the cast to int loses nothing.
int ParseSide(const std::string& text, const std::string& what) {
  return static_cast<int>(ParseNumber(text, what, 1, kMaxSide));
}

void ParseBlock(const std::string& text, Options& options) {
  // Splits at the first x. In "64x32x8" the height part is then "32x8", which ParseNumber refuses
  // because it is not digits only.
  const std::size_t cross = text.find_first_of("xX");
  if (cross == std::string::npos) {
    throw UsageError("--block needs a size WxH, such as 64x32, not '" + text + "'");
  }
  options.blockWidth = ParseSide(text.substr(0, cross), "the block width");
  options.blockHeight = ParseSide(text.substr(cross + 1), "the block height");
}

// A trailing percent sign decides for a percentage before any x is looked for. Otherwise the text
// is split at the first x, and an empty part means that side follows from the proportions.
SizeRequest ParseSize(const std::string& text) {
  SizeRequest size;
  size.text = text;
  const std::string expected =
      "SIZE must be WIDTHxHEIGHT, WIDTHx, xHEIGHT or a percentage such as 50%, not '" + text + "'";
  if (!text.empty() && text.back() == '%') {
    const std::string number = text.substr(0, text.size() - 1);
    const std::size_t dot = number.find('.');
    const std::string whole = number.substr(0, dot);
    const std::string fraction = dot == std::string::npos ? "" : number.substr(dot + 1);
    // Digits are needed on both sides of a decimal point, so ".5%" and "12.%" are refused. Nine
    // whole and three decimal digits keep percentNum below 10^12.
    if (!AllDigits(whole) || (dot != std::string::npos && !AllDigits(fraction)) ||
        fraction.size() > 3 || whole.size() > 9) {
      throw UsageError(expected);
    }
    size.kind = SizeRequest::kPercent;
    size.percentNum = std::stoll(whole);
    // Shifts the decimals into the numerator, so no floating point is involved: "12.5" starts as
    // 12 / 1 and ends as 125 / 10.
    for (char c : fraction) {
      size.percentNum = size.percentNum * 10 + (c - '0');
      size.percentDen *= 10;
    }
    // Without this test 0% would pass as a request for a 1 x 1 image, because ResolveSize raises a
    // computed side to at least 1.
    if (size.percentNum == 0) {
      throw UsageError("the percentage must be more than 0, not " + text);
    }
    return size;
  }
  const std::size_t cross = text.find_first_of("xX");
  if (cross == std::string::npos) {
    throw UsageError(expected);
  }
  const std::string w = text.substr(0, cross);
  const std::string h = text.substr(cross + 1);
  if (w.empty() && h.empty()) {
    throw UsageError(expected);
  }
  if (!w.empty()) {
    size.width = ParseSide(w, "the width");
  }
  if (!h.empty()) {
    size.height = ParseSide(h, "the height");
  }
  // An empty part was left at 0 above; the kind records which side is missing, so ResolveSize does
  // not have to interpret the 0.
  size.kind = w.empty()   ? SizeRequest::kHeight
              : h.empty() ? SizeRequest::kWidth
                          : SizeRequest::kExact;
  return size;
}

// Options and file names may be mixed in any order. The numbers of an option are range-checked as
// it is met; the count of file arguments and the combinations are checked once the loop is done.
Options ParseArguments(int argc, char** argv) {
  Options options;
  bool optionsEnded = false;
  // An option's value: "--name VALUE" or "--name=VALUE".
  auto value = [&](int& i, const std::string& arg, const char* name) -> std::string {
    // The "=" form leaves i alone. The separate form moves i on to the value, so that the loop
    // does not read it again as an argument of its own. An empty value, as in "--threads=", is
    // returned as it is and fails in the number parser.
    const std::string prefix = std::string(name) + "=";
    if (arg.rfind(prefix, 0) == 0) {
      return arg.substr(prefix.size());
    }
    if (i + 1 >= argc) {
      throw UsageError(std::string(name) + " needs a value");
    }
    return argv[++i];
  };
  // Accepts the bare name or the name followed by "=", so "--blocks" does not pass for "--block".
  auto is = [](const std::string& arg, const char* name) {
    return arg == name || arg.rfind(std::string(name) + "=", 0) == 0;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // "-5" is a (bad) size and "-" a file, not options.
    if (optionsEnded || arg.size() < 2 || arg[0] != '-' || (arg[1] >= '0' && arg[1] <= '9')) {
      options.files.push_back(arg);
    } else if (arg == "--") {
      // After "--" even names that begin with a dash are taken as files.
      optionsEnded = true;
    } else if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == "--mirror-x") {
      options.mirrorX = true;
    } else if (arg == "--mirror-y") {
      options.mirrorY = true;
    } else if (arg == "--fit") {
      options.fit = true;
    } else if (arg == "--no-progress") {
      options.progress = false;
    } else if (arg == "--verbose" || arg == "-v") {
      options.verbose = true;
    } else if (is(arg, "--block")) {
      // Tested before value() is called so that the message shows the expected form; value() would
      // say only that something is missing.
      if (arg == "--block" && i + 1 >= argc) {
        throw UsageError("--block needs a size WxH, such as 64x32");
      }
      ParseBlock(value(i, arg, "--block"), options);
    } else if (is(arg, "--threads")) {
      options.threads =
          static_cast<int>(ParseNumber(value(i, arg, "--threads"), "--threads", 0, 1024));
    } else if (is(arg, "--max-pixels")) {
      options.maxPixels = ParseNumber(value(i, arg, "--max-pixels"), "--max-pixels", 1,
                                      std::numeric_limits<std::int64_t>::max() / 4);
    } else {
      throw UsageError("unknown option '" + arg + "'");
    }
  }
  // Help is honoured whatever the number of file arguments, but a bad option anywhere on the line
  // has already thrown in the loop.
  if (options.help) {
    return options;
  }
  const std::size_t n = options.files.size();
  // Three arguments end in a SIZE, four in WIDTH and HEIGHT, and none selects the demo.
  if (n != 0 && n != 3 && n != 4) {
    throw UsageError("expected IN.png OUT.png WIDTH HEIGHT or IN.png OUT.png SIZE, got " +
                     std::to_string(n) + " argument" + (n == 1 ? "" : "s"));
  }
  // ParseNumber lets --max-pixels be no less than 1, so a nonzero maxPixels means that the option
  // was given.
  if (n == 0 && (options.mirrorX || options.mirrorY || options.fit || options.maxPixels)) {
    throw UsageError("--mirror-x, --mirror-y, --fit and --max-pixels need IN.png OUT.png SIZE");
  }
  return options;
}

// ---------------------------------------------------------------------------------------------
// Sizes

// round(a * b / c) for non-negative a, b and positive c with a * b < 2^62.
std::int64_t RoundedRatio(std::int64_t a, std::int64_t b, std::int64_t c) {
  // Adding half the divisor before dividing rounds to nearest, and doubling both sides keeps that
  // half a whole number. For 3 * 5 / 2 = 7.5 this is (30 + 2) / 4 = 8: halves go up. With a * b <
  // 2^62 the doubled product stays below 2^63.
  const std::uint64_t twice = 2 * static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b);
  return static_cast<std::int64_t>((twice + static_cast<std::uint64_t>(c)) /
                                   (2 * static_cast<std::uint64_t>(c)));
}

// Matters for sides computed from proportions or percentages; typed sides have already passed the
// same limit in ParseSide.
void CheckSide(std::int64_t side, const std::string& what) {
  if (side > kMaxSide) {
    throw UsageError(what + " comes to " + std::to_string(side) + " pixels, more than the " +
                     std::to_string(kMaxSide) + " a side that the library's coordinates allow");
  }
}

// The destination size for a source of sw x sh.
void ResolveSize(const SizeRequest& size, bool fit, std::int64_t sw, std::int64_t sh,
                 std::int64_t& dw, std::int64_t& dh) {
  if (fit && size.kind != SizeRequest::kExact) {
    throw UsageError("--fit needs a box WIDTHxHEIGHT, not '" + size.text + "'");
  }
  switch (size.kind) {
    case SizeRequest::kExact:
      dw = size.width;
      dh = size.height;
      if (fit) {
        // Width-limited when bw / sw <= bh / sh; the limited side takes the box exactly.
        if (size.width * sh <= size.height * sw) {
          // The ratios are compared by cross-multiplying, which avoids fractions. A 400x300 source
          // in a 200x200 box gives 200 * 300 <= 200 * 400, so the width stays 200 and the height
          // is 300 * 200 / 400 = 150. The lower clamp matters for thin images: 1000x1 in a 10x10
          // box would round to height 0 and becomes 1.
          dh = std::clamp<std::int64_t>(RoundedRatio(sh, size.width, sw), 1, size.height);
        } else {
          dw = std::clamp<std::int64_t>(RoundedRatio(sw, size.height, sh), 1, size.width);
        }
      }
      break;
    case SizeRequest::kWidth:
      dw = size.width;
      // Uses dw as just set: a 300x200 source asked for as "150x" gets 200 * 150 / 300 = 100 rows.
      dh = std::max<std::int64_t>(1, RoundedRatio(sh, dw, sw));
      break;
    case SizeRequest::kHeight:
      dh = size.height;
      dw = std::max<std::int64_t>(1, RoundedRatio(sw, dh, sh));
      break;
    case SizeRequest::kPercent:
      // The further 100 turns the percentage into a factor. 12.5% of 100 pixels is 100 * 125 /
      // 1000 = 12.5, rounded to 13. The two sides are rounded separately, so the proportions can
      // shift by a fraction of a pixel.
      dw = std::max<std::int64_t>(1, RoundedRatio(sw, size.percentNum, 100 * size.percentDen));
      dh = std::max<std::int64_t>(1, RoundedRatio(sh, size.percentNum, 100 * size.percentDen));
      break;
  }
  CheckSide(dw, size.text + ": the width");
  CheckSide(dh, size.text + ": the height");
}

// ---------------------------------------------------------------------------------------------
// Memory

// a * b, or the largest value if that overflows.
std::int64_t SaturatingProduct(std::int64_t a, std::int64_t b) {
  // For non-negative factors. Dividing the limit finds the overflow before it happens, and the
  // test for 0 protects that division. A saturated value stays saturated when it is multiplied
  // again by a positive number, so calls can be nested.
  const std::int64_t most = std::numeric_limits<std::int64_t>::max();
  return a != 0 && b > most / a ? most : a * b;
}

// The value of a line "key  N kB" of a /proc file, in bytes; -1 if there is none.
std::int64_t ReadKiB(const char* file, const char* key) {
  std::ifstream in(file);
  std::string line;
  // Lines are matched by prefix, which is why callers include the colon in the key. strtoll skips
  // the blanks before the number and stops at the unit. A file that cannot be opened yields no
  // lines, and so -1.
  const std::size_t length = std::strlen(key);
  while (std::getline(in, line)) {
    if (line.compare(0, length, key) == 0) {
      return std::strtoll(line.c_str() + length, nullptr, 10) * 1024;
    }
  }
  return -1;
}

// Returns -1 for a file that is missing or does not start with a number. The latter covers a
// control group without a limit, whose memory.max holds the word "max".
std::int64_t ReadNumber(const char* file) {
  std::ifstream in(file);
  std::int64_t value = -1;
  return in >> value ? value : -1;
}

// The bytes this process can still allocate, as far as the system tells: its address-space and
// data limits (less the stacks of `threads` threads), the memory of its control group, and the
// available memory and swap; less some room for libraries and buffers.
std::int64_t MemoryAtHand(int threads) {
  // Starts from no limit, and each figure that can be read may lower it. A figure that is
  // unavailable is skipped, not taken as zero.
  std::int64_t at = std::numeric_limits<std::int64_t>::max();
  struct rlimit limit;
  const std::int64_t mapped = ReadKiB("/proc/self/status", "VmSize:");
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && mapped >= 0) {
    struct rlimit stack;
    // Each thread is assumed to reserve a stack of the size of the stack limit, or 8 MiB when
    // there is none. These stacks count as address space: 4 threads at 8 MiB take 32 MiB off. With
    // one thread nothing is deducted.
    const std::int64_t stackBytes =
        getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY
            ? static_cast<std::int64_t>(stack.rlim_cur)
            : std::int64_t{8} << 20;
    at = std::min(at, static_cast<std::int64_t>(limit.rlim_cur) - mapped -
                          (threads > 1 ? threads * stackBytes : 0));
  }
  const std::int64_t data = ReadKiB("/proc/self/status", "VmData:");
  if (getrlimit(RLIMIT_DATA, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && data >= 0) {
    at = std::min(at, static_cast<std::int64_t>(limit.rlim_cur) - data);
  }
  const std::int64_t groupMax = ReadNumber("/sys/fs/cgroup/memory.max");
  const std::int64_t groupNow = ReadNumber("/sys/fs/cgroup/memory.current");
  // A groupMax of -1 stands for no limit or no such file, and neither may lower the result.
  if (groupMax > 0 && groupNow >= 0) {
    at = std::min(at, groupMax - groupNow);
  }
  const std::int64_t available = ReadKiB("/proc/meminfo", "MemAvailable:");
  const std::int64_t swap = ReadKiB("/proc/meminfo", "SwapFree:");
  if (available >= 0) {
    // Swap reads as -1 when its line is absent; it is raised to 0 so that it does not reduce the
    // total.
    at = std::min(at, available + std::max<std::int64_t>(swap, 0));
  } else {
    // Without a MemAvailable figure the whole physical memory serves as a rough upper bound,
    // whatever part of it is in use.
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page > 0) {
      at = std::min(at, SaturatingProduct(pages, page));
    }
  }
  // Holds back 16 MiB. The floor of 0 covers a process that is already near or over one of its
  // limits.
  return std::max<std::int64_t>(at - (std::int64_t{16} << 20), 0);
}

std::string Bytes(std::int64_t n) {
  char text[64];
  // Half of the 64-bit maximum is about 4 EiB. Saturated products land here, so they are not
  // printed as if they were exact sizes.
  if (n >= std::numeric_limits<std::int64_t>::max() / 2) {
    return "more than 4 EiB";
  }
  // A unit is used up to ten of the next one, which keeps small differences visible: 8 MiB prints
  // as 8192.0 KiB, and 20 MiB as 20.0 MiB.
  if (n < 10 * 1024) {
    std::snprintf(text, sizeof text, "%" PRId64 " bytes", n);
  } else if (n < 10 * 1024 * 1024) {
    std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(n) / 1024);
  } else if (n < std::int64_t{10} << 30) {
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(n) / (1 << 20));
  } else {
    std::snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(n) / (1 << 30));
  }
  return text;
}

// ---------------------------------------------------------------------------------------------
// Progress

// A progress line on standard error, shown only on a terminal and once the work has taken more
// than a second, redrawn at most ten times a second.
class Progress {
 public:
  explicit Progress(bool wanted)
      : enabled_(wanted && isatty(STDERR_FILENO)), start_(Clock::now()), last_(start_) {}
  // Also runs when an exception leaves RunStretch, so the line is cleared before main prints the
  // error.
  ~Progress() { Done(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void Report(const char* phase, double fraction) {
    if (!enabled_) {
      return;
    }
    const Clock::time_point now = Clock::now();
    // The first second stays silent. After that the first line appears at once and redraws are
    // spaced out, except that a fraction of 1 passes, so the end of a phase shows.
    if (now - start_ < std::chrono::seconds(1) ||
        (shown_ && now - last_ < std::chrono::milliseconds(100) && fraction < 1)) {
      return;
    }
    last_ = now;
    shown_ = true;
    // The carriage return rewrites the same line, and the escape sequence erases what a longer
    // earlier text left behind. The percentage is cut down below 99.5 and shown as 100 from there
    // on: 0.994 gives 99, 0.996 gives 100.
    std::fprintf(stderr, "\r%s: %s %3d%%\033[K", kProgram, phase,
                 static_cast<int>(fraction * 100 + 0.5 < 100 ? fraction * 100 : 100));
    std::fflush(stderr);
  }
  // Clears the line, if one was shown.
  void Done() {
    if (shown_) {
      std::fprintf(stderr, "\r\033[K");
      std::fflush(stderr);
      shown_ = false;
    }
  }

 private:
  using Clock = std::chrono::steady_clock;
  bool enabled_;
  bool shown_ = false;
  // Must stay declared before last_, which the constructor initializes from it; members are
  // initialized in the order of declaration.
  Clock::time_point start_;
  Clock::time_point last_;
};

// ---------------------------------------------------------------------------------------------
// The source rows, held in slabs of whole rows of tiles, each allocated when its first row is
// decoded: a file that ends early costs only the rows it held.
class RowStore {
 public:
  RowStore(std::uint32_t height, std::size_t rowBytes, std::uint32_t slabRows)
      : height_(height), rowBytes_(rowBytes), slabRows_(slabRows) {}

  // Allocates as needed; rows are asked for in order while decoding.
  unsigned char* Row(std::uint32_t y) {
    const std::size_t slab = y / slabRows_;
    if (slab >= slabs_.size()) {
      // Growing the vector moves the owning pointers but not the slabs, so row addresses handed
      // out earlier stay valid. New entries are null until one of their rows is asked for.
      slabs_.resize(slab + 1);
    }
    if (!slabs_[slab]) {
      // The last slab may be shorter. With 10 rows in slabs of 4, row 9 lies in slab 2, which gets
      // min(4, 10 - 8) = 2 rows.
      const std::uint32_t rows =
          std::min(slabRows_, height_ - static_cast<std::uint32_t>(slab) * slabRows_);
      slabs_[slab].reset(new unsigned char[rows * rowBytes_]);
    }
    return At(y);
  }
  // A row already allocated; safe on several threads at once.
  unsigned char* At(std::uint32_t y) const {
    // Reads the slab table without changing it, which is what permits concurrent calls; Row must
    // not run at the same time, because it can resize the table. With slabs of 4 rows, row 9 is
    // the second row of slab 2.
    return slabs_[y / slabRows_].get() + (y % slabRows_) * rowBytes_;
  }

 private:
  std::uint32_t height_;
  std::size_t rowBytes_;
  std::uint32_t slabRows_;
  std::vector<std::unique_ptr<unsigned char[]>> slabs_;
};

// The size aimed at for one slab, 8 MiB. A single row of tiles that is larger still gets a slab of
// its own.
constexpr std::size_t kSlabBytes = std::size_t{8} << 20;

int RunDemo(const Options& options) {
  const Image card = DrawTestCard();
  SheetStats stats;
  const Image sheet =
      ContactSheet(card, options.blockWidth, options.blockHeight, options.threads, &stats);
  // The name is fixed and relative, so the sheet goes to the current directory. The 3 is the
  // channel count of the RGB sheet.
  WritePng(kDemoOutput, PngInfo::EightBit(sheet.width, sheet.height, 3), sheet);
  std::printf("%s: wrote %s, a %dx%d contact sheet of the %dx%d test card\n", kProgram, kDemoOutput,
              sheet.width, sheet.height, card.width, card.height);
  if (options.verbose) {
    if (stats.tiles) {
      std::fprintf(stderr,
                   "%s: six stretches, the card served in %" PRId64 " tiles of %dx%d, %" PRId64
                   " tile requests\n",
                   kProgram, stats.tiles, options.blockWidth, options.blockHeight,
                   stats.tileRequests);
    } else {
      std::fprintf(stderr, "%s: six stretches, the card served as rows\n", kProgram);
    }
  }
  return 0;
}

int RunStretch(const Options& options) {
  const std::string& inPath = options.files[0];
  const std::string& outPath = options.files[1];
  SizeRequest size;
  if (options.files.size() == 4) {
    size.kind = SizeRequest::kExact;
    size.width = ParseSide(options.files[2], "WIDTH");
    size.height = ParseSide(options.files[3], "HEIGHT");
    // Rebuilds the size as one text, so that later messages read the same for both forms of the
    // command line.
    size.text = options.files[2] + "x" + options.files[3];
  } else {
    size = ParseSize(options.files[2]);
  }
  // ResolveSize makes the same test, but by then the source has been read and the error is
  // rethrown as a plain failure. Testing here keeps it a usage error with status 2.
  if (options.fit && size.kind != SizeRequest::kExact) {
    throw UsageError("--fit needs a box WIDTHxHEIGHT, not '" + size.text + "'");
  }
  // The clock for the one-second delay starts here, so it includes opening the files and reading
  // the header.
  Progress progress(options.progress);

  // Where the result goes is checked before any work; nothing is created yet.
  OutputFile output(outPath);
  const std::string inName = inPath == "-" ? "standard input" : inPath;
  // Reading from a terminal would wait for someone to type a PNG.
  if (inPath == "-" && isatty(STDIN_FILENO)) {
    throw std::runtime_error("standard input is a terminal; name an input file or redirect it");
  }
  PngReader reader(inPath);
  const PngInfo& info = reader.ReadInfo();
  const std::int64_t sw = info.width;
  const std::int64_t sh = info.height;
  const int pixelBytes = info.PixelBytes();
  std::int64_t dw = 0, dh = 0;
  // A size that fails here depends on the file as well as on the command line, so the usage error
  // becomes a runtime error that names the input, and the status is 1.
  try {
    ResolveSize(size, options.fit, sw, sh, dw, dh);
  } catch (const UsageError& e) {
    throw std::runtime_error(inName + ": " + e.what());
  }

  // Everything that the header claims is checked before anything depends on it.
  if (options.maxPixels) {
    // The saturating product makes a huge size compare as too large instead of wrapping round to a
    // small number.
    for (const auto& [w, h, what] : {std::tuple{sw, sh, "the source"}, {dw, dh, "the result"}}) {
      if (SaturatingProduct(w, h) > options.maxPixels) {
        throw std::runtime_error(inName + ": " + what + " of " + std::to_string(w) + "x" +
                                 std::to_string(h) + " pixels is more than --max-pixels " +
                                 std::to_string(options.maxPixels));
      }
    }
  }
  const std::int64_t sourceBytes = SaturatingProduct(SaturatingProduct(sw, sh), pixelBytes);
  const std::int64_t resultBytes = SaturatingProduct(SaturatingProduct(dw, dh), pixelBytes);
  // The bytes that the file's data must decode to, at the least: rows of packed samples after a
  // filter byte each, or with interlacing (rows of several passes) the samples alone.
  const int bitsPerPixel = info.Channels() * info.bitDepth;
  // For 10 pixels of 1 bit a plain row takes 1 + (10 + 7) / 8 = 3 bytes. Interlaced passes split
  // rows differently, so there the bits of the whole image are summed and divided by 8, which
  // gives a lower bound.
  const std::int64_t packedBytes = info.interlaced
                                       ? SaturatingProduct(sw * bitsPerPixel, sh) / 8
                                       : SaturatingProduct(1 + (sw * bitsPerPixel + 7) / 8, sh);
  // A negative MaxDecodedBytes is treated as not known. Up to 8 MiB the check is skipped as not
  // worth the extra buffering. Files without interlacing do not need it, since RowStore takes
  // memory as rows arrive.
  if (info.interlaced && reader.MaxDecodedBytes() < 0 && packedBytes > (std::int64_t{8} << 20)) {
    reader.ReadAll();  // a stream: its size must be known before every row is allocated
  }
  // Asked again because ReadAll may have made the answer known. If it is still negative, the
  // length check is left out.
  const std::int64_t canHold = reader.MaxDecodedBytes();
  if (canHold >= 0 && packedBytes > canHold) {
    throw std::runtime_error(inName + ": truncated or corrupt PNG: the header claims " +
                             std::to_string(sw) + "x" + std::to_string(sh) + " pixels (" +
                             Bytes(packedBytes) +
                             " of image data), more than the rest of the file " + "can hold (" +
                             Bytes(canHold) + " at the most)");
  }
  // hardware_concurrency may return 0 when the count cannot be determined; one thread is used
  // then.
  const int threads =
      options.threads ? options.threads : std::max(1, int(std::thread::hardware_concurrency()));
  // Besides the two images: libpng's rows and the last slab's rounding.
  const std::int64_t overhead = 4 * SaturatingProduct(std::max(sw, dw), pixelBytes);
  const std::int64_t most = std::numeric_limits<std::int64_t>::max();
  // Compares before adding, so that two large sizes give the maximum and not a negative sum that
  // would pass the memory test.
  const std::int64_t needed = sourceBytes > most - resultBytes ? most : sourceBytes + resultBytes;
  const std::int64_t atHand = MemoryAtHand(threads);
  if (needed > atHand - overhead) {
    throw std::runtime_error(inName + ": stretching " + std::to_string(sw) + "x" +
                             std::to_string(sh) + " to " + std::to_string(dw) + "x" +
                             std::to_string(dh) + " pixels of " + std::to_string(pixelBytes) +
                             (pixelBytes == 1 ? " byte" : " bytes") + " needs " + Bytes(needed) +
                             " of memory, and only " +
                             Bytes(std::max<std::int64_t>(atHand - overhead, 0)) + " is at hand");
  }

  // The source, decoded row by row into slabs of whole tile rows.
  const std::size_t rowBytes = static_cast<std::size_t>(sw) * pixelBytes;
  const int tileWidth = options.blockWidth
                            ? static_cast<int>(std::min<std::int64_t>(options.blockWidth, sw))
                            : static_cast<int>(sw);
  // Without --block the unit is a single row, so a slab can hold whatever number of rows fits.
  const std::uint32_t tileRows =
      options.blockHeight
          ? static_cast<std::uint32_t>(std::min<std::int64_t>(options.blockHeight, sh))
          : 1;
  // Takes as many whole rows of tiles as fit in 8 MiB, at least one, and no more rows than the
  // image has. With 4000-byte rows and 32-row tiles, 8388608 / 128000 = 65 rows of tiles, or 2080
  // rows. Slabs are separate allocations, so a tile that crossed from one to the next could not be
  // read with a constant row stride.
  const std::uint32_t slabRows = static_cast<std::uint32_t>(std::min<std::int64_t>(
      sh, tileRows * std::max<std::size_t>(1, kSlabBytes / (rowBytes * tileRows))));
  // Without --block a tile is a whole slab: full width and slabRows high.
  const int tileHeight =
      options.blockHeight ? static_cast<int>(tileRows) : static_cast<int>(slabRows);
  RowStore rows(info.height, rowBytes, slabRows);
  // Decoding finishes before the stretch starts. From then on the rows are fetched with At, which
  // requires that their slabs exist.
  reader.ReadRows([&](std::uint32_t y) { return rows.Row(y); },
                  [&](double f) { progress.Report("reading", f); });

  // The stretch, in one call.
  std::unique_ptr<unsigned char[]> result(new unsigned char[static_cast<std::size_t>(resultBytes)]);
  // RowTiles gets its rows through a lambda that refers to the local RowStore, so that store must
  // live until the stretch is done.
  RowTiles tiles([&](std::uint32_t y) { return rows.At(y); }, static_cast<std::ptrdiff_t>(rowBytes),
                 pixelBytes, tileWidth, tileHeight);
  qzxf::Image source(static_cast<int>(sw), static_cast<int>(sh), pixelBytes);
  source.AddTiledPlane(tileWidth, tileHeight, tiles);
  const qzxf::Image destination =
      qzxf::Image::Packed(result.get(), static_cast<int>(dw), static_cast<int>(dh), pixelBytes);
  qzxf::StretchOptions stretch;
  stretch.mirrorX = options.mirrorX;
  stretch.mirrorY = options.mirrorY;
  stretch.threads = threads;
  stretch.progress = [&](double f) {
    progress.Report("stretching", f);
    return true;
  };
  qzxf::Stretch(source, destination, stretch);

  // The result, with everything else of the source.
  PngInfo outInfo = info;  // now with the chunks after the image data
  // Changes the copy; info still describes the source for the report below.
  outInfo.width = static_cast<std::uint32_t>(dw);
  outInfo.height = static_cast<std::uint32_t>(dh);
  outInfo.interlaced = false;
  const std::string outName = outPath == "-" ? "standard output" : outPath;
  {
    // The inner block destroys the writer before the output is committed. If a row or Finish
    // throws, Commit is not reached.
    PngWriter writer(output.Open(), outName, outInfo);
    const std::size_t outRowBytes = static_cast<std::size_t>(dw) * pixelBytes;
    for (std::int64_t y = 0; y < dh; ++y) {
      writer.WriteRow(result.get() + static_cast<std::size_t>(y) * outRowBytes);
      // Reports after every 64th row (63, 127 and so on), which keeps clock reads out of most
      // iterations.
      if ((y & 63) == 63) {
        progress.Report("writing", static_cast<double>(y) / static_cast<double>(dh));
      }
    }
    writer.Finish();
  }
  output.Commit();
  // Clears the progress line before the report goes to the same terminal.
  progress.Done();
  if (options.verbose) {
    std::fprintf(stderr, "%s: %s -> %" PRId64 "x%" PRId64 "%s%s on %d thread%s, written to %s\n",
                 kProgram, info.Describe().c_str(), dw, dh,
                 options.mirrorX ? ", mirrored left-right" : "",
                 options.mirrorY ? ", mirrored top-bottom" : "", threads, threads == 1 ? "" : "s",
                 output.Describe().c_str());
    // The tile count is widened to 64 bits before the multiplication, because small tiles on a
    // large image can exceed 32 bits.
    std::fprintf(stderr,
                 "%s: the source served in %" PRId64 " tiles of %dx%d, %" PRId64
                 " tile requests; %zu chunks kept\n",
                 kProgram, std::int64_t{source.TilesAcross(0)} * source.TilesDown(0), tileWidth,
                 tileHeight, tiles.requests(), outInfo.chunks.size());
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
    // ParseArguments has ensured 0, 3 or 4 files, so RunStretch can index the first three without
    // testing.
    return options.files.empty() ? RunDemo(options) : RunStretch(options);
  } catch (const UsageError& e) {
    // This handler has to come first: UsageError derives from std::runtime_error, and the
    // std::exception handler would otherwise take it and return 1.
    std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", kProgram, e.what(),
                 kProgram);
    return 2;
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "%s: out of memory\n", kProgram);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", kProgram, e.what());
  }
  // Reached after the last two handlers, which print their message and fall through to the failure
  // status.
  return 1;
}
