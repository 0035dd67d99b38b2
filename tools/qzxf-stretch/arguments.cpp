// tools/qzxf-stretch/arguments.cpp
//
// The options, the size arguments and the sizes they come to.
#include "arguments.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <iterator>
#include <tuple>

namespace qzxf_cli {
namespace {

// The empty text is refused as well as any sign, space or point. This check comes first wherever
// text goes to std::stoll, which would itself accept leading spaces and a sign.
bool AllDigits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// A whole number from `low` to `high`, digits only.
std::int64_t ParseNumber(const std::string& text, const std::string& what, std::int64_t low,
                         std::int64_t high) {
  // Built before any check so that both throws below state the same range.
  const std::string expected =
      what + " must be a whole number from " + std::to_string(low) + " to " + std::to_string(high);
  if (!AllDigits(text)) {
    throw UsageError(expected + ", not '" + text + "'");
  }
  // Index of the first significant digit, so that leading zeros do not count towards the 18 digits
  // allowed below: "0007" gives 3. Text of zeros alone finds none, and the min keeps its last
  // zero: "000" gives 2. At most 18 digits reach std::stoll, which therefore cannot throw
  // out_of_range; the length test has to stay first in the condition.
  const std::size_t first = std::min(text.find_first_not_of('0'), text.size() - 1);
  if (text.size() - first > 18 || std::stoll(text) < low || std::stoll(text) > high) {
    throw UsageError(expected + ", not " + text);
  }
  return std::stoll(text);
}

// The upper bound kMaxSide is the largest 32-bit value, so the cast to int loses nothing.
int ParseSide(const std::string& text, const std::string& what) {
  return static_cast<int>(ParseNumber(text, what, 1, kMaxSide));
}

// Splits at the first x. A second one stays in the height and fails its digits check: "64x32x2"
// leaves "32x2". A missing side is an empty text, which fails the same way.
void ParseBlock(const std::string& text, Options& options) {
  const std::size_t cross = text.find_first_of("xX");
  if (cross == std::string::npos) {
    throw UsageError("--block needs a size WxH, such as 64x32, not '" + text + "'");
  }
  options.blockWidth = ParseSide(text.substr(0, cross), "the block width");
  options.blockHeight = ParseSide(text.substr(cross + 1), "the block height");
}

void ParseTile(const std::string& text, Options& options) {
  const std::size_t cross = text.find_first_of("xX");
  if (cross == std::string::npos) {
    throw UsageError("--tile needs a size WxH, such as 256x256, not '" + text + "'");
  }
  // TIFF's tiles are multiples of 16 on each side.
  const std::int64_t w = ParseNumber(text.substr(0, cross), "the tile width", 16, 65536);
  // Both sides are parsed and checked before either is stored. A stored width is at least 16, so
  // ParseArguments can read a nonzero tileWidth as "--tile was given".
  const std::int64_t h = ParseNumber(text.substr(cross + 1), "the tile height", 16, 65536);
  if (w % 16 != 0 || h % 16 != 0) {
    throw UsageError("--tile sides must be multiples of 16, not " + text);
  }
  options.tileWidth = static_cast<int>(w);
  options.tileHeight = static_cast<int>(h);
}

// Guards sides that were computed. A side typed by the user has already passed ParseSide, but the
// one derived from it can still be too long: a width of 2147483647 for a 100x200 source comes to a
// height of 4294967294.
void CheckSide(std::int64_t side, const std::string& what) {
  if (side > kMaxSide) {
    throw UsageError(what + " comes to " + std::to_string(side) + " pixels, more than the " +
                     std::to_string(kMaxSide) + " a side that the library's coordinates allow");
  }
}

}  // namespace

std::int64_t ParseCount(const std::string& text, const std::string& what) {
  return ParseNumber(text, what, 1, std::int64_t{1} << 62);
}

// Takes digits, optionally with a point and one to three more digits. Both parts must be there
// once a point is: ".5" and "1." are refused. The result is never negative, so it cannot be
// confused with the -1 that stands for the default in Options.
double ParseSeconds(const std::string& text, const std::string& what) {
  const std::size_t dot = text.find('.');
  const std::string whole = text.substr(0, dot);
  const std::string fraction = dot == std::string::npos ? "" : text.substr(dot + 1);
  if (!AllDigits(whole) || whole.size() > 6 || (dot != std::string::npos && !AllDigits(fraction)) ||
      fraction.size() > 3) {
    throw UsageError(what + " must be a number of seconds such as 0 or 1.5, not '" + text + "'");
  }
  double seconds = static_cast<double>(std::stoll(whole));
  double unit = 1;
  // Each digit weighs a tenth of the one before it: "1.25" is 1 + 2 * 0.1 + 5 * 0.01.
  for (char c : fraction) {
    unit /= 10;
    seconds += unit * (c - '0');
  }
  return seconds;
}

// Peels the argument from its end: first '>', then '%', and what is left must be a size with an x.
// The text is kept as written, '>' included, because later messages quote it.
SizeRequest ParseSize(const std::string& argument) {
  SizeRequest size;
  size.text = argument;
  const std::string expected =
      "SIZE must be WIDTHxHEIGHT, WIDTHx, xHEIGHT or a percentage such as "
      "50%, with '>' after it to shrink only, not '" +
      argument + "'";
  // '>' after the size: shrink only, as ImageMagick's geometry says it.
  size.shrinkOnly = !argument.empty() && argument.back() == '>';
  const std::string text = size.shrinkOnly ? argument.substr(0, argument.size() - 1) : argument;
  if (!text.empty() && text.back() == '%') {
    const std::string number = text.substr(0, text.size() - 1);
    const std::size_t dot = number.find('.');
    const std::string whole = number.substr(0, dot);
    const std::string fraction = dot == std::string::npos ? "" : number.substr(dot + 1);
    // The limits on length keep std::stoll and the scaling by up to 1000 below well inside 64
    // bits.
    if (!AllDigits(whole) || (dot != std::string::npos && !AllDigits(fraction)) ||
        fraction.size() > 3 || whole.size() > 9) {
      throw UsageError(expected);
    }
    size.kind = SizeRequest::kPercent;
    size.percentNum = std::stoll(whole);
    // Keeps the percentage as an exact fraction instead of a double. "12.5" starts as 12 / 1 and
    // becomes 125 / 10.
    for (char c : fraction) {
      size.percentNum = size.percentNum * 10 + (c - '0');
      size.percentDen *= 10;
    }
    // Tested after the decimals are in, so "0.5%" passes (5 / 10) while "0%" and "0.000%" do not.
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
  // A lone "x" gives neither side, so there is nothing to derive the other from.
  if (w.empty() && h.empty()) {
    throw UsageError(expected);
  }
  if (!w.empty()) {
    size.width = ParseSide(w, "the width");
  }
  if (!h.empty()) {
    size.height = ParseSide(h, "the height");
  }
  // The side left out decides the kind; its field stays 0 and ResolveSize computes it from the
  // source's proportions.
  size.kind = w.empty()   ? SizeRequest::kHeight
              : h.empty() ? SizeRequest::kWidth
                          : SizeRequest::kExact;
  // With '>' a full WxH becomes a box to fit in. The other kinds follow the source's proportions
  // anyway and need no fit.
  size.fit = size.shrinkOnly && size.kind == SizeRequest::kExact;
  return size;
}

// Works in two passes. The loop reads each argument by itself and checks its value; rules that
// involve several options or the number of positional arguments wait until after it, since options
// may come in any order and between the files. A repeated option that takes a value overwrites the
// earlier one.
Options ParseArguments(int argc, const char* const* argv) {
  Options options;
  bool optionsEnded = false;
  bool fit = false;
  bool deepZoomOption = false;
  bool shrinkOnly = false;
  // An option's value: "--name VALUE" or "--name=VALUE".
  auto value = [&](int& i, const std::string& arg, const char* name) -> std::string {
    // The "=" form may yield an empty value, which is left to the option's own check. The other
    // form takes the next argument whatever it looks like, even one starting with '-', and
    // advances the loop's i so that it is not read again as a file or an option.
    const std::string prefix = std::string(name) + "=";
    if (arg.rfind(prefix, 0) == 0) {
      return arg.substr(prefix.size());
    }
    if (i + 1 >= argc) {
      throw UsageError(std::string(name) + " needs a value");
    }
    return argv[++i];
  };
  // Matches the whole name or the name followed by "=", not a mere prefix. So "--tile" does not
  // catch "--tile-size=256", and the order of the branches below does not matter.
  auto is = [](const std::string& arg, const char* name) {
    return arg == name || arg.rfind(std::string(name) + "=", 0) == 0;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // "-5" is a (bad) size and "-" a file, not options.
    if (optionsEnded || arg.size() < 2 || arg[0] != '-' || (arg[1] >= '0' && arg[1] <= '9')) {
      options.files.push_back(arg);
    } else if (arg == "--") {
      // From here on every argument is positional, so a file name may begin with '-'. A second
      // "--" is then a file name too.
      optionsEnded = true;
    } else if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == "--version") {
      options.version = true;
    } else if (arg == "--mirror-x") {
      options.mirrorX = true;
    } else if (arg == "--mirror-y") {
      options.mirrorY = true;
    } else if (arg == "--fit") {
      fit = true;
    } else if (arg == "--lossless") {
      options.lossless = true;
    } else if (arg == "--shrink-only") {
      shrinkOnly = true;
    } else if (arg == "--no-progress") {
      options.progress = false;
    } else if (arg == "--verbose" || arg == "-v") {
      options.verbose = true;
    } else if (is(arg, "--block")) {
      // Caught here so that the message can show the form of a size; value() would only say that a
      // value is needed.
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
    } else if (is(arg, "--quality")) {
      options.quality =
          static_cast<int>(ParseNumber(value(i, arg, "--quality"), "--quality", 1, 100));
    } else if (is(arg, "--tile-size")) {
      // Only noted here, as the output's name may not have been read yet. The check against
      // OUT.dzi follows once the positional arguments are known.
      deepZoomOption = true;
      options.tileSize =
          static_cast<int>(ParseNumber(value(i, arg, "--tile-size"), "--tile-size", 1, 16384));
    } else if (is(arg, "--overlap")) {
      deepZoomOption = true;
      options.overlap =
          static_cast<int>(ParseNumber(value(i, arg, "--overlap"), "--overlap", 0, 16384));
    } else if (is(arg, "--tile-format")) {
      deepZoomOption = true;
      std::string format = value(i, arg, "--tile-format");
      std::transform(format.begin(), format.end(), format.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      if (format != "png" && format != "jpeg" && format != "jpg") {
        throw UsageError("--tile-format must be jpeg or png, not '" + format + "'");
      }
      // Folds the two spellings into one, so the option holds either "jpeg" or "png".
      options.tileFormat = format == "jpg" ? "jpeg" : format;
    } else if (is(arg, "--batch")) {
      options.batch = value(i, arg, "--batch");
      // Exactly one %s: the first and the last occurrence must be the same. "%s/%s.png" has them
      // at 0 and 3 and is refused.
      if (options.batch.find("%s") == std::string::npos ||
          options.batch.find("%s") != options.batch.rfind("%s")) {
        throw UsageError(
            "--batch needs an output name with one %s for each input's stem, such "
            "as 'small/%s.png', not '" +
            options.batch + "'");
      }
    } else if (is(arg, "--subsampling")) {
      const std::string text = value(i, arg, "--subsampling");
      if (text != "444" && text != "422" && text != "420") {
        throw UsageError("--subsampling must be 444, 422 or 420, not '" + text + "'");
      }
      // The text is one of three known numbers by now, so std::stoi cannot fail.
      options.subsampling = std::stoi(text);
    } else if (is(arg, "--progress-delay")) {
      options.progressDelay = ParseSeconds(value(i, arg, "--progress-delay"), "--progress-delay");
    } else if (is(arg, "--compression")) {
      options.compression = value(i, arg, "--compression");
      // Compared as written, unlike --format and --tile-format, which are lowered first: "LZW" is
      // refused.
      static const char* const kNames[] = {"none", "lzw",      "deflate", "zstd",
                                           "jpeg", "packbits", "keep"};
      if (std::find(std::begin(kNames), std::end(kNames), options.compression) ==
          std::end(kNames)) {
        throw UsageError(
            "--compression must be none, lzw, deflate, zstd, jpeg, packbits or keep, not '" +
            options.compression + "'");
      }
    } else if (is(arg, "--tile")) {
      ParseTile(value(i, arg, "--tile"), options);
    } else if (arg == "--strips") {
      options.strips = true;
    } else if (arg == "--pyramid") {
      options.pyramid = true;
    } else if (arg == "--subifd") {
      options.subIfd = true;
    } else if (arg == "--bigtiff") {
      options.bigTiff = true;
    } else if (is(arg, "--resolution")) {
      const std::string mode = value(i, arg, "--resolution");
      if (mode != "keep" && mode != "scale") {
        throw UsageError("--resolution must be keep or scale, not '" + mode + "'");
      }
      options.scaleResolution = mode == "scale";
    } else if (is(arg, "--format")) {
      std::string format = value(i, arg, "--format");
      std::transform(format.begin(), format.end(), format.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      if (format != "png" && format != "jpeg" && format != "jpg" && format != "tiff" &&
          format != "tif" && format != "webp") {
        throw UsageError("--format must be png, jpeg, tiff or webp, not '" + format + "'");
      }
      options.format = format == "jpg" ? "jpeg" : format == "tif" ? "tiff" : format;
    } else {
      throw UsageError("unknown option '" + arg + "'");
    }
  }
  // Skips the checks below, so that --help works without files. A bad option anywhere on the line
  // has already thrown in the loop.
  if (options.help || options.version) {
    return options;
  }
  if (options.strips && options.tileWidth) {
    throw UsageError("--tile and --strips exclude each other");
  }
  if (options.subIfd && !options.pyramid) {
    throw UsageError("--subifd needs --pyramid");
  }
  if (options.pyramid && options.strips) {
    throw UsageError("a pyramid is tiled: --pyramid and --strips exclude each other");
  }
  // A pyramid needs no size: its full level is then the source's.
  if (options.files.size() == 2 && (options.pyramid || IsDeepZoomPath(options.files[1]))) {
    // Makes IN OUT into IN OUT SIZE, so that the size goes through ParseSize like one that was
    // typed.
    options.files.push_back("100%");
  }
  // Counted after the append above, which the checks below rely on.
  const std::size_t n = options.files.size();
  if (!options.batch.empty()) {
    // IN... SIZE: the size last.
    if (n < 2) {
      throw UsageError("--batch needs IN... SIZE, got " + std::to_string(n) + " argument" +
                       (n == 1 ? "" : "s"));
    }
    // Everything but the last argument is an input. In this branch input and output stay empty;
    // the names are in inputs and batch.
    options.inputs.assign(options.files.begin(), options.files.end() - 1);
    for (const std::string& in : options.inputs) {
      if (in == "-") {
        throw UsageError("--batch reads named files, not standard input");
      }
    }
    options.size = ParseSize(options.files.back());
  } else {
    if (n != 0 && n != 3 && n != 4) {
      throw UsageError(
          "expected IN OUT WIDTH HEIGHT, IN OUT SIZE, IN OUT.dzi or IN OUT --pyramid, got " +
          std::to_string(n) + " argument" + (n == 1 ? "" : "s"));
    }
    // No positional arguments is a valid call, returned with an empty input and output. Options
    // that would have no effect without an image are refused instead of being ignored. maxPixels
    // serves as its own flag, since the parser accepts no value below 1.
    if (n == 0) {
      if (options.mirrorX || options.mirrorY || fit || shrinkOnly || options.maxPixels ||
          !options.format.empty()) {
        throw UsageError(
            "--mirror-x, --mirror-y, --fit, --shrink-only, --max-pixels and --format need IN "
            "OUT SIZE");
      }
      return options;
    }
    options.input = options.files[0];
    options.output = options.files[1];
    if (options.pyramid && IsDeepZoomPath(options.output)) {
      throw UsageError("--pyramid makes a TIFF; a Deep Zoom image (OUT.dzi) is a pyramid already");
    }
    if (deepZoomOption && !IsDeepZoomPath(options.output)) {
      throw UsageError("--tile-size, --overlap and --tile-format need an output named OUT.dzi");
    }
    // The two sides are separate arguments here and must be plain digits, so neither '%' nor '>'
    // is accepted. The text is put together as WxH for the messages that quote it.
    if (n == 4) {
      options.size.kind = SizeRequest::kExact;
      options.size.width = ParseSide(options.files[2], "WIDTH");
      options.size.height = ParseSide(options.files[3], "HEIGHT");
      options.size.text = options.files[2] + "x" + options.files[3];
    } else {
      options.size = ParseSize(options.files[2]);
    }
  }
  // Runs for --batch as well as for a single image. A width, a height or a percentage alone makes
  // no box.
  if (fit && options.size.kind != SizeRequest::kExact) {
    throw UsageError("--fit needs a box WIDTHxHEIGHT, not '" + options.size.text + "'");
  }
  // The options add to what '>' has set and never clear it. They are not equal to it, though:
  // "800x600>" sets both flags, while 800x600 with --shrink-only sets no fit and may change the
  // proportions.
  options.size.fit = options.size.fit || fit;
  options.size.shrinkOnly = options.size.shrinkOnly || shrinkOnly;
  return options;
}

// Looks at the last four characters only, so ".dzi" by itself counts. The lambda takes unsigned
// char because std::tolower is undefined for negative values other than EOF.
bool IsDeepZoomPath(const std::string& path) {
  if (path.size() < 4) {
    return false;
  }
  std::string ext = path.substr(path.size() - 4);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == ".dzi";
}

// Rounds halves up in integers by computing (2ab + c) / 2c: for 3 * 1 / 2 that is (6 + 2) / 4 = 2.
// With a * b below 2^62 the doubled product stays below 2^63, and adding c still fits in the
// unsigned type.
std::int64_t RoundedRatio(std::int64_t a, std::int64_t b, std::int64_t c) {
  const std::uint64_t twice = 2 * static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b);
  return static_cast<std::int64_t>((twice + static_cast<std::uint64_t>(c)) /
                                   (2 * static_cast<std::uint64_t>(c)));
}

// Each computed side is at least 1, since a very thin source would otherwise round to 0. The
// source's sides must be positive, as they are divided by.
Size ResolveSize(const SizeRequest& size, std::int64_t sw, std::int64_t sh) {
  Size d;
  switch (size.kind) {
    case SizeRequest::kExact:
      d.width = size.width;
      d.height = size.height;
      if (size.fit) {
        // Width-limited when bw / sw <= bh / sh; the limited side takes the box exactly.
        if (size.width * sh <= size.height * sw) {
          // Source 4000x3000 in a box of 800x800: 800 * 3000 <= 800 * 4000, so the width stays 800
          // and the height is 3000 * 800 / 4000 = 600. A 10000x1 source in 100x100 would round to
          // a height of 0 and gets 1.
          d.height = std::clamp<std::int64_t>(RoundedRatio(sh, size.width, sw), 1, size.height);
        } else {
          // The same with the sides exchanged: 3000x4000 in 800x800 keeps the height and gets a
          // width of 600.
          d.width = std::clamp<std::int64_t>(RoundedRatio(sw, size.height, sh), 1, size.width);
        }
      }
      break;
    case SizeRequest::kWidth:
      d.width = size.width;
      d.height = std::max<std::int64_t>(1, RoundedRatio(sh, d.width, sw));
      break;
    case SizeRequest::kHeight:
      d.height = size.height;
      d.width = std::max<std::int64_t>(1, RoundedRatio(sw, d.height, sh));
      break;
    case SizeRequest::kPercent:
      // The extra 100 turns the percentage into a ratio: 12.5% is 125 / 10, so a width of 4000
      // gives 4000 * 125 / 1000 = 500. Each side is rounded on its own.
      d.width = std::max<std::int64_t>(1, RoundedRatio(sw, size.percentNum, 100 * size.percentDen));
      d.height =
          std::max<std::int64_t>(1, RoundedRatio(sh, size.percentNum, 100 * size.percentDen));
      break;
  }
  // One side too large resets both, so the result is the source's size and not a mix: 800x200
  // asked of a 400x300 source, without fit, gives 400x300.
  if (size.shrinkOnly && (d.width > sw || d.height > sh)) {
    d.width = sw;
    d.height = sh;
  }
  // Checked last, so a size that is too large but was replaced by the source's above is not
  // refused.
  CheckSide(d.width, size.text + ": the width");
  CheckSide(d.height, size.text + ": the height");
  return d;
}

// Compares by division before multiplying, because signed overflow is undefined. The test for 0
// comes first to keep the division valid.
std::int64_t SaturatingProduct(std::int64_t a, std::int64_t b) {
  const std::int64_t most = std::numeric_limits<std::int64_t>::max();
  return a != 0 && b > most / a ? most : a * b;
}

std::string PixelLimitPassed(std::int64_t limit, std::int64_t sw, std::int64_t sh, std::int64_t dw,
                             std::int64_t dh, const char* result) {
  // The source is tested before the result, so it is the one named when both are too large. The
  // first tuple is spelled out to give the list its element type; the second converts to it.
  for (const auto& [w, h, what] : {std::tuple{sw, sh, "the source"}, {dw, dh, result}}) {
    // A limit of 0 turns the test off, and a product equal to the limit passes. Saturation matters
    // here: a wrapped product could come out small and slip under the limit.
    if (limit && SaturatingProduct(w, h) > limit) {
      return std::string(what) + " of " + std::to_string(w) + "x" + std::to_string(h) +
             " pixels is more than --max-pixels " + std::to_string(limit);
    }
  }
  return "";
}

std::string Bytes(std::int64_t n) {
  char text[64];
  // Also catches the largest value, which SaturatingProduct returns for an overflow, so it is not
  // printed as an exact figure.
  if (n >= std::numeric_limits<std::int64_t>::max() / 2) {
    return "more than 4 EiB";
  }
  // Each unit is kept until the value reaches ten of the next, so that at least two digits stand
  // before the point: 10239 prints as "10239 bytes" and 10240 as "10.0 KiB".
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

}  // namespace qzxf_cli
