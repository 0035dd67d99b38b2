// tools/qzxf-stretch/deep_zoom.cpp
//
// A Deep Zoom image in one pass over the source. The source is read top to bottom in bands of
// rows; each level keeps one row of tiles of its own (its full width, the tile size plus both
// overlaps high) and makes its rows with the window of the whole stretch to its size as soon as
// the source rows they take are at hand (a point-sampled row takes one source row), so no level
// is made from another and memory is a row of tiles a level plus the source band. A finished row
// of tiles is cut into tiles, encoded on the run's pool by the PNG or JPEG writer, and its
// overlap rows are moved to the next one. Mirrored top to bottom, the rows of each level come
// bottom first, and so do its rows of tiles.
//
// Everything is written into a temporary folder OUT.dzi.tmp-XXXXXX next to OUT.dzi, which the
// signals that end the program remove (by names built from the levels' tile counts, all the
// handler can do), and put in place by renames once complete.
#include "deep_zoom.h"

#include <errno.h>
#include <ftw.h>
#include <limits.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "memory.h"
#include "output_file.h"
#include "pause_point.h"
#include "progress.h"
#include "pyramid_levels.h"
#include "qzxform/image.h"
#include "qzxform/workers.h"
#include "raster.h"
#include "run.h"

namespace qzxf_cli {
namespace {

constexpr std::int64_t kSourceBandBytes = std::int64_t{8} << 20;
constexpr int kMaxLevels = 64;  // a side of 2^31 has 32 levels

// ---------------------------------------------------------------------------------------------
// The temporary folder's names, built without allocating so that the signal handler can build
// them too.

struct CleanupLevel {
  long long columns = 0;
  long long rows = 0;
  bool reversed = false;            // rows of tiles made bottom first
  std::atomic<long long> begun{0};  // rows of tiles whose tiles may exist
};

char g_root[PATH_MAX + 64];  // the temporary folder
char g_stem[NAME_MAX + 1];   // OUT.dzi's name without ".dzi"
char g_extension[8];         // of the tiles
int g_levels = 0;
CleanupLevel g_level[kMaxLevels];
std::atomic<bool> g_stopping{false};

class PathText {
 public:
  PathText() { text_[0] = '\0'; }
  PathText& Add(const char* part) {
    while (*part && n_ + 1 < sizeof text_) {
      text_[n_++] = *part++;
    }
    text_[n_] = '\0';
    return *this;
  }
  PathText& Add(long long value) {
    char digits[24];
    int count = 0;
    do {
      digits[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value > 0);
    while (count > 0 && n_ + 1 < sizeof text_) {
      text_[n_++] = digits[--count];
    }
    text_[n_] = '\0';
    return *this;
  }
  const char* c_str() const { return text_; }

 private:
  char text_[PATH_MAX + 128];
  std::size_t n_ = 0;
};

// ROOT/STEM_files, ROOT/STEM_files/LEVEL, ROOT/STEM_files/LEVEL/COLUMN_ROW.EXT, ROOT/STEM.dzi.
PathText FilesPath() {
  PathText p;
  p.Add(g_root).Add("/").Add(g_stem).Add("_files");
  return p;
}
PathText LevelPath(int level) {
  PathText p = FilesPath();
  p.Add("/").Add(static_cast<long long>(level));
  return p;
}
PathText TilePath(int level, long long column, long long row) {
  PathText p = LevelPath(level);
  p.Add("/").Add(column).Add("_").Add(row).Add(".").Add(g_extension);
  return p;
}
PathText DziPath() {
  PathText p;
  p.Add(g_root).Add("/").Add(g_stem).Add(".dzi");
  return p;
}

// Async-signal-safe: unlink and rmdir only. Pool threads may still be creating a tile that they
// began before g_stopping was set, so the names are gone over until the folder can be removed.
void RemoveTemporaryFromSignal() {
  // The interrupted code's errno is left as it was.
  const int savedErrno = errno;
  g_stopping.store(true);
  for (int pass = 0; pass < 100; ++pass) {
    for (int level = 0; level < g_levels; ++level) {
      const CleanupLevel& l = g_level[level];
      const long long begun = std::min(l.begun.load(), l.rows);
      for (long long i = 0; i < begun; ++i) {
        const long long row = l.reversed ? l.rows - 1 - i : i;
        for (long long column = 0; column < l.columns; ++column) {
          unlink(TilePath(level, column, row).c_str());
        }
      }
      rmdir(LevelPath(level).c_str());
    }
    rmdir(FilesPath().c_str());
    unlink(DziPath().c_str());
    if (rmdir(g_root) == 0 || errno == ENOENT) {
      break;
    }
  }
  errno = savedErrno;
}

int RemoveEntry(const char* path, const struct stat*, int type, struct FTW*) {
  return type == FTW_DP ? rmdir(path) : unlink(path);
}

void RemoveTree(const std::string& path) {
  nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

bool Exists(const std::string& path, struct stat& st) {
  return lstat(path.c_str(), &st) == 0;
}

// Where the image goes: OUT.dzi and OUT_files, made in the temporary folder and renamed into
// place by Commit; without Commit the folder is removed.
class DeepZoomOutput {
 public:
  explicit DeepZoomOutput(const std::string& path) : dzi_(path) {
    if (path == "-") {
      throw UsageError("a Deep Zoom image is a file and a folder: name it OUT.dzi, not '-'");
    }
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    stem_ = name.substr(0, name.size() - 4);
    if (stem_.empty()) {
      Fail(path, "the name is only an extension: name it OUT.dzi");
    }
    files_ = (slash == std::string::npos ? "" : path.substr(0, slash + 1)) + stem_ + "_files";
    struct stat st;
    if (Exists(dzi_, st) && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
      Fail(path, "is not a regular file");
    }
    if (Exists(files_, st) && !S_ISDIR(st.st_mode)) {
      Fail(files_, "is not a folder: the tiles go there");
    }
    if (access(dir.c_str(), W_OK | X_OK) != 0) {
      Fail(path, "cannot create a folder in " + dir + ": " + std::strerror(errno));
    }
    if (dir.size() + name.size() + 64 > PATH_MAX || stem_.size() + 16 > NAME_MAX) {
      Fail(path, "the name is too long");
    }
    root_ = dir + "/" + name + ".tmp-XXXXXX";
    dir_ = dir;
  }
  ~DeepZoomOutput() {
    if (made_) {
      SetSignalCleanup(nullptr);
      RemoveTree(root_);
    }
  }
  DeepZoomOutput(const DeepZoomOutput&) = delete;
  DeepZoomOutput& operator=(const DeepZoomOutput&) = delete;

  // Makes the temporary folder and the levels' folders; `levels` gives each level's tiles.
  void Make(const std::vector<std::pair<long long, long long>>& tiles, bool reversed,
            const char* extension) {
    {
      SignalsBlocked blocked;
      std::snprintf(g_root, sizeof g_root, "%s", root_.c_str());
      std::snprintf(g_stem, sizeof g_stem, "%s", stem_.c_str());
      std::snprintf(g_extension, sizeof g_extension, "%s", extension);
      g_levels = static_cast<int>(tiles.size());
      for (std::size_t i = 0; i < tiles.size(); ++i) {
        g_level[i].columns = tiles[i].first;
        g_level[i].rows = tiles[i].second;
        g_level[i].reversed = reversed;
        g_level[i].begun.store(0);
      }
      g_stopping.store(false);
      if (!mkdtemp(g_root)) {
        Fail(dzi_, std::string("cannot create a temporary folder: ") + std::strerror(errno));
      }
      root_ = g_root;
      made_ = true;
      SetSignalCleanup(RemoveTemporaryFromSignal);
    }
    MakeFolder(FilesPath().c_str());
    for (int level = 0; level < g_levels; ++level) {
      MakeFolder(LevelPath(level).c_str());
    }
  }

  std::string TempDzi() const { return DziPath().c_str(); }

  // Puts OUT_files and OUT.dzi in place of any old ones, the tiles first.
  void Commit() {
    SignalsBlocked blocked;
    const std::string made = FilesPath().c_str();
    // Not STEM_files or STEM.dzi, whatever STEM is.
    const std::string old = root_ + "/.replaced";
    struct stat st;
    const bool replacing = Exists(files_, st);
    if (replacing && rename(files_.c_str(), old.c_str()) != 0) {
      Fail(files_, std::string("cannot replace the folder: ") + std::strerror(errno));
    }
    if (rename(made.c_str(), files_.c_str()) != 0) {
      const int e = errno;
      if (replacing) {
        rename(old.c_str(), files_.c_str());
      }
      Fail(files_, std::string("cannot put the tiles in place: ") + std::strerror(e));
    }
    if (rename(TempDzi().c_str(), dzi_.c_str()) != 0) {
      const int e = errno;
      rename(files_.c_str(), made.c_str());
      if (replacing) {
        rename(old.c_str(), files_.c_str());
      }
      Fail(dzi_, std::string("cannot put the file in place: ") + std::strerror(e));
    }
    // What is left is the old tiles, if any: removed with the folder, signals still blocked, so
    // that no half of it is left behind.
    SetSignalCleanup(nullptr);
    RemoveTree(root_);
    made_ = false;
  }

  const std::string& files() const { return files_; }

  // The bytes free where the image is made; -1 if unknown.
  std::int64_t FreeBytes() const {
    struct statvfs st;
    if (statvfs(dir_.c_str(), &st) != 0) {
      return -1;
    }
    return static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
  }

 private:
  void MakeFolder(const char* path) {
    if (mkdir(path, 0777) != 0) {
      Fail(dzi_, std::string("cannot create ") + path + ": " + std::strerror(errno));
    }
  }

  std::string dzi_;
  std::string stem_;
  std::string files_;
  std::string root_;
  std::string dir_;
  bool made_ = false;
};

// ---------------------------------------------------------------------------------------------
// Jobs on the pool. A Workers pool runs stretches only, so `count` jobs go to its threads as a
// stretch of a column of `count` one-pixel tiles: destination row k takes source row k, and a
// band of rows acquires each tile it touches once, so the tile source runs job k exactly once,
// on whichever thread makes row k. The destination is made wide enough (`scratch`) that the call
// gives each of the pool's threads its share.

class JobTiles : public qzxf::TileSource {
 public:
  explicit JobTiles(const std::function<void(int)>& job) : job_(job) {}
  qzxf::Tile AcquireTile(int, int, int row) override {
    job_(row);
    return qzxf::Tile{&pixel_, 1};
  }

 private:
  const std::function<void(int)>& job_;
  unsigned char pixel_ = 0;
};

void RunJobs(qzxf::Workers* workers, int count, std::vector<unsigned char>& scratch,
             const std::function<void(int)>& job) {
  if (!workers || count == 1) {
    for (int k = 0; k < count; ++k) {
      job(k);
    }
    return;
  }
  // Twice the destination bytes that a stretch gives a pool's thread.
  const std::int64_t perThread = 256 * 1024;
  const std::int64_t width =
      std::max<std::int64_t>(1, (perThread * workers->threads() + count - 1) / count);
  scratch.resize(static_cast<std::size_t>(width * count));
  JobTiles tiles(job);
  qzxf::Image source(1, count, 1);
  source.AddTiledPlane(1, 1, tiles);
  qzxf::StretchOptions options;
  options.workers = workers;
  qzxf::Stretch(source, qzxf::Image::Packed(scratch.data(), static_cast<int>(width), count, 1),
                options);
}

// ---------------------------------------------------------------------------------------------
// The levels.

// [first, end) of the tiles' pixels along a side: tile i with its overlap, clipped.
struct Span {
  std::int64_t first = 0;
  std::int64_t end = 0;
};
Span TileSpan(std::int64_t i, std::int64_t tileSize, std::int64_t overlap, std::int64_t side) {
  return {std::max<std::int64_t>(0, i * tileSize - overlap),
          std::min(side, (i + 1) * tileSize + overlap)};
}

struct Level {
  int index = 0;
  std::int64_t width = 0, height = 0;
  std::int64_t columns = 0, rows = 0;                  // tiles
  std::int64_t made = 0;                               // rows made, in the order they are made
  std::int64_t done = 0;                               // rows of tiles written, in that order
  std::size_t rowBytes = 0;                            // of one plane
  std::vector<std::unique_ptr<unsigned char[]>> band;  // a row of tiles, one buffer a plane
};

// A copy of the source's description for tiles: no text, EXIF or PNG chunks other than the
// colour ones in each of thousands of small files.
RasterInfo TileInfo(const RasterInfo& source) {
  RasterInfo info = source;
  info.exif.clear();
  info.description.clear();
  info.software.clear();
  if (info.png) {
    auto png = std::make_shared<PngInfo>(*info.png);
    png->chunks.clear();
    for (const PngChunk& chunk : info.png->chunks) {
      const std::string name = chunk.name;
      if (name == "gAMA" || name == "cHRM" || name == "sRGB" || name == "iCCP" || name == "sBIT") {
        png->chunks.push_back(chunk);
      }
    }
    info.png = png;
  }
  return info;
}

std::string DziText(const char* format, int overlap, int tileSize, std::int64_t width,
                    std::int64_t height) {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n") +
         "<Image xmlns=\"http://schemas.microsoft.com/deepzoom/2008\" Format=\"" + format +
         "\" Overlap=\"" + std::to_string(overlap) + "\" TileSize=\"" + std::to_string(tileSize) +
         "\">\n  <Size Width=\"" + std::to_string(width) + "\" Height=\"" + std::to_string(height) +
         "\"/>\n</Image>\n";
}

}  // namespace

int RunDeepZoom(const Options& options) {
  const std::string& inPath = options.input;
  const std::string inName = inPath == "-" ? "standard input" : inPath;
  const std::string& outName = options.output;
  Progress progress(options.progress, options.progressDelay);
  PausePoint pausePoint(options.pauseAfter, "tiles");
  DeepZoomOutput output(outName);
  if (!options.format.empty()) {
    throw UsageError("--format does not apply to a Deep Zoom image: say --tile-format");
  }
  const Format format = options.tileFormat == "png" ? Format::kPng : Format::kJpeg;
  const char* extension = format == Format::kPng ? "png" : "jpeg";
  std::unique_ptr<Reader> reader = OpenInput(inPath);
  const RasterInfo& info = reader->info();
  const std::int64_t sw = info.width, sh = info.height;
  // The full level is no one file: its sides are bounded by the tiles' count below.
  const Size d = ResultSize(
      options, info, {format, std::string(FormatName(format)) + " tiles", "the full level", false},
      inName, outName);
  // The tiles of a row of every level are counted in an int: fewer than twice the full level's.
  if ((d.width - 1) / options.tileSize + 1 > std::numeric_limits<int>::max() / 2) {
    Fail(outName, "a full level " + std::to_string(d.width) + " pixels wide takes more than " +
                      std::to_string(std::numeric_limits<int>::max() / 2) + " tiles of " +
                      std::to_string(options.tileSize) + " across");
  }
  reader->CheckClaims();
  const std::string note = reader->Note();
  if (!note.empty()) {
    std::fprintf(stderr, "qzxf-stretch: %s: %s\n", inName.c_str(), note.c_str());
  }

  const std::int64_t tileSize = options.tileSize, overlap = options.overlap;
  const int pixelBytes = info.PixelBytes();
  const int planes = info.Planes();
  std::vector<Level> levels;
  std::int64_t bandBytes = 0;
  for (const LevelSize& size : DeepZoomLevels(d.width, d.height)) {
    Level level;
    level.index = static_cast<int>(levels.size());
    level.width = size.width;
    level.height = size.height;
    level.columns = (size.width - 1) / tileSize + 1;
    level.rows = (size.height - 1) / tileSize + 1;
    level.rowBytes = static_cast<std::size_t>(SaturatingProduct(size.width, pixelBytes));
    const std::int64_t bandRows = std::min(size.height, tileSize + 2 * overlap);
    bandBytes = std::min(std::numeric_limits<std::int64_t>::max() / 2,
                         bandBytes + SaturatingProduct(SaturatingProduct(size.width, bandRows),
                                                       std::int64_t{pixelBytes} * planes));
    levels.push_back(std::move(level));
  }

  // Memory: a row of tiles a level, the source's band and what the reader holds for it, and a
  // tile's encoder on each thread.
  const int threads =
      options.threads ? options.threads : std::max(1, int(std::thread::hardware_concurrency()));
  const std::int64_t sourceRowBytes = SaturatingProduct(sw, pixelBytes) * planes;
  const std::int64_t sourceBand =
      std::clamp<std::int64_t>(kSourceBandBytes / std::max<std::int64_t>(sourceRowBytes, 1), 1, sh);
  const std::int64_t readerBytes = reader->HeldBytes(sourceBand + 1);
  const std::int64_t encoderBytes = SaturatingProduct(
      threads, 4 * SaturatingProduct(tileSize + 2 * overlap, std::int64_t{pixelBytes} * planes));
  const std::int64_t needed =
      std::min(std::numeric_limits<std::int64_t>::max() / 2, bandBytes + readerBytes) +
      std::min(encoderBytes, std::numeric_limits<std::int64_t>::max() / 2);
  const MemoryAtHand atHand = MeasureMemory(threads);
  if (needed > atHand.bytes) {
    Fail(inName, "a Deep Zoom image of " + std::to_string(d.width) + "x" +
                     std::to_string(d.height) + " pixels needs " + Bytes(needed) +
                     " of memory (a row of tiles of each level, " + Bytes(bandBytes) + "; " +
                     Bytes(readerBytes) + " for the source's rows; " + Bytes(encoderBytes) +
                     " for the encoders), and only " + Bytes(atHand.bytes) +
                     " is at hand: " + atHand.measured);
  }

  // The least the PNG tiles take on disk, as for a PNG file: deflate packs at most 1032 bytes
  // into one. JPEG has no such bound worth stating.
  if (format == Format::kPng) {
    std::int64_t rawBytes = 0;
    for (const Level& level : levels) {
      rawBytes = std::min(
          std::numeric_limits<std::int64_t>::max() / 2,
          rawBytes +
              SaturatingProduct(static_cast<std::int64_t>(level.rowBytes), level.height) * planes);
    }
    const std::int64_t free = output.FreeBytes();
    if (free >= 0 && rawBytes / 1032 > free) {
      Fail(outName, "the tiles of " + std::to_string(d.width) + "x" + std::to_string(d.height) +
                        " pixels take at least " + Bytes(rawBytes / 1032) + " on disk, and only " +
                        Bytes(free) + " is free there");
    }
  }

  std::vector<std::pair<long long, long long>> tileCounts;
  for (Level& level : levels) {
    tileCounts.emplace_back(level.columns, level.rows);
    const std::size_t bytes =
        level.rowBytes * static_cast<std::size_t>(std::min(level.height, tileSize + 2 * overlap));
    for (int p = 0; p < planes; ++p) {
      level.band.emplace_back(new unsigned char[bytes]);
    }
  }
  output.Make(tileCounts, options.mirrorY, extension);

  const qzxf::Image source = reader->Source(options.blockWidth, options.blockHeight);
  const tagRECT sourceRect{0, 0, static_cast<int>(sw), static_cast<int>(sh)};
  qzxf::StretchOptions stretch;
  stretch.mirrorX = options.mirrorX;
  stretch.mirrorY = options.mirrorY;
  std::unique_ptr<qzxf::Workers> workers;
  if (threads > 1) {
#ifdef M_ARENA_MAX
    // Tiles are decoded on one thread and freed on another, and each of 15 threads' own malloc
    // arena kept its high-water mark: 160 MiB at the peak where two arenas hold 107 MiB, in the
    // same time (a 20000x15000 TIFF to PNG tiles). Set before the pool's threads first allocate.
    mallopt(M_ARENA_MAX, 2);
#endif
    workers.reset(new qzxf::Workers(threads));
    stretch.workers = workers.get();
  }
  WriteOptions writeOptions;
  writeOptions.quality = options.quality;
  const RasterInfo tileInfo = TileInfo(info);
  const bool reversed = options.mirrorY;
  std::vector<unsigned char> scratch;

  // The row of tiles a level is at: its number, and its rows [first, end), which its band holds.
  auto currentRow = [&](const Level& level, Span& rows) {
    const std::int64_t row = reversed ? level.rows - 1 - level.done : level.done;
    rows = TileSpan(row, tileSize, overlap, level.height);
    return row;
  };

  // Writes the tiles of the current rows of `finished`, all in one set of jobs on the pool, and
  // moves each level on to its next row.
  auto writeTiles = [&](const std::vector<Level*>& finished) {
    std::vector<int> firstJob;  // of each level's tiles
    int jobs = 0;
    for (Level* level : finished) {
      firstJob.push_back(jobs);
      jobs += static_cast<int>(level->columns);
      g_level[level->index].begun.store(level->done + 1);
    }
    const std::function<void(int)> job = [&](int k) {
      const std::size_t i = static_cast<std::size_t>(
          std::upper_bound(firstJob.begin(), firstJob.end(), k) - firstJob.begin() - 1);
      const Level& level = *finished[i];
      const int column = k - firstJob[i];
      Span rows;
      const std::int64_t row = currentRow(level, rows);
      const Span columns = TileSpan(column, tileSize, overlap, level.width);
      const std::string path = TilePath(level.index, column, row).c_str();
      const std::string name = output.files() + "/" + std::to_string(level.index) + "/" +
                               std::to_string(column) + "_" + std::to_string(row) + "." + extension;
      if (g_stopping.load()) {
        Fail(name, "stopped");
      }
      PausePoint::Unit unit(pausePoint);
      std::FILE* file = std::fopen(path.c_str(), "wb");
      if (!file) {
        Fail(name, std::string("cannot create: ") + std::strerror(errno));
      }
      std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(file, std::fclose);
      std::unique_ptr<Writer> writer = OpenWriter(
          format, file, name, tileInfo, static_cast<std::uint32_t>(columns.end - columns.first),
          static_cast<std::uint32_t>(rows.end - rows.first), writeOptions);
      std::vector<const unsigned char*> line(static_cast<std::size_t>(planes));
      for (std::int64_t y = rows.first; y < rows.end; ++y) {
        for (int p = 0; p < planes; ++p) {
          line[static_cast<std::size_t>(p)] =
              level.band[static_cast<std::size_t>(p)].get() +
              static_cast<std::size_t>(y - rows.first) * level.rowBytes +
              static_cast<std::size_t>(columns.first) * static_cast<std::size_t>(pixelBytes);
        }
        writer->WriteRows(line, 1);
      }
      writer->Finish(tileInfo);
      writer.reset();
      const bool failed = std::ferror(file) != 0;
      if (std::fclose(closer.release()) != 0 || failed) {
        Fail(name, std::string("cannot write: ") + std::strerror(errno));
      }
      unit.Done();
    };
    RunJobs(workers.get(), jobs, scratch, job);
    for (Level* level : finished) {
      Span rows;
      currentRow(*level, rows);
      if (++level->done == level->rows) {
        continue;
      }
      // The overlap rows that the next row of tiles shares move to their place in it.
      Span to;
      currentRow(*level, to);
      const std::int64_t first = std::max(rows.first, to.first);
      const std::int64_t end = std::min(rows.end, to.end);
      for (int p = 0; end > first && p < planes; ++p) {
        unsigned char* b = level->band[static_cast<std::size_t>(p)].get();
        std::memmove(b + static_cast<std::size_t>(first - to.first) * level->rowBytes,
                     b + static_cast<std::size_t>(first - rows.first) * level->rowBytes,
                     static_cast<std::size_t>(end - first) * level->rowBytes);
      }
    }
  };

  // Makes what `level` can of its current row of tiles from source rows before `available`;
  // whether that completes it.
  auto advance = [&](Level& level, std::int64_t available) {
    const std::int64_t h = level.height;
    // The source row that the k-th row made takes (rows are made bottom first when mirrored,
    // so that the source is still read top to bottom).
    auto sourceRow = [&](std::int64_t k) {
      const std::int64_t row = reversed ? h - 1 - k : k;
      return SourceRows(sh, h, reversed, row, row + 1).first;
    };
    if (level.done == level.rows) {
      return false;
    }
    Span rows;
    currentRow(level, rows);
    const std::int64_t last = reversed ? h - rows.first : rows.end;
    std::int64_t end = level.made;
    while (end < last && sourceRow(end) < available) {
      ++end;
    }
    if (end > level.made) {
      const std::int64_t top = reversed ? h - end : level.made;
      const std::int64_t bottom = reversed ? h - level.made : end;
      qzxf::Image band(static_cast<int>(level.width), static_cast<int>(bottom - top), pixelBytes);
      for (int p = 0; p < planes; ++p) {
        band.AddPlane(level.band[static_cast<std::size_t>(p)].get() +
                          static_cast<std::size_t>(top - rows.first) * level.rowBytes,
                      static_cast<std::ptrdiff_t>(level.rowBytes));
      }
      const tagRECT window{0, static_cast<int>(top), static_cast<int>(level.width),
                           static_cast<int>(bottom)};
      qzxf::StretchWindow(source, sourceRect, static_cast<int>(level.width), static_cast<int>(h),
                          window, band, stretch);
      level.made = end;
    }
    return level.made == last;
  };

  std::vector<Level*> finished;
  for (std::int64_t top = 0; top < sh; top += sourceBand) {
    const std::int64_t end = std::min(sh, top + sourceBand);
    reader->Prepare(static_cast<std::uint32_t>(top), static_cast<std::uint32_t>(end),
                    static_cast<std::uint32_t>(top));
    // The rows of tiles that the band completes, of every level, are written together; a level
    // that completes several (a level larger than the source) goes round again.
    do {
      finished.clear();
      for (auto it = levels.rbegin(); it != levels.rend(); ++it) {
        if (advance(*it, end)) {
          finished.push_back(&*it);
        }
      }
      if (!finished.empty()) {
        writeTiles(finished);
      }
    } while (!finished.empty());
    progress.Report("tiling", static_cast<double>(end) / static_cast<double>(sh));
  }
  reader->Finish();
  for (Level& level : levels) {
    level.band.clear();
  }

  const std::string dzi = DziText(extension, options.overlap, options.tileSize, d.width, d.height);
  {
    std::FILE* file = std::fopen(output.TempDzi().c_str(), "wb");
    if (!file) {
      Fail(outName, std::string("cannot write: ") + std::strerror(errno));
    }
    const bool wrote = std::fwrite(dzi.data(), 1, dzi.size(), file) == dzi.size();
    if (std::fclose(file) != 0 || !wrote) {
      Fail(outName, std::string("cannot write: ") + std::strerror(errno));
    }
  }
  // Signals blocked on this thread may still be taken by the pool's: it ends before the renames,
  // so that no cleanup runs half way through them.
  workers.reset();
  output.Commit();
  progress.Done();
  if (options.verbose) {
    std::int64_t tiles = 0;
    for (const Level& level : levels) {
      tiles += level.columns * level.rows;
    }
    std::fprintf(
        stderr,
        "qzxf-stretch: %s -> Deep Zoom %" PRId64 "x%" PRId64 "%s%s, %zu levels, %" PRId64
        " %s tiles of %d (overlap %d) on %d thread%s\n",
        info.Describe().c_str(), d.width, d.height, options.mirrorX ? ", mirrored left-right" : "",
        options.mirrorY ? ", mirrored top-bottom" : "", levels.size(), tiles, FormatName(format),
        options.tileSize, options.overlap, threads, threads == 1 ? "" : "s");
  }
  return 0;
}

}  // namespace qzxf_cli
