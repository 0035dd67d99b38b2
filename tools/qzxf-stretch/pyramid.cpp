// tools/qzxf-stretch/pyramid.cpp
//
// A tiled TIFF pyramid in one pass over the source, after the Deep Zoom job's design: the source
// is read in bands of rows (bottom first when mirrored top to bottom, so that every level's rows
// still come top first); each level makes its rows, a few at a time, with the window of the whole
// stretch to its size as soon as the source rows they take are at hand, and its writer gathers
// them into a row of tiles, so no level is made from another and memory is a row of tiles a
// level plus the source band. The full level goes straight to the result; each reduced level to a
// TIFF of its own in a temporary file, whose tiles are copied as they are into the result after
// the full image, as reduced-resolution images (or its SubIFDs), each with its own tags.
#include "pyramid.h"

#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "memory.h"
#include "output_file.h"
#include "progress.h"
#include "pyramid_levels.h"
#include "qzxform/image.h"
#include "qzxform/workers.h"
#include "raster.h"
#include "run.h"
#include "tiff_io.h"

namespace qzxf_cli {
namespace {

constexpr std::int64_t kSourceBandBytes = std::int64_t{8} << 20;
constexpr std::uint32_t kDefaultTile = 256;
constexpr std::int64_t kBandRows = 32;

// A reduced level's temporary file, next to the result (where the room for it is; the system's
// temporary folder may be memory), or for standard output in TMPDIR; unlinked at once, so that
// nothing is left behind whatever ends the run. Null if it cannot be made.
std::FILE* LevelFile(const std::string& outPath) {
  // No signal between the name's creation and its removal.
  SignalsBlocked blocked;
  const char* tmpdir = std::getenv("TMPDIR");
  const std::size_t slash = outPath.rfind('/');
  const std::string dir = outPath == "-"               ? (tmpdir && *tmpdir ? tmpdir : "/tmp")
                          : slash == std::string::npos ? "."
                                                       : outPath.substr(0, slash + 1);
  std::string name = dir + (dir.back() == '/' ? "" : "/") + ".qzxf-level-XXXXXX";
  const int fd = mkstemp(&name[0]);
  if (fd < 0) {
    return std::tmpfile();
  }
  unlink(name.c_str());
  std::FILE* file = fdopen(fd, "w+b");
  if (!file) {
    close(fd);
  }
  return file;
}

struct Level {
  std::int64_t width = 0, height = 0;
  std::int64_t made = 0;   // rows made, top first
  std::int64_t first = 0;  // the first row the band holds
  std::int64_t bandRows = 0;
  std::size_t rowBytes = 0;  // of one plane
  std::vector<std::unique_ptr<unsigned char[]>> band;
  // Reduced levels: the temporary file, closed only after its writer is gone (libtiff flushes
  // on cleanup).
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> tiles{nullptr, std::fclose};
  std::unique_ptr<Writer> writer;
};

}  // namespace

int RunPyramid(const Options& options) {
  const std::string& inPath = options.input;
  const std::string& outPath = options.output;
  Progress progress(options.progress, options.progressDelay);
  OutputFile output(outPath);
  Format format = Format::kTiff;
  try {
    format =
        OutputFormat(options.format.empty() && outPath == "-" ? "tiff" : options.format, outPath);
  } catch (const std::invalid_argument& e) {
    throw UsageError(e.what());
  }
  if (format != Format::kTiff) {
    throw UsageError("--pyramid writes a TIFF: name the output OUT.tif or say --format tiff");
  }
  const std::string inName = inPath == "-" ? "standard input" : inPath;
  const std::string outName = outPath == "-" ? "standard output" : outPath;
  std::unique_ptr<Reader> reader = OpenInput(inPath);
  RasterInfo info = reader->info();
  const std::int64_t sw = info.width, sh = info.height;
  const Size d =
      ResultSize(options, info, {format, "a TIFF file", "the full level", true}, inName, outName);
  reader->CheckClaims();
  std::string note = reader->Note();
  if (info.tiff && info.tiff->keptPages > 1) {
    // One image's pyramid: a description of all the pages no longer holds and is left out.
    auto tiff = std::make_shared<RasterInfo::Tiff>(*info.tiff);
    note += std::string(note.empty() ? "" : "; ") + "only its first image is made a pyramid (of " +
            std::to_string(tiff->keptPages) + ")";
    tiff->keptBytes = tiff->keptBytes / static_cast<std::uint64_t>(tiff->keptPages);
    tiff->keptPages = 1;
    info.tiff = tiff;
  }
  if (!note.empty()) {
    std::fprintf(stderr, "qzxf-stretch: %s: %s\n", inName.c_str(), note.c_str());
  }

  const std::uint32_t tileWidth =
      options.tileWidth ? static_cast<std::uint32_t>(options.tileWidth) : kDefaultTile;
  const std::uint32_t tileHeight =
      options.tileWidth ? static_cast<std::uint32_t>(options.tileHeight) : kDefaultTile;
  const std::vector<LevelSize> sizes = TiffPyramidLevels(d.width, d.height, tileWidth, tileHeight);
  const int pixelBytes = info.PixelBytes();
  const int planes = info.Planes();

  // Memory: a row of tiles a level, at most three times over (the writer's gathered rows, the
  // tiles it encodes, the rows made before they are handed over), the source's band and what
  // the reader holds for it.
  const int threads =
      options.threads ? options.threads : std::max(1, int(std::thread::hardware_concurrency()));
  const std::int64_t most = std::numeric_limits<std::int64_t>::max() / 4;
  std::int64_t bandBytes = 0;
  std::int64_t rawBytes = 0;  // of all the levels' tiles, padding included
  for (const LevelSize& size : sizes) {
    const std::int64_t across = (size.width - 1) / tileWidth + 1;
    const std::int64_t down = (size.height - 1) / tileHeight + 1;
    const std::int64_t rowOfTiles = SaturatingProduct(
        SaturatingProduct(across * tileWidth, tileHeight), std::int64_t{pixelBytes} * planes);
    bandBytes = std::min(most, bandBytes + SaturatingProduct(rowOfTiles, 3));
    rawBytes = std::min(most, rawBytes + SaturatingProduct(rowOfTiles, down));
  }
  const std::int64_t sourceRowBytes = SaturatingProduct(sw, pixelBytes) * planes;
  const std::int64_t sourceBand =
      std::clamp<std::int64_t>(kSourceBandBytes / std::max<std::int64_t>(sourceRowBytes, 1), 1, sh);
  const std::int64_t readerBytes = reader->HeldBytes(sourceBand + 1);
  const std::int64_t needed = std::min(most, bandBytes + std::min(most, readerBytes));
  const MemoryAtHand atHand = MeasureMemory(threads);
  if (needed > atHand.bytes) {
    Fail(inName, "a pyramid of " + std::to_string(d.width) + "x" + std::to_string(d.height) +
                     " pixels needs " + Bytes(needed) + " of memory (rows of tiles of its " +
                     std::to_string(sizes.size()) + " levels, " + Bytes(bandBytes) + "; " +
                     Bytes(readerBytes) + " for the source's rows), and only " +
                     Bytes(atHand.bytes) + " is at hand: " + atHand.measured);
  }

  // The least the levels take on disk: no codec here packs more than 1032 bytes into one.
  const std::int64_t free = output.FreeBytes();
  if (free >= 0 && rawBytes / 1032 > free) {
    Fail(outName, "a pyramid of " + std::to_string(d.width) + "x" + std::to_string(d.height) +
                      " pixels takes at least " + Bytes(rawBytes / 1032) + " on disk, and only " +
                      Bytes(free) + " is free there");
  }

  WriteOptions writeOptions;
  writeOptions.quality = options.quality;
  writeOptions.mirrorX = options.mirrorX;
  writeOptions.mirrorY = options.mirrorY;
  writeOptions.tiffCompression = options.compression == "keep" ? "" : options.compression;
  writeOptions.tileWidth = tileWidth;
  writeOptions.tileHeight = tileHeight;
  // The levels' offsets are all in one file: BigTIFF when the codec's worst case on all of them
  // (within twice the samples for every codec here) could pass a classic TIFF's 4 GiB.
  writeOptions.bigTiff = options.bigTiff || rawBytes > (std::int64_t{2} << 30) - (1 << 24);
  writeOptions.scaleResolution = options.scaleResolution;
  writeOptions.threads = threads;
  // A reduced level carries the description too, rewritten for its sides where it states them
  // (tifffile's shape): tifffile reads a page of a shaped file without one as corrupt. One that
  // is left out is said once, by the full level's writer.
  RasterInfo levelInfo = info;
  {
    std::string dropped;
    const RasterInfo::Tiff* t = info.tiff.get();
    const TiffGeometry full{info.width,
                            info.height,
                            static_cast<std::uint32_t>(d.width),
                            static_cast<std::uint32_t>(d.height),
                            options.mirrorX,
                            options.mirrorY};
    if (DescriptionFor(info.description, full, info.channels, !t || t->keptPages == t->pages,
                       &dropped)
            .empty()) {
      levelInfo.description.clear();
    }
  }

  std::vector<Level> levels(sizes.size());
  for (std::size_t k = 0; k < sizes.size(); ++k) {
    Level& level = levels[k];
    level.width = sizes[k].width;
    level.height = sizes[k].height;
    // A few rows at a time: the writer gathers its row of tiles itself.
    level.bandRows = std::min<std::int64_t>(level.height, kBandRows);
    level.rowBytes = static_cast<std::size_t>(level.width) * static_cast<std::size_t>(pixelBytes);
    for (int p = 0; p < planes; ++p) {
      level.band.emplace_back(
          new unsigned char[level.rowBytes * static_cast<std::size_t>(level.bandRows)]);
    }
  }
  {
    WriteOptions full = writeOptions;
    full.subIfds = options.subIfd ? static_cast<int>(levels.size()) - 1 : 0;
    levels[0].writer =
        OpenWriter(format, output.Open(), outName, info, static_cast<std::uint32_t>(d.width),
                   static_cast<std::uint32_t>(d.height), full);
  }
  for (std::size_t k = 1; k < levels.size(); ++k) {
    Level& level = levels[k];
    level.tiles.reset(LevelFile(outPath));
    if (!level.tiles) {
      Fail(outName, std::string("cannot make a temporary file: ") + std::strerror(errno));
    }
    level.writer = OpenTiffWriter(level.tiles.get(), outName, levelInfo,
                                  static_cast<std::uint32_t>(level.width),
                                  static_cast<std::uint32_t>(level.height), writeOptions);
  }

  const qzxf::Image source = reader->Source(options.blockWidth, options.blockHeight);
  const tagRECT sourceRect{0, 0, static_cast<int>(sw), static_cast<int>(sh)};
  qzxf::StretchOptions stretch;
  stretch.mirrorX = options.mirrorX;
  stretch.mirrorY = options.mirrorY;
  std::unique_ptr<qzxf::Workers> workers;
  if (threads > 1) {
    workers.reset(new qzxf::Workers(threads));
    stretch.workers = workers.get();
  }
  const bool reversed = options.mirrorY;

  // Makes what `level` can of its rows from the source rows [top, end) at hand, writing each
  // row of tiles as it completes.
  auto advance = [&](Level& level, std::int64_t top, std::int64_t end) {
    const std::int64_t h = level.height;
    auto atHandRow = [&](std::int64_t k) {
      const std::int64_t row = SourceRows(sh, h, reversed, k, k + 1).first;
      return reversed ? row >= top : row < end;
    };
    while (level.made < h) {
      const std::int64_t last = std::min(h, level.first + level.bandRows);
      std::int64_t next = level.made;
      while (next < last && atHandRow(next)) {
        ++next;
      }
      if (next > level.made) {
        qzxf::Image band(static_cast<int>(level.width), static_cast<int>(next - level.made),
                         pixelBytes);
        std::vector<const unsigned char*> rows;
        for (int p = 0; p < planes; ++p) {
          band.AddPlane(level.band[static_cast<std::size_t>(p)].get() +
                            static_cast<std::size_t>(level.made - level.first) * level.rowBytes,
                        static_cast<std::ptrdiff_t>(level.rowBytes));
        }
        const tagRECT window{0, static_cast<int>(level.made), static_cast<int>(level.width),
                             static_cast<int>(next)};
        qzxf::StretchWindow(source, sourceRect, static_cast<int>(level.width), static_cast<int>(h),
                            window, band, stretch);
        level.made = next;
      }
      if (level.made < last) {
        return;
      }
      std::vector<const unsigned char*> rows;
      for (const auto& plane : level.band) {
        rows.push_back(plane.get());
      }
      level.writer->WriteRows(rows, static_cast<std::uint32_t>(last - level.first));
      level.first = last;
    }
  };

  const std::int64_t bands = (sh - 1) / sourceBand + 1;
  for (std::int64_t b = 0; b < bands; ++b) {
    const std::int64_t top = (reversed ? bands - 1 - b : b) * sourceBand;
    const std::int64_t end = std::min(sh, top + sourceBand);
    // Mirrored, later bands lie above: nothing is let go.
    reader->Prepare(static_cast<std::uint32_t>(top), static_cast<std::uint32_t>(end),
                    reversed ? 0 : static_cast<std::uint32_t>(top));
    for (Level& level : levels) {
      advance(level, top, end);
    }
    progress.Report("making the levels", static_cast<double>(b + 1) / static_cast<double>(bands));
  }
  reader->Finish();
  for (Level& level : levels) {
    level.band.clear();
  }
  for (std::size_t k = 1; k < levels.size(); ++k) {
    Level& level = levels[k];
    level.writer->Finish(levelInfo);
    level.writer.reset();
    levels[0].writer->AddLevel(levelInfo, static_cast<std::uint32_t>(level.width),
                               static_cast<std::uint32_t>(level.height), level.tiles.get());
    level.tiles.reset();
  }
  levels[0].writer->Finish(reader->info());
  levels[0].writer.reset();
  workers.reset();
  output.Commit();
  progress.Done();
  if (options.verbose) {
    std::fprintf(stderr,
                 "qzxf-stretch: %s -> TIFF pyramid %" PRId64 "x%" PRId64
                 "%s%s, %zu levels in tiles of %ux%u%s on %d thread%s, written to %s\n",
                 info.Describe().c_str(), d.width, d.height,
                 options.mirrorX ? ", mirrored left-right" : "",
                 options.mirrorY ? ", mirrored top-bottom" : "", levels.size(), tileWidth,
                 tileHeight, options.subIfd ? " (SubIFDs)" : "", threads, threads == 1 ? "" : "s",
                 output.Describe().c_str());
  }
  return 0;
}

}  // namespace qzxf_cli
