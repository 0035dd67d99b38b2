// tools/qzxf-stretch/testing/arguments_test.cpp
//
// The pure parts of qzxf-stretch: the command line, the sizes it asks for, the source rows a
// band of the result takes (against the centre rule of the tests' reference, row by row, on
// seeded random sizes), the band height, the output format by name, and the Deep Zoom options.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "arguments.h"
#include "raster.h"
#include "reference/coordinate_rule.h"
#include "run.h"
#include "support/seed.h"

namespace qzxf_cli {
namespace {

// `args` is taken by value and outlives the call below, so the c_str() pointers in `argv` stay
// valid while the arguments are parsed. They dangle once this returns, so `argv` must not be
// handed out. The program's name fills slot 0, as in main's argv, and no null follows the last
// pointer: the count alone bounds the list.
Options Parse(std::vector<std::string> args) {
  std::vector<const char*> argv = {"qzxf-stretch"};
  for (const std::string& a : args) {
    argv.push_back(a.c_str());
  }
  return ParseArguments(static_cast<int>(argv.size()), argv.data());
}

// Parsing and resolving run as one chain: the text becomes a SizeRequest without any source at
// hand, and ResolveSize then applies it to sw x sh. In "800x600" --fit on 1000x4000 the height is
// the limited side, so the width is 1000 * 600 / 4000 = 150.
TEST(Arguments, SizesResolveAsDocumented) {
  struct Case {
    std::vector<std::string> args;
    // The source's sides, then the sides expected of the result.
    std::int64_t sw, sh, dw, dh;
  } cases[] = {
      {{"a", "b", "30", "20"}, 7, 9, 30, 20},
      {{"a", "b", "30x20"}, 7, 9, 30, 20},
      {{"a", "b", "30X20"}, 7, 9, 30, 20},
      {{"a", "b", "640x"}, 1000, 501, 640, 321},   // 320.64 rounds up
      {{"a", "b", "x480"}, 1001, 1000, 480, 480},  // 480.48 rounds down
      {{"a", "b", "50%"}, 5, 3, 3, 2},             // 2.5 and 1.5 round half up
      {{"a", "b", "12.5%"}, 80, 8, 10, 1},
      {{"a", "b", "0.001%"}, 10, 10, 1, 1},  // never below one pixel
      // --fit: the limited side takes the box, the other is rounded in proportion.
      {{"a", "b", "800x600", "--fit"}, 4000, 1000, 800, 200},
      {{"a", "b", "800x600", "--fit"}, 1000, 4000, 150, 600},
      {{"a", "b", "--fit", "100x100"}, 3, 3, 100, 100},
      {{"a", "b", "10x10", "--fit"}, 1, 100000, 1, 10},  // clamped to at least 1
      // Shrink only: WxH> is a box to fit in, as --fit --shrink-only; a size that would make
      // either side larger leaves the source's size.
      {{"a", "b", "800x600>"}, 4000, 1000, 800, 200},
      {{"a", "b", "800x600>"}, 400, 100, 400, 100},
      {{"a", "b", "800x600>"}, 800, 600, 800, 600},
      {{"a", "b", "800x600", "--fit", "--shrink-only"}, 1000, 100, 800, 80},
      {{"a", "b", "800x600", "--fit", "--shrink-only"}, 700, 100, 700, 100},
      {{"a", "b", "640x>"}, 1000, 501, 640, 321},
      {{"a", "b", "640x>"}, 600, 501, 600, 501},
      {{"a", "b", "x480", "--shrink-only"}, 100, 1000, 48, 480},
      {{"a", "b", "150%", "--shrink-only"}, 10, 20, 10, 20},
      {{"a", "b", "50%>"}, 10, 20, 5, 10},
      {{"a", "b", "30x20", "--shrink-only"}, 40, 10, 40, 10},  // the height would grow
      {{"a", "b", "30", "20", "--shrink-only"}, 40, 30, 30, 20},
  };
  for (const Case& c : cases) {
    const Options o = Parse(c.args);
    const Size d = ResolveSize(o.size, c.sw, c.sh);
    // Names the case by its third argument, which each case must therefore have. That is usually
    // the size, but "--fit" where the option comes first.
    EXPECT_EQ(d.width, c.dw) << c.args[2];
    EXPECT_EQ(d.height, c.dh) << c.args[2];
  }
}

// Parse alone has to throw, since no ResolveSize follows: these mistakes are found without knowing
// a source. 2147483648 is one past the largest 32-bit signed side, and "1.2345%" has one decimal
// more than the "0.001%" accepted above.
TEST(Arguments, MistakesAreUsageErrors) {
  const std::vector<std::vector<std::string>> bad = {
      {"a", "b"},
      {"a", "b", "1", "2", "3"},
      {"a", "b", "0x5"},
      {"a", "b", "5x"},  // fine alone; with --fit not a box
      {"a", "b", "x"},
      {"a", "b", "-5x5"},
      {"a", "b", "2147483648x1"},
      {"a", "b", "0%"},
      {"a", "b", "1.2345%"},
      {"a", "b", "5x5", "--quality", "0"},
      {"a", "b", "5x5", "--quality=101"},
      {"a", "b", "5x5", "--format", "gif"},
      {"a", "b", "5x5", "--progress-delay", "-1"},
      {"a", "b", "5x5", "--progress-delay", "1.2345"},
      {"a", "b", "5x5", "--threads", "1025"},
      {"a", "b", "5x5", "--block", "4"},
      {"a", "b", "5x5", "--frobnicate"},
      {"a", "b", ">"},
      {"a", "b", "5x5>>"},
      {"a", "b", "5x>5"},
      {"--batch", "o/%s.png", "a.png"},
      {"--batch", "o/%s.png", "-", "5x5"},
      {"--batch", "o/x.png", "a.png", "5x5"},
      {"--batch", "o/%s%s.png", "a.png", "5x5"},
      {"--batch", "o/%s.png", "a.png", "5x", "--fit"},
      {"--mirror-x"},
      {"--format", "png"},
  };
  // A copy of each list, because one of them is extended below.
  for (std::vector<std::string> args : bad) {
    // Matches just the bare "5x" entry. A width alone is a valid size but gives no box to fit in,
    // so it is the added --fit that makes it a mistake.
    if (args.size() == 3 && args[2] == "5x") {
      args.push_back("--fit");
    }
    EXPECT_THROW(Parse(args), UsageError) << ::testing::PrintToString(args);
  }
  // The counterpart of the "5x" case: without --fit the same arguments parse, so the throw above
  // comes from the combination.
  EXPECT_NO_THROW(Parse({"a", "b", "5x"}));
}

TEST(Arguments, OptionsTakeTheirValues) {
  // Mixes the "--name=value" and "--name value" spellings, and gives the format in capitals under
  // its short name to show that it is stored as "jpeg".
  const Options o = Parse({"-", "-", "8x8", "--format=JPG", "--quality", "75", "--threads=3",
                           "--progress-delay", "0.25", "--block", "4x2", "--mirror-y"});
  EXPECT_EQ(o.input, "-");
  EXPECT_EQ(o.format, "jpeg");
  EXPECT_EQ(o.quality, 75);
  EXPECT_EQ(o.threads, 3);
  EXPECT_DOUBLE_EQ(o.progressDelay, 0.25);
  EXPECT_EQ(o.blockWidth, 4);
  EXPECT_EQ(o.blockHeight, 2);
  EXPECT_TRUE(o.mirrorY);
  EXPECT_FALSE(o.mirrorX);
  EXPECT_TRUE(Parse({"--version"}).version);
  // -1 stands for "not given". The option itself refuses -1, so a value from the command line
  // can't be mistaken for it.
  EXPECT_EQ(Parse({"a", "b", "1x1"}).progressDelay, -1);
  EXPECT_EQ(Parse({"a", "b", "1x1"}).quality, 92);
  const Options photo =
      Parse({"a", "b", "1x1", "--format", "WebP", "--lossless", "--subsampling=444"});
  EXPECT_EQ(photo.format, "webp");
  EXPECT_TRUE(photo.lossless);
  EXPECT_EQ(photo.subsampling, 444);
  EXPECT_EQ(Parse({"a", "b", "1x1"}).subsampling, 0);
}

// With --batch the last positional argument is the size and those before it are inputs, in the
// order given.
TEST(Arguments, BatchTakesItsInputsThenTheSize) {
  const Options o = Parse({"--batch", "o/%s.png", "a.png", "b/c.x.jpg", "64x>"});
  EXPECT_EQ(o.inputs, (std::vector<std::string>{"a.png", "b/c.x.jpg"}));
  EXPECT_EQ(o.size.kind, SizeRequest::kWidth);
  EXPECT_TRUE(o.size.shrinkOnly);
  // Only the last extension goes, so "b/c.x.jpg" has the stem "c.x". A leading dot starts no
  // extension, which keeps ".hidden" whole.
  EXPECT_EQ(BatchOutput(o.batch, o.inputs[1]), "o/c.x.png");
  EXPECT_EQ(BatchOutput("%s-t.webp", "d/.hidden"), ".hidden-t.webp");
  EXPECT_EQ(BatchOutput("t/%s", "plain"), "t/plain");
}

TEST(Arguments, SidesBeyondTheLibrarysRangeAreRefused) {
  const Options o = Parse({"a", "b", "200%"});
  // Doubling 1073741823 gives 2147483646, which still fits; one more gives 2147483648, one past
  // the limit. The percentage parses either way, so the refusal has to come from ResolveSize, once
  // the source is known.
  EXPECT_NO_THROW(ResolveSize(o.size, 1073741823, 1));
  EXPECT_THROW(ResolveSize(o.size, 1073741824, 1), UsageError);
  EXPECT_EQ(ResolveSize(Parse({"a", "b", "2147483647x"}).size, 1, 1).height, 2147483647);
}

TEST(Arguments, OutputFormatsByNameOrOption) {
  EXPECT_EQ(OutputFormat("", "x/y.PNG"), Format::kPng);
  EXPECT_EQ(OutputFormat("", "y.jpeg"), Format::kJpeg);
  EXPECT_EQ(OutputFormat("", "y.JPG"), Format::kJpeg);
  EXPECT_EQ(OutputFormat("", "y.tif"), Format::kTiff);
  // A format given by name wins over the extension.
  EXPECT_EQ(OutputFormat("tiff", "y.png"), Format::kTiff);
  EXPECT_EQ(OutputFormat("png", "-"), Format::kPng);
  EXPECT_EQ(OutputFormat("", "y.WebP"), Format::kWebp);
  EXPECT_EQ(OutputFormat("webp", "y.png"), Format::kWebp);
  // Only an extension at the very end of the file name counts: the dot in "a.d/y" belongs to the
  // directory, and "y.png.bak" ends in an unknown one. "-" has none, so standard output needs the
  // format named.
  for (const char* unknown : {"y.gif", "y", "a.d/y", "-", "y.png.bak"}) {
    EXPECT_THROW(OutputFormat("", unknown), std::invalid_argument) << unknown;
  }
  // The limits of the file formats' own size fields: 16 bits for JPEG, 31 for PNG and 14 for WebP.
  EXPECT_EQ(MaxSide(Format::kJpeg), 65535);
  EXPECT_EQ(MaxSide(Format::kPng), 2147483647);
  EXPECT_EQ(MaxSide(Format::kWebp), 16383);
}

// The rows a band takes are exactly those the centre rule gives its rows, plain and mirrored.
TEST(Bands, SourceRowsAreTheCentreRulesRows) {
  // The first 200 cases use sides of 1 to 60, where bands often reach the edges; the rest go up to
  // 1073741823 to exercise the wide arithmetic.
  for (long n = 0; n < 300; ++n) {
    if (!qzxf_test::RunsCase(n)) {
      continue;
    }
    // Each case has its own generator, so skipping others doesn't shift its numbers. The draws
    // below are separate statements to fix their order; adding one in between changes what a given
    // case tests.
    std::mt19937_64 rng(qzxf_test::CaseSeed(n));
    const std::int64_t sh = 1 + static_cast<std::int64_t>(rng() % (n < 200 ? 60 : 1073741823));
    const std::int64_t dh = 1 + static_cast<std::int64_t>(rng() % (n < 200 ? 60 : 1073741823));
    const bool mirrored = rng() % 2;
    const std::int64_t top = static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(dh));
    // Large cases take at most 50 rows, as the reference is asked row by row. `top` is below `dh`,
    // so at least one row is left and the modulus below is never zero.
    const std::int64_t rows = n < 200 ? dh - top : std::min<std::int64_t>(dh - top, 50);
    const std::int64_t bottom =
        top + 1 + static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(rows));
    // Both start outside the source, so the first row replaces them. Minimum and maximum are both
    // tracked because a mirrored band walks the source backwards.
    std::int64_t lo = sh, hi = -1;
    for (std::int64_t y = top; y < bottom; ++y) {
      const std::int64_t r = qzxf_ref::SourceCell(y, dh, sh, mirrored);
      lo = std::min(lo, r);
      hi = std::max(hi, r);
    }
    const RowSpan span = SourceRows(sh, dh, mirrored, top, bottom);
    EXPECT_EQ(span.first, lo) << qzxf_test::Rerun(n);
    // `end` is exclusive, hence one past the highest row.
    EXPECT_EQ(span.end, hi + 1) << qzxf_test::Rerun(n);
  }
}

TEST(Bands, BandsAreBoundedAndNeverEmpty) {
  // 8 MiB of result rows, or fewer where the source rows they take would pass 8 MiB.
  const std::int64_t m = std::int64_t{8} << 20;
  // The result's rows set the bound: 8388608 / 36000 = 233.
  EXPECT_EQ(BandRows(36000, 8000, 9000, 2000, m), m / 36000);
  // The source sets the bound: 8388608 / 40000 = 209 source rows, and 209 * 4000 / 40000 = 20
  // destination rows, rounded down at each step.
  EXPECT_EQ(BandRows(4000, 4000, 40000, 40000, m), m / 40000 * 4000 / 40000);
  // One row is already 16 MiB, twice the budget, yet the band still gets its one row.
  EXPECT_EQ(BandRows(m * 2, 10, 1, 1, m), 1);
  // Millions of rows would fit, so the height of the result, 10, caps the band.
  EXPECT_EQ(BandRows(1, 10, 1, 10, m), 10);
}

TEST(Arguments, DeepZoomOptions) {
  // An output ending in .dzi makes the size optional; the same two arguments with out.png are
  // refused below.
  const Options plain = Parse({"in.png", "out.dzi"});
  EXPECT_EQ(plain.tileSize, 254);
  EXPECT_EQ(plain.overlap, 1);
  EXPECT_EQ(plain.tileFormat, "jpeg");
  EXPECT_EQ(plain.size.kind, SizeRequest::kPercent);  // 100%: the source's size
  const Options set = Parse(
      {"in.png", "out.DZI", "640x", "--tile-size=512", "--overlap", "0", "--tile-format", "PNG"});
  EXPECT_EQ(set.tileSize, 512);
  EXPECT_EQ(set.overlap, 0);
  EXPECT_EQ(set.tileFormat, "png");
  EXPECT_EQ(set.size.kind, SizeRequest::kWidth);
  // TIFF is an output format but not a tile format, and a Deep Zoom option is refused with any
  // other output, even when its value is 0.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"in.png", "out.png"},
                                             {"in.png", "out.dzi", "--tile-size", "0"},
                                             {"in.png", "out.dzi", "--overlap", "-1"},
                                             {"in.png", "out.dzi", "--tile-format", "tiff"},
                                             {"in.png", "out.png", "50%", "--overlap", "0"}}) {
    EXPECT_THROW(Parse(args), UsageError) << args[1] << " " << args.size();
  }
  // The extension is matched without regard to case, needs its dot, and must belong to the file
  // and not to a directory.
  EXPECT_TRUE(IsDeepZoomPath("a/b.Dzi"));
  EXPECT_FALSE(IsDeepZoomPath("dzi"));
  EXPECT_FALSE(IsDeepZoomPath("a.dzi/b.png"));
}

}  // namespace
}  // namespace qzxf_cli
