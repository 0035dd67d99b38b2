// tools/qzxf-stretch/run.cpp
//
// The stretch of a file: everything the header and the command line claim is checked before any
// work (format, sides against the output format's limits, --max-pixels, memory), then the
// destination is made in bands of whole rows with the library's window of the whole stretch, all
// on one pool of threads made once, each band encoded and released before the next, so that
// memory is a band plus what the source's reader holds.
#include "run.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "demo.h"
#include "memory.h"
#include "output_file.h"
#include "pause_point.h"
#include "png_codec.h"
#include "progress.h"
#include "qzxform/image.h"
#include "qzxform/workers.h"
#include "raster.h"

namespace qzxf_cli {
namespace {

const char kDemoOutput[] = "qzxf-demo.png";
constexpr std::int64_t kBandBytes = std::int64_t{8} << 20;

// The memory the files of a batch share: each stretch holds what it needs for as long as it
// runs, and waits while the others hold too much for it to start.
class MemoryBudget {
 public:
  explicit MemoryBudget(const MemoryAtHand& atHand) : atHand_(atHand), free_(atHand.bytes) {}
  const MemoryAtHand& atHand() const { return atHand_; }

  class Hold {
   public:
    Hold(MemoryBudget* budget, std::int64_t bytes) : budget_(budget), bytes_(bytes) {
      if (budget_) {
        std::unique_lock<std::mutex> lock(budget_->mutex_);
        budget_->freed_.wait(lock, [&] { return budget_->free_ >= bytes_; });
        budget_->free_ -= bytes_;
      }
    }
    ~Hold() {
      if (budget_) {
        {
          std::lock_guard<std::mutex> lock(budget_->mutex_);
          budget_->free_ += bytes_;
        }
        budget_->freed_.notify_all();
      }
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    MemoryBudget* budget_;
    std::int64_t bytes_;
  };

 private:
  MemoryAtHand atHand_;
  std::mutex mutex_;
  std::condition_variable freed_;
  std::int64_t free_;
};

// One file stretched: `pool` and `budget` are a batch's (null: the stretch makes its own pool
// and measures the memory itself).
int StretchFile(const Options& options, const std::string& inPath, const std::string& outPath,
                qzxf::Workers* pool, MemoryBudget* budget);

}  // namespace

void Fail(const std::string& name, const std::string& what) {
  throw std::runtime_error(name + ": " + what);
}

std::unique_ptr<Reader> OpenInput(const std::string& inPath) {
  if (inPath == "-" && isatty(STDIN_FILENO)) {
    throw std::runtime_error("standard input is a terminal; name an input file or redirect it");
  }
  return OpenReader(inPath);
}

Size ResultSize(const Options& options, const RasterInfo& info, const JobResult& result,
                const std::string& inName, const std::string& outName) {
  const std::int64_t sw = info.width, sh = info.height;
  Size d;
  try {
    d = ResolveSize(options.size, sw, sh);
  } catch (const UsageError& e) {
    Fail(inName, e.what());
  }
  const Format format = result.format;
  if (result.oneFile && (d.width > MaxSide(format) || d.height > MaxSide(format))) {
    Fail(outName, std::string("a ") + FormatName(format) + " file holds sides of at most " +
                      std::to_string(MaxSide(format)) + " pixels, not " + std::to_string(d.width) +
                      "x" + std::to_string(d.height));
  }
  const std::string cannot = CannotHold(format, info);
  if (!cannot.empty()) {
    Fail(outName,
         result.holder + " cannot hold " + cannot + " of " + info.Describe() + " (" + inName + ")");
  }
  const std::string over =
      PixelLimitPassed(options.maxPixels, sw, sh, d.width, d.height, result.name);
  if (!over.empty()) {
    Fail(inName, over);
  }
  return d;
}

RowSpan SourceRows(std::int64_t sourceRows, std::int64_t destinationRows, bool mirrored,
                   std::int64_t top, std::int64_t bottom) {
  // The library's rule for a window of the whole stretch, on a source and a whole one column
  // wide.
  const tagRECT rows = qzxf::WindowSource(
      tagRECT{0, 0, 1, static_cast<int>(sourceRows)}, 1, static_cast<int>(destinationRows),
      tagRECT{0, static_cast<int>(top), 1, static_cast<int>(bottom)}, false, mirrored);
  return {rows.top, rows.bottom};
}

std::int64_t BandRows(std::int64_t destinationRowBytes, std::int64_t destinationRows,
                      std::int64_t sourceRowBytes, std::int64_t sourceRows,
                      std::int64_t bandBytes) {
  std::int64_t rows = bandBytes / std::max<std::int64_t>(destinationRowBytes, 1);
  // The source rows a band spans, about rows * sh / dh.
  const std::int64_t sourceBand = bandBytes / std::max<std::int64_t>(sourceRowBytes, 1);
  if (sourceRowBytes > 0 && sourceBand < sourceRows) {
    rows = std::min(rows, sourceBand * destinationRows / sourceRows);
  }
  return std::clamp<std::int64_t>(rows, 1, destinationRows);
}

int RunStretch(const Options& options) {
  return StretchFile(options, options.input, options.output, nullptr, nullptr);
}

std::string BatchOutput(const std::string& pattern, const std::string& input) {
  const std::size_t slash = input.rfind('/');
  std::string stem = slash == std::string::npos ? input : input.substr(slash + 1);
  const std::size_t dot = stem.rfind('.');
  if (dot != std::string::npos && dot > 0) {
    stem.resize(dot);
  }
  const std::size_t at = pattern.find("%s");
  return pattern.substr(0, at) + stem + pattern.substr(at + 2);
}

int RunBatch(const Options& options) {
  const std::vector<std::string>& inputs = options.inputs;
  std::vector<std::string> outputs;
  try {
    OutputFormat(options.format, options.batch);
  } catch (const std::invalid_argument& e) {
    throw UsageError(e.what());
  }
  for (const std::string& in : inputs) {
    outputs.push_back(BatchOutput(options.batch, in));
  }
  // Two inputs of one stem would write one file twice.
  std::vector<std::size_t> order(inputs.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    order[i] = i;
  }
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return outputs[a] < outputs[b]; });
  for (std::size_t k = 1; k < order.size(); ++k) {
    if (outputs[order[k]] == outputs[order[k - 1]]) {
      throw UsageError(inputs[order[k - 1]] + " and " + inputs[order[k]] +
                       " would both be written to " + outputs[order[k]]);
    }
  }
  // Files run side by side, each on one thread of its own and whatever threads of the one pool
  // are free; together they hold no more memory than is at hand.
  const int threads =
      options.threads ? options.threads : std::max(1, int(std::thread::hardware_concurrency()));
  std::unique_ptr<qzxf::Workers> pool;
  if (threads > 1) {
    pool.reset(new qzxf::Workers(threads));
  }
  const std::size_t lanes = std::min<std::size_t>(static_cast<std::size_t>(threads), inputs.size());
  // The stacks of the pool's threads, the lanes' and their encoders'.
  MemoryBudget budget(MeasureMemory(threads + 2 * static_cast<int>(lanes)));
  Options each = options;
  each.progress = false;
  std::atomic<std::size_t> next{0};
  std::atomic<int> failed{0};
  auto work = [&] {
    for (std::size_t i; (i = next++) < inputs.size();) {
      try {
        StretchFile(each, inputs[i], outputs[i], pool.get(), &budget);
      } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "qzxf-stretch: %s: out of memory\n", inputs[i].c_str());
        ++failed;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "qzxf-stretch: %s\n", e.what());
        ++failed;
      }
    }
  };
  std::vector<std::thread> others;
  for (std::size_t t = 1; t < lanes; ++t) {
    try {
      others.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer lanes, then
    }
  }
  work();
  for (std::thread& t : others) {
    t.join();
  }
  if (options.verbose) {
    std::fprintf(stderr, "qzxf-stretch: %zu of %zu files stretched, %zu at a time\n",
                 inputs.size() - static_cast<std::size_t>(failed.load()), inputs.size(), lanes);
  }
  return failed ? 1 : 0;
}

namespace {

int StretchFile(const Options& options, const std::string& inPath, const std::string& outPath,
                qzxf::Workers* pool, MemoryBudget* budget) {
  Progress progress(options.progress, options.progressDelay);
  PausePoint pausePoint(options.pauseAfter, "rows");

  // Where the result goes is checked before any work; nothing is created yet.
  OutputFile output(outPath);
  // Standard output without --format takes the input's format, once it is known.
  const bool formatOfInput = outPath == "-" && options.format.empty();
  Format format = Format::kPng;
  try {
    if (!formatOfInput) {
      format = OutputFormat(options.format, outPath);
    }
  } catch (const std::invalid_argument& e) {
    throw UsageError(e.what());
  }
  const std::string inName = inPath == "-" ? "standard input" : inPath;
  const std::string outName = outPath == "-" ? "standard output" : outPath;
  std::unique_ptr<Reader> reader = OpenInput(inPath);
  if (formatOfInput) {
    format = reader->info().format == "JPEG"   ? Format::kJpeg
             : reader->info().format == "TIFF" ? Format::kTiff
             : reader->info().format == "WebP" ? Format::kWebp
                                               : Format::kPng;
  }
  std::unique_ptr<Writer> writer;
  std::unique_ptr<qzxf::Workers> workers;
  std::string summary;  // --verbose, a line a page
  std::unique_ptr<Reader> next;
  // Each image of a file of several (a TIFF's pages) is stretched in turn, to the size asked
  // of its own, and written as a page of the result where the format holds several.
  for (;; reader = std::move(next)) {
    const RasterInfo& info = reader->info();
    const std::int64_t sw = info.width;
    const std::int64_t sh = info.height;
    const Size d =
        ResultSize(options, info,
                   {format, std::string("a ") + FormatName(format) + " file", "the result", true},
                   inName, outName);
    const std::int64_t dw = d.width, dh = d.height;
    // The least the result can take on disk: no codec here packs more than 1032 bytes into one
    // (deflate's limit; LZW's is about 4096, and CCITT group 4 has none worth stating).
    const std::int64_t rawBytes = SaturatingProduct(
        SaturatingProduct(dw, dh), (std::int64_t{info.channels} * info.bitsPerSample + 7) / 8);
    const int compression = info.tiff && format == Format::kTiff ? info.tiff->compression : 0;
    const std::int64_t least = compression == 4 ? 0 : rawBytes / (compression == 5 ? 4096 : 1032);
    const std::int64_t free = output.FreeBytes();
    if (free >= 0 && least > free) {
      Fail(outName, "a result of " + std::to_string(dw) + "x" + std::to_string(dh) +
                        " pixels takes at least " + Bytes(least) + " on disk, and only " +
                        Bytes(free) + " is free there");
    }
    reader->CheckClaims();
    const std::string note = reader->Note();
    if (!note.empty()) {
      std::fprintf(stderr, "qzxf-stretch: %s: %s\n", inName.c_str(), note.c_str());
    }

    // Memory: one band of the result, the rows the reader holds for it, the writer's rows.
    const int threads =
        options.threads ? options.threads : std::max(1, int(std::thread::hardware_concurrency()));
    const int pixelBytes = info.PixelBytes();
    const int planes = info.Planes();
    const std::int64_t rowBytes = SaturatingProduct(dw, pixelBytes) * planes;
    const std::int64_t sourceRowBytes = SaturatingProduct(sw, pixelBytes) * planes;
    const std::int64_t bandRows = BandRows(rowBytes, dh, sourceRowBytes, sh, kBandBytes);
    const RowSpan firstSpan = SourceRows(sh, dh, false, 0, bandRows);
    const std::int64_t bandBytes = SaturatingProduct(rowBytes, bandRows);
    const std::int64_t readerBytes = reader->HeldBytes(firstSpan.end - firstSpan.first + 1);
    // A WebP is encoded whole: the writer gathers the result as RGB(A), and libwebp holds about
    // as much again.
    const std::int64_t writerBytes = format == Format::kWebp
                                         ? SaturatingProduct(SaturatingProduct(dw, dh), 8)
                                         : 4 * std::max(rowBytes, sourceRowBytes);
    // On more than one thread the encoder takes each band on a thread of its own while the next
    // is made in a second band.
    const bool overlapped = threads > 1 && dh > bandRows;
    const std::int64_t bandsBytes = SaturatingProduct(bandBytes, overlapped ? 2 : 1);
    const std::int64_t most = std::numeric_limits<std::int64_t>::max();
    const std::int64_t needed = bandsBytes > most - readerBytes - writerBytes
                                    ? most
                                    : bandsBytes + readerBytes + writerBytes;
    const MemoryAtHand atHand =
        budget ? budget->atHand() : MeasureMemory(threads + (overlapped ? 1 : 0));
    if (needed > atHand.bytes) {
      Fail(inName, "stretching " + std::to_string(sw) + "x" + std::to_string(sh) + " to " +
                       std::to_string(dw) + "x" + std::to_string(dh) + " pixels of " +
                       std::to_string(pixelBytes * planes) +
                       (pixelBytes * planes == 1 ? " byte" : " bytes") + " needs " + Bytes(needed) +
                       " of memory (" + (overlapped ? "two bands" : "a band") + " of " +
                       std::to_string(bandRows) + (bandRows == 1 ? " row, " : " rows, ") +
                       Bytes(bandBytes) + (overlapped ? " each; " : "; ") + Bytes(readerBytes) +
                       " for the source's rows; " + Bytes(writerBytes) +
                       " for the encoder's), and only " + Bytes(atHand.bytes) +
                       " is at hand: " + atHand.measured);
    }

    const MemoryBudget::Hold held(budget, needed);

    // The bands, one packed plane per plane of the source in each.
    const std::size_t bandCount = overlapped ? 2 : 1;
    std::vector<std::unique_ptr<unsigned char[]>> band;
    std::vector<std::vector<const unsigned char*>> bandPlanes(bandCount);
    const std::size_t planeBandBytes = static_cast<std::size_t>(dw) * pixelBytes * bandRows;
    for (std::size_t b = 0; b < bandCount; ++b) {
      for (int p = 0; p < planes; ++p) {
        band.emplace_back(new unsigned char[planeBandBytes]);
        bandPlanes[b].push_back(band.back().get());
      }
    }
    const qzxf::Image source = reader->Source(options.blockWidth, options.blockHeight);
    const tagRECT sourceRect{0, 0, static_cast<int>(sw), static_cast<int>(sh)};
    qzxf::StretchOptions stretch;
    stretch.mirrorX = options.mirrorX;
    stretch.mirrorY = options.mirrorY;
    // Every band of every page runs on one pool, made here: a band's call on threads of its own
    // would start and join them again for each band.
    if (pool) {
      stretch.workers = pool;
    } else if (threads > 1) {
      if (!workers) {
        workers.reset(new qzxf::Workers(threads));
      }
      stretch.workers = workers.get();
    }

    WriteOptions writeOptions;
    writeOptions.quality = options.quality;
    writeOptions.subsampling = options.subsampling;
    writeOptions.lossless = options.lossless;
    writeOptions.mirrorX = options.mirrorX;
    writeOptions.mirrorY = options.mirrorY;
    writeOptions.tiffCompression = options.compression == "keep" ? "" : options.compression;
    writeOptions.tileWidth = static_cast<std::uint32_t>(options.tileWidth);
    writeOptions.tileHeight = static_cast<std::uint32_t>(options.tileHeight);
    writeOptions.strips = options.strips;
    writeOptions.bigTiff = options.bigTiff;
    writeOptions.scaleResolution = options.scaleResolution;
    writeOptions.threads = threads;
    if (!writer) {
      writer = OpenWriter(format, output.Open(), outName, info, static_cast<std::uint32_t>(dw),
                          static_cast<std::uint32_t>(dh), writeOptions);
    } else {
      writer->AddPage(info, static_cast<std::uint32_t>(dw), static_cast<std::uint32_t>(dh));
    }
    std::int64_t bands = 0;
    // The band being encoded; it is waited for before the next is handed over, and on the way
    // out of a failure (its destructor waits) before the bands are freed.
    std::future<void> encoding;
    for (std::int64_t top = 0; top < dh; top += bandRows, ++bands) {
      const std::vector<const unsigned char*>& planesOf = bandPlanes[bands % bandCount];
      const std::int64_t bottom = std::min(dh, top + bandRows);
      const RowSpan span = SourceRows(sh, dh, options.mirrorY, top, bottom);
      // Mirrored top to bottom, later bands take earlier rows: nothing is let go.
      reader->Prepare(static_cast<std::uint32_t>(span.first), static_cast<std::uint32_t>(span.end),
                      options.mirrorY ? 0 : static_cast<std::uint32_t>(span.first));
      qzxf::Image destination(static_cast<int>(dw), static_cast<int>(bottom - top), pixelBytes);
      for (int p = 0; p < planes; ++p) {
        destination.AddPlane(planesOf[static_cast<std::size_t>(p)],
                             static_cast<std::ptrdiff_t>(dw) * pixelBytes);
      }
      stretch.progress = [&](double f) {
        progress.Report("stretching",
                        (static_cast<double>(top) + f * static_cast<double>(bottom - top)) /
                            static_cast<double>(dh));
        return true;
      };
      const tagRECT window{0, static_cast<int>(top), static_cast<int>(dw),
                           static_cast<int>(bottom)};
      qzxf::StretchWindow(source, sourceRect, static_cast<int>(dw), static_cast<int>(dh), window,
                          destination, stretch);
      if (encoding.valid()) {
        encoding.get();
      }
      const std::uint32_t rows = static_cast<std::uint32_t>(bottom - top);
      if (overlapped) {
        try {
          encoding = std::async(std::launch::async, [&writer, &planesOf, &pausePoint, rows] {
            writer->WriteRows(planesOf, rows);
            pausePoint.Written(rows);
          });
        } catch (const std::system_error&) {
          writer->WriteRows(planesOf, rows);  // no thread to be had: encoded in turn
          pausePoint.Written(rows);
        }
      } else {
        writer->WriteRows(planesOf, rows);
        pausePoint.Written(rows);
      }
    }
    if (encoding.valid()) {
      encoding.get();
    }
    band.clear();
    reader->Finish();
    for (const std::string& warning : reader->Warnings()) {
      std::fprintf(stderr, "qzxf-stretch: %s: warning: %s\n", inName.c_str(), warning.c_str());
    }
    if (options.verbose) {
      char line[1024];
      std::snprintf(line, sizeof line,
                    "qzxf-stretch: %s -> %s %" PRId64 "x%" PRId64 "%s%s on %d thread%s in %" PRId64
                    " band%s of %" PRId64 " rows, written to %s\n",
                    info.Describe().c_str(), FormatName(format), dw, dh,
                    options.mirrorX ? ", mirrored left-right" : "",
                    options.mirrorY ? ", mirrored top-bottom" : "", threads,
                    threads == 1 ? "" : "s", bands, bands == 1 ? "" : "s", bandRows,
                    output.Describe().c_str());
      summary += line;
    }
    next = reader->NextPage();
    if (!next) {
      break;
    }
    if (format != Format::kTiff) {
      std::fprintf(stderr,
                   "qzxf-stretch: %s: only its first image is written: a %s file holds one\n",
                   inName.c_str(), FormatName(format));
      break;
    }
  }
  writer->Finish(reader->info());
  writer.reset();
  output.Commit();
  progress.Done();
  if (options.verbose) {
    std::fputs(summary.c_str(), stderr);
  }
  return 0;
}

}  // namespace

int RunDemo(const Options& options) {
  const PixelBuffer card = DrawTestCard();
  SheetStats stats;
  const PixelBuffer sheet =
      ContactSheet(card, options.blockWidth, options.blockHeight, options.threads, &stats);
  WritePng(kDemoOutput, PngInfo::EightBit(sheet.width, sheet.height, 3), sheet);
  std::printf("qzxf-stretch: wrote %s, a %dx%d contact sheet of the %dx%d test card\n", kDemoOutput,
              sheet.width, sheet.height, card.width, card.height);
  if (options.verbose) {
    if (stats.tiles) {
      std::fprintf(stderr,
                   "qzxf-stretch: six stretches, the card served in %" PRId64
                   " tiles of %dx%d, %" PRId64 " tile requests\n",
                   stats.tiles, options.blockWidth, options.blockHeight, stats.tileRequests);
    } else {
      std::fprintf(stderr, "qzxf-stretch: six stretches, the card served as rows\n");
    }
  }
  return 0;
}

}  // namespace qzxf_cli
