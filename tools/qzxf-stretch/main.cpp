// tools/qzxf-stretch/main.cpp
//
// qzxf-stretch: stretches a PNG, JPEG or TIFF file to a given size with the library's window of
// a whole stretch, writing the result band by band as it is made, in the format the output's
// name or --format asks for. With no file arguments it draws a test card and writes a contact
// sheet of it, qzxf-demo.png. Exit status: 0 done, 1 failed, 2 bad usage.
#include <malloc.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

#include "arguments.h"
#include "deep_zoom.h"
#include "pyramid.h"
#include "run.h"

#ifndef QZXF_STRETCH_VERSION
#error "the build defines QZXF_STRETCH_VERSION, the project's version"
#endif

namespace {

// The whole text is a printf format, so a percent sign meant for the reader has to be doubled:
// "12.5%%" prints as 12.5%, and 'small/%%s.png' prints as small/%s.png. The one real conversion is
// the largest side near the end, filled from kMaxSide. A further conversion needs its argument
// added in the same order as it appears in the text, and a single stray % would make printf read
// an argument that was never passed.
void PrintUsage(std::FILE* to) {
  // Adjacent literals are joined at compile time, so a line ends only where \n is written, not
  // where the source line ends. PRId64 is a macro that expands to a literal itself, which is why
  // it stands outside the quotes.
  std::fprintf(
      to,
      "usage: qzxf-stretch IN OUT WIDTH HEIGHT [options]\n"
      "       qzxf-stretch IN OUT SIZE [options]\n"
      "       qzxf-stretch IN OUT.dzi [SIZE] [options]\n"
      "       qzxf-stretch --batch OUT-PATTERN IN... SIZE [options]\n"
      "       qzxf-stretch IN OUT.tif [SIZE] --pyramid [--subifd] [options]\n"
      "       qzxf-stretch [--block WxH] [--threads N] [--verbose]\n"
      "\n"
      "Stretches the image IN (PNG, JPEG, TIFF or WebP, told by its first bytes) to a new size\n"
      "and writes OUT, in the format of its extension (.png, .jpg or .jpeg, .tif or .tiff, .webp)\n"
      "or of --format (standard output without --format: IN's format). Each pixel of the result\n"
      "is the source pixel under its centre (point sampling, no blending). Only the size changes:\n"
      "OUT keeps what its format can hold of IN: colour\n"
      "type, depth, signed samples, alpha, palette, separate planes, resolution, ICC profile,\n"
      "description and software, EXIF, XMP; a PNG read and written keeps its chunks (gAMA, cHRM,\n"
      "sRGB, iCCP, sBIT, bKGD, pHYs, text, eXIf and chunks safe to copy, the canvas and offset\n"
      "scaled; not tIME, hIST, sCAL); a TIFF keeps its compression, predictor, tiles or strips\n"
      "and photometric tags, orientation, artist, copyright, date, XMP, IPTC and Photoshop\n"
      "blocks, and its georeference (GeoTIFF and GDAL's tags), scaled to the new size so that its\n"
      "extent stays; a description that states the old size (tifffile's, ImageJ's, OME-XML) is\n"
      "rewritten or left out, and said so; a JPEG its markers and chroma subsampling, and is\n"
      "read past damage that loses no pixels (a missing end marker, say) with a warning. Every\n"
      "page of a multi-page TIFF is stretched and written (to another format the first, and said\n"
      "so); reduced-resolution pages are left out, and said so. A format that cannot hold the\n"
      "source (CMYK as PNG, say) is refused before any work. '-' is standard input or output (a\n"
      "TIFF from standard input is read whole first).\n"
      "\n"
      "SIZE is one of\n"
      "  WxH       exactly W x H pixels (the same as WIDTH HEIGHT)\n"
      "  Wx, xH    that width or that height, the other side in proportion\n"
      "  P%%        P percent of both sides (P may have decimals: 12.5%%)\n"
      "  WxH with --fit: the largest size in proportion that fits in W x H\n"
      "  SIZE>     shrink only (quote it: '800x600>'): WxH> fits in the box, as WxH --fit\n"
      "            --shrink-only; an image already smaller keeps its size\n"
      "A side computed in proportion is rounded to the nearest pixel, and at least 1.\n"
      "\n"
      "OUT.dzi makes a Deep Zoom image: OUT.dzi and OUT_files/LEVEL/COLUMN_ROW.EXT, levels 0\n"
      "(1x1) to the full image (SIZE, else IN's size), each level's sides the full ones over a\n"
      "power of two rounded up, and every level and every tile the exact stretch of IN to that\n"
      "level (never made from the level above); written into a temporary folder and put in\n"
      "place, over any old one, only when complete.\n"
      "\n"
      "--pyramid makes a tiled TIFF pyramid: the full image (SIZE, else IN's size) and its\n"
      "reduced levels, each level's sides the ceiling of half the level above's, down to the\n"
      "first level that fits in one tile, each the exact stretch of IN to its size (never made\n"
      "from the level above), written after the full image as reduced-resolution images\n"
      "(GDAL's overviews), or as its SubIFDs with --subifd (as OME-TIFF readers expect).\n"
      "\n"
      "With no file arguments, draws a test card and writes qzxf-demo.png: the card as\n"
      "drawn, mirrored left-right and top-bottom (top row), and at double size, 5/7\n"
      "size and half size (bottom row).\n"
      "\n"
      "options:\n"
      "  --batch PATTERN      stretch every IN to PATTERN with its %%s replaced by IN's name\n"
      "                       less its directory and extension ('small/%%s.png'), several\n"
      "                       files at once on one pool of threads, within the memory at\n"
      "                       hand; a file that fails is reported and the others go on\n"
      "  --fit                WxH is a box to fit in, keeping the proportions\n"
      "  --shrink-only        never enlarge: a size that would make either side larger\n"
      "                       than IN's leaves IN's size\n"
      "  --mirror-x           mirror left and right\n"
      "  --mirror-y           mirror top and bottom\n"
      "  --format F           write OUT as png, jpeg, tiff or webp, whatever its name\n"
      "  --lossless           write a WebP lossless (default: lossless when IN is stored\n"
      "                       without loss: PNG, TIFF not JPEG-compressed, lossless WebP)\n"
      "  --quality Q          JPEG and lossy WebP quality, 1 to 100 (default 92), also of a "
      "JPEG-compressed\n"
      "                       TIFF\n"
      "  --tile-size N        a Deep Zoom image's tile size (default 254)\n"
      "  --overlap N          the pixels a Deep Zoom tile shares with each neighbour (default 1)\n"
      "  --tile-format F      a Deep Zoom image's tiles as jpeg (default; --quality) or png\n"
      "  --compression C      a TIFF result's compression: none, lzw, deflate, zstd, jpeg,\n"
      "                       packbits or keep (default: the source's; from PNG or JPEG,\n"
      "                       deflate); the source's predictor is kept where C takes it\n"
      "  --tile WxH           a TIFF result in tiles of W x H (multiples of 16)\n"
      "  --strips             a TIFF result in strips (default: the source's layout)\n"
      "  --pyramid            a tiled TIFF (256x256 unless --tile) of all the levels\n"
      "  --subifd             the pyramid's reduced levels as SubIFDs of the full image\n"
      "  --bigtiff            write BigTIFF (default: whenever the result could pass 4 GiB)\n"
      "  --resolution R       keep (default): the source's pixels per inch; scale: scaled\n"
      "                       with the size, so the physical size stays\n"
      "  --subsampling S      JPEG chroma subsampling 444, 422 or 420 (default: a JPEG\n"
      "                       source's own, else 420)\n"
      "  --threads N          stretch on N threads (default 0: one per core)\n"
      "  --block WxH          serve a PNG or JPEG source to the library in tiles of W x H\n"
      "                       pixels (default: slabs of whole rows; a TIFF is served in its own\n"
      "                       tiles or strips)\n"
      "  --max-pixels N       refuse a source or result of more than N pixels\n"
      "  --no-progress        no progress line (shown on a terminal for work over a second)\n"
      "  --progress-delay S   show the progress line after S seconds instead (also\n"
      "                       QZXF_PROGRESS_DELAY)\n"
      "  --verbose            report sizes, formats and bands on stderr\n"
      "  --version            print the version and exit\n"
      "  --help               print this help and exit\n"
      "\n"
      "Sides are 1 to %" PRId64
      " pixels, and at most what the output format holds (JPEG 65535);\n"
      "the result is made and written in bands of rows, and refused before any work if a band and\n"
      "the source rows it needs cannot be held in the memory at hand, or if the file is too\n"
      "short to hold what its header claims. OUT appears only when complete: it is written to a\n"
      "temporary file next to it and renamed; a replaced file keeps its mode; a symbolic link\n"
      "is written through; a file of several hard links is overwritten in place once the result\n"
      "is complete, with its whole size reserved first; a FIFO or a device is written in place.\n",
      qzxf_cli::kMaxSide);
}

}  // namespace

// Settles the options first, command line and then environment, and hands them to exactly one run
// function, whose return value becomes the exit status. Errors that arrive as exceptions are
// turned into a message on stderr and a status here, so code further down can throw rather than
// exit.
int main(int argc, char** argv) {
#ifdef M_ARENA_MAX
  // glibc gives each thread that allocates an arena of 64 MiB of address space: a batch's lanes
  // and the encoders beside the stretch would spend an address-space limit (ulimit -v) on them
  // rather than on pixels. Two arenas cost no measurable time here.
  mallopt(M_ARENA_MAX, 2);
#endif
  // Parsing is inside the try as well as the work, so a bad argument and a failed run are reported
  // by the same handlers.
  try {
    // Not const, because the environment variables below may still fill in fields.
    qzxf_cli::Options options = qzxf_cli::ParseArguments(argc, argv);
    // Help and version are answered before the environment is looked at, so a malformed variable
    // cannot keep them from printing. They do come after parsing: a command line that makes
    // ParseArguments throw never gets here. With both set, help wins.
    if (options.help) {
      PrintUsage(stdout);
      return 0;
    }
    if (options.version) {
      // The version goes to a %s, so the build has to define the macro as a quoted string; a bare
      // 1.2 would be passed as a double.
      std::printf("qzxf-stretch %s\n", QZXF_STRETCH_VERSION);
      return 0;
    }
    // A negative delay stands for one not given. Zero or more is kept and the variable is not even
    // read, so the command line wins: with a delay of 0 and QZXF_PROGRESS_DELAY=5, the delay stays
    // 0.
    if (options.progressDelay < 0) {
      if (const char* delay = std::getenv("QZXF_PROGRESS_DELAY")) {
        options.progressDelay = qzxf_cli::ParseSeconds(delay, "QZXF_PROGRESS_DELAY");
      }
    }
    // Unlike the delay, this has no test of the value already held: when the variable is set, it
    // replaces whatever pauseAfter was.
    if (const char* after = std::getenv("QZXF_PAUSE_AFTER")) {
      options.pauseAfter = qzxf_cli::ParseCount(after, "QZXF_PAUSE_AFTER");
    }
    // From here the order of the tests is the precedence of the modes. Batch comes first, so a
    // batch with the pyramid option set still goes to RunBatch, which finds that flag in the
    // options it is given.
    if (!options.batch.empty()) {
      return qzxf_cli::RunBatch(options);
    }
    // Tested after batch and before the modes below, so those are reached only with at least one
    // file argument.
    if (options.files.empty()) {
      return qzxf_cli::RunDemo(options);
    }
    // The flag is tested before the output's name, so it decides even where the name would pass
    // IsDeepZoomPath.
    if (options.pyramid) {
      return qzxf_cli::RunPyramid(options);
    }
    // Deep Zoom has no flag in this choice: the output path alone selects it, and any other path
    // gets the plain stretch.
    return qzxf_cli::IsDeepZoomPath(options.output) ? qzxf_cli::RunDeepZoom(options)
                                                    : qzxf_cli::RunStretch(options);
  } catch (const qzxf_cli::UsageError& e) {
    // The message is an argument and not the format, so a percent sign in it, as from a batch
    // pattern, prints unchanged.
    std::fprintf(stderr, "qzxf-stretch: %s\nTry 'qzxf-stretch --help' for more information.\n",
                 e.what());
    // The only handler that returns by itself, which keeps bad usage (2) distinct from failed work
    // (1) for calling scripts.
    return 2;
  } catch (const std::bad_alloc&) {
    // Has to stay ahead of the std::exception handler: bad_alloc derives from it, and handlers are
    // tried in order.
    std::fprintf(stderr, "qzxf-stretch: out of memory\n");
  } catch (const std::exception& e) {
    // The JPEG reader's and writer's errors already begin with the file's name, so only the
    // program's name is put in front.
    std::fprintf(stderr, "qzxf-stretch: %s\n", e.what());
  }
  // Reached only from the last two handlers, since each path through the try block returns.
  return 1;
}
