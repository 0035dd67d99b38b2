// bench/stretch_bench.cpp
//
// The stretch benchmark: our Stretch, called through the public one-call API as a caller that
// holds its buffers would (describing them once, stretching on every call), against OpenCV's and
// pixman's nearest-neighbour scalers (wrapping the buffers on every call too) and memcpy of the
// destination bytes, all on the same buffers in one process and one thread each, the methods
// taking turns. The cases run from a single pixel to 16-megapixel copies, every pixel size from 1
// to 16 bytes, and a 256 x 256 tiled twin of each main case. Prints Markdown tables: medians
// and ratios per case, with the number of destination pixels each method takes from another
// source pixel than the exact rule; the tiled cases against their single-block twins; then ours
// on N threads, with a pool and with a call's own threads, against OpenCV on N threads and
// memcpy in N shares.
//
//   qzxform_bench            full sizes, 15 repetitions
//   qzxform_bench --quick    small sizes, 3 repetitions (what CI runs)
//   qzxform_bench --reps N   N repetitions
//   qzxform_bench --case K   only case K (1-based) of the first table, for profiling
//   qzxform_bench --threads  only the threads tables (with --case K, the K-th alone)
//   qzxform_bench --shares   where a second thread starts to pay, on a build that lets it
//   qzxform_bench --layouts  ours on one job over each source layout: a packed plane, a channel
//                            of interleaved pixels, listed tiles and a TileSource; then the
//                            channels beside their source-read floor and OpenCV on the plane
//                            extracted (and extracting it)
//   qzxform_bench --one-call N [SW SH DW DH BPP [TILE]]   N calls of a stretch (1x1 to 1x1 of 4
//                            bytes unless told; the source in listed tiles of TILE x TILE when
//                            given) and nothing else, for an instruction count (callgrind)

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "peers.h"
#include "qzxform/image.h"
#include "reference/coordinate_rule.h"
#include "tiled_image.h"

#ifndef QZXF_BENCH_FLAGS
#define QZXF_BENCH_FLAGS "unknown"
#endif
#if defined(__clang__)
#define QZXF_BENCH_COMPILER "clang " __clang_version__
#elif defined(__GNUC__)
#define QZXF_BENCH_COMPILER "g++ " __VERSION__
#else
#define QZXF_BENCH_COMPILER "unknown compiler"
#endif

namespace qzxf_bench {
namespace {

using Clock = std::chrono::steady_clock;

struct Case {
  std::string what;    // what is special about the case, or empty
  int sw, sh, dw, dh;  // source and destination size of every plane
  int bpp;
  int planes;
  bool mirrorX;
  bool tiled;           // our stretch reads the source in 256 x 256 blocks
  double peerTarget;    // the most that ours / fastest peer may be
  double memcpyTarget;  // the most that ours / memcpy may be; 0: none
};

// "4096×4096 → 2048×2048, 4 B/px" and what is special about the case.
std::string NameOf(const Case& c) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "%d×%d → %d×%d, %d B/px%s%s", c.sw, c.sh, c.dw, c.dh, c.bpp,
                c.what.empty() ? "" : ", ", c.what.c_str());
  return buf;
}

// The most that a tiled source may cost against the same case from one block.
constexpr double kTiledTarget = 1.5;

std::vector<Case> Cases(bool quick) {
  // Quick sizes are the full ones of the large cases divided by 8, rows kept a multiple of 4
  // bytes for pixman; the small cases keep their sizes.
  const int q = quick ? 8 : 1;
  const char* tiles = "256×256 source tiles";
  std::vector<Case> cases = {
      {"", 1, 1, 1, 1, 4, 1, false, false, 1.0, 0},
      {"", 64, 64, 32, 32, 4, 1, false, false, 1.0, 0},
      {"", 100, 100, 100, 100, 3, 1, false, false, 1.0, 0},
      {"", 256, 256, 128, 128, 4, 1, false, false, 1.0, 0},
      {"", 512 / q, 512 / q, 256 / q, 256 / q, 4, 1, false, false, 1.0, 0},
      {"thumbnail", 2048 / q, 2048 / q, 100, 100, 4, 1, false, false, 1.0, 0},
      {"thumbnail", 2048 / q, 2048 / q, 100, 100, 1, 1, false, false, 1.0, 0},
      {"", 4000 / q, 3000 / q, 640 / q, 480 / q, 1, 1, false, false, 1.0, 0},
      {"", 4000 / q, 3000 / q, 640 / q, 480 / q, 3, 1, false, false, 1.0, 0},
      {"", 4096 / q, 4096 / q, 4096 / q, 4096 / q, 1, 1, false, false, 1.0, 1.1},
      {"mirrored in x", 1920 / q, 1080 / q, 1920 / q, 1080 / q, 4, 1, true, false, 1.0, 0},
      {"", 1280 / q, 720 / q, 1920 / q, 1080 / q, 4, 1, false, false, 1.0, 0},
      {"", 4096 / q, 4096 / q, 2048 / q, 2048 / q, 4, 1, false, false, 1.0, 0},
      {"", 1024 / q, 1024 / q, 2048 / q, 2048 / q, 3, 1, false, false, 1.0, 0},
      {"", 1920 / q, 1080 / q, 1280 / q, 720 / q, 3, 1, false, false, 1.0, 0},
      {"", 640 / q, 480 / q, 1920 / q, 1440 / q, 4, 1, false, false, 1.0, 0},
      {"3 planes", 1920 / q, 1080 / q, 1280 / q, 720 / q, 1, 3, false, false, 1.0, 0},
      {"", 800 / q, 600 / q, 2400 / q, 1800 / q, 1, 1, false, false, 1.0, 0},
      {"", 1000 / q, 1000 / q, 1234 / q, 777 / q, 1, 1, false, false, 1.0, 0},
      {"thumbnail", 8000 / q, 8000 / q, 123, 77, 4, 1, false, false, 1.0, 0},
      {"one column", 1, 100000 / q, 7, 3, 4, 1, false, false, 1.0, 0},
      {"one row", 100000 / q, 1, 3, 7, 4, 1, false, false, 1.0, 0},
  };
  // Every pixel size on one reduction by an odd ratio, which gathers every pixel.
  for (int bpp = 1; bpp <= 16; ++bpp)
    cases.push_back(
        {"pixel sizes", 1024 / q, 768 / q, 800 / q, 600 / q, bpp, 1, false, false, 1.0, 0});
  // The tiled twins are judged against their single-block twins (kTiledTarget); against the
  // peers, which read the plain buffer, only the goal applies.
  const std::size_t packed = cases.size();
  for (std::size_t i = 0; i < packed; ++i) {
    const Case c = cases[i];
    const bool main = c.planes == 1 && c.what != "pixel sizes" &&
                      (static_cast<std::int64_t>(c.sw) * c.sh > 256 * 256 || c.sw == 256);
    if (main) {
      Case t = c;
      t.what = c.what.empty() ? tiles : c.what + ", " + tiles;
      t.tiled = true;
      cases.push_back(t);
    }
  }
  return cases;
}

// The single-block case that a tiled one repeats, or -1.
int SingleBlockTwin(const std::vector<Case>& cases, std::size_t tiled) {
  const Case& t = cases[tiled];
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    if (!c.tiled && c.sw == t.sw && c.sh == t.sh && c.dw == t.dw && c.dh == t.dh &&
        c.bpp == t.bpp && c.planes == t.planes && c.mirrorX == t.mirrorX)
      return static_cast<int>(i);
  }
  return -1;
}

// Our Stretch, as its callers use it: a plain buffer is described on every call (Image::Packed,
// as the peers' methods wrap theirs in headers on every call), while the list of a tiled source's
// tiles is made once in Prepare, as a caller that holds its tiles keeps their list; a call
// includes its checks of the images and of the tiles that it uses. On `threads` threads: the
// call's own, or those of `workers`.
class OursMethod : public Method {
 public:
  explicit OursMethod(int threads = 1, qzxf::Workers* workers = nullptr)
      : threads_(threads), workers_(workers) {}
  std::string Name() const override { return "ours"; }
  std::string Prepare(const Job& job) override {
    const std::vector<TiledImage*>& src = job.tiledSrc.empty() ? job.src : job.tiledSrc;
    const bool packed = src.size() == 1 && src[0]->single() && job.dst[0]->single();
    packedSrc_ = packed ? src[0] : nullptr;
    packedDst_ = packed ? job.dst[0] : nullptr;
    if (!packed) {
      from_ = Describe(src, srcTiles_);
      to_ = Describe(job.dst, dstTiles_);
    }
    mirrorX_ = job.mirrorX;
    return std::string();
  }
  void Run() override {
    qzxf::StretchOptions options;
    options.mirrorX = mirrorX_;
    options.threads = threads_;
    options.workers = workers_;
    if (packedSrc_) {
      const TiledImage &s = *packedSrc_, &d = *packedDst_;
      qzxf::Stretch(qzxf::Image::Packed(s.data(), s.width(), s.height(), s.bpp()),
                    qzxf::Image::Packed(d.data(), d.width(), d.height(), d.bpp()), options);
      return;
    }
    qzxf::Stretch(from_, to_, options);
  }

 private:
  int threads_;
  qzxf::Workers* workers_;
  // A job not packed: its descriptions and the tile lists that they point into.
  std::vector<std::vector<qzxf::Tile>> srcTiles_, dstTiles_;
  qzxf::Image from_{1, 1, 1}, to_{1, 1, 1};
  // The one plane of a packed job's source and destination, or null.
  const TiledImage* packedSrc_ = nullptr;
  const TiledImage* packedDst_ = nullptr;
  bool mirrorX_ = false;
};

// The memory floor: memcpy of as many bytes as the destination holds, from a buffer of that
// size; with `threads` above 0, in that many shares on OpenCV's threads (the floor of a stretch
// on that many threads where the memory bus bounds it).
class MemcpyMethod : public Method {
 public:
  explicit MemcpyMethod(int threads = 0) : threads_(threads) {}
  std::string Name() const override { return "memcpy"; }
  std::string Prepare(const Job& job) override {
    dst_ = job.dst;
    from_.clear();
    for (TiledImage* d : dst_)
      from_.emplace_back(d->size(), static_cast<unsigned char>(7));
    return std::string();
  }
  void Run() override {
    if (threads_ == 0) {
      Copy(0, 1);
      return;
    }
    OnOpenCvThreads(threads_, [this](int i) { Copy(i, threads_); });
  }

 private:
  // Share i of n of every plane.
  void Copy(int i, int n) {
    for (std::size_t p = 0; p < dst_.size(); ++p) {
      const std::size_t size = from_[p].size();
      const std::size_t a = size * static_cast<std::size_t>(i) / static_cast<std::size_t>(n);
      const std::size_t b = size * static_cast<std::size_t>(i + 1) / static_cast<std::size_t>(n);
      std::memcpy(dst_[p]->data() + a, from_[p].data() + a, b - a);
    }
  }

  int threads_;
  std::vector<TiledImage*> dst_;
  std::vector<std::vector<unsigned char>> from_;
};

// The exact rule: destination column x takes the source column that contains the image of
// x + 1/2 (the tests' reference).
std::int64_t RuleColumn(std::int64_t x, std::int64_t sw, std::int64_t dw, bool mirror) {
  return qzxf_ref::SourceCell(x, dw, sw, mirror);
}

// Fills every pixel's bytes of every source plane with byte k of its index (y * width + x).
void FillCodeByte(const Job& job, int k) {
  for (std::size_t p = 0; p < job.src.size(); ++p) {
    TiledImage* s = job.src[p];
    for (int y = 0; y < s->height(); ++y) {
      for (int x = 0; x < s->width(); ++x) {
        const std::uint32_t code = static_cast<std::uint32_t>(y) * s->width() + x;
        const unsigned char b = static_cast<unsigned char>(code >> (8 * k));
        std::memset(s->Pixel(x, y), b, static_cast<std::size_t>(s->bpp()));
        if (!job.tiledSrc.empty()) {
          std::memset(job.tiledSrc[p]->Pixel(x, y), b, static_cast<std::size_t>(s->bpp()));
        }
      }
    }
  }
}

// The number of destination pixels, over all planes, that method takes from another source
// pixel than the exact rule. The source is filled with per-pixel codes, one byte of the code
// per pass, so that the pixel taken can be read back whatever the pixel size.
std::int64_t Mismatches(const Job& job, Method& method) {
  const TiledImage& s0 = *job.src[0];
  const std::uint64_t count = static_cast<std::uint64_t>(s0.width()) * s0.height();
  int passes = 1;
  while (passes < 4 && (count - 1) >> (8 * passes) != 0)
    ++passes;
  std::vector<std::vector<std::uint32_t>> taken(job.dst.size());
  for (int k = 0; k < passes; ++k) {
    FillCodeByte(job, k);
    method.Run();
    for (std::size_t p = 0; p < job.dst.size(); ++p) {
      TiledImage* d = job.dst[p];
      taken[p].resize(static_cast<std::size_t>(d->width()) * d->height(), 0);
      for (int y = 0; y < d->height(); ++y) {
        for (int x = 0; x < d->width(); ++x) {
          taken[p][static_cast<std::size_t>(y) * d->width() + x] |=
              static_cast<std::uint32_t>(*d->Pixel(x, y)) << (8 * k);
        }
      }
    }
  }
  std::int64_t wrong = 0;
  for (std::size_t p = 0; p < job.dst.size(); ++p) {
    const TiledImage& s = *job.src[p];
    const TiledImage& d = *job.dst[p];
    for (int y = 0; y < d.height(); ++y) {
      const std::int64_t sy = RuleColumn(y, s.height(), d.height(), false);
      for (int x = 0; x < d.width(); ++x) {
        const std::int64_t sx = RuleColumn(x, s.width(), d.width(), job.mirrorX);
        const std::uint32_t want = static_cast<std::uint32_t>(sy * s.width() + sx);
        if (taken[p][static_cast<std::size_t>(y) * d.width() + x] != want)
          ++wrong;
      }
    }
  }
  return wrong;
}

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string Ms(double seconds) {
  char buf[32];
  std::snprintf(buf, sizeof buf, seconds < 1e-3 ? "%.4f" : "%.3f", seconds * 1e3);
  return buf;
}

std::string Ratio(double r) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", r);
  return buf;
}

std::string CpuModel() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) == 0) {
      const std::size_t colon = line.find(':');
      if (colon != std::string::npos)
        return line.substr(colon + 2);
    }
  }
  return "unknown CPU";
}

struct Images {
  std::vector<std::unique_ptr<TiledImage>> owned;
  Job job;
};

Images MakeImages(const Case& c) {
  Images im;
  for (int p = 0; p < c.planes; ++p) {
    im.owned.push_back(std::make_unique<TiledImage>(c.sw, c.sh, c.bpp));
    im.job.src.push_back(im.owned.back().get());
    im.owned.push_back(std::make_unique<TiledImage>(c.dw, c.dh, c.bpp));
    im.job.dst.push_back(im.owned.back().get());
    if (c.tiled) {
      im.owned.push_back(std::make_unique<TiledImage>(c.sw, c.sh, c.bpp, 256, 256));
      im.job.tiledSrc.push_back(im.owned.back().get());
    }
  }
  im.job.mirrorX = c.mirrorX;
  return im;
}

void RunCases(bool quick, int reps, int only) {
  std::printf(
      "| case | ours ms | cv NEAREST ms | cv NEAREST_EXACT ms | pixman ms | memcpy ms "
      "| ours / fastest peer (target) | ours / memcpy (target) | mismatches: ours / cv NEAREST / "
      "cv NEAREST_EXACT / pixman |\n");
  std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---|\n");
  std::vector<std::string> notes;
  const std::vector<Case> cases = Cases(quick);
  std::vector<double> oursMs(cases.size(), 0);
  for (std::size_t ci = 0; ci < cases.size(); ++ci) {
    if (only > 0 && static_cast<std::size_t>(only) != ci + 1)
      continue;
    const Case& c = cases[ci];
    Images im = MakeImages(c);
    std::vector<std::unique_ptr<Method>> methods;
    methods.push_back(std::make_unique<OursMethod>());
    methods.push_back(MakeOpenCvMethod(false));
    methods.push_back(MakeOpenCvMethod(true));
    methods.push_back(MakePixmanMethod());
    methods.push_back(std::make_unique<MemcpyMethod>());
    const std::size_t n = methods.size();
    std::vector<bool> ok(n);
    std::vector<std::string> why(n);
    std::vector<std::int64_t> wrong(n, -1);
    for (std::size_t m = 0; m < n; ++m) {
      why[m] = methods[m]->Prepare(im.job);
      ok[m] = why[m].empty();
      if (!ok[m]) {
        notes.push_back(NameOf(c) + ": " + methods[m]->Name() + " n/a, " + why[m]);
      } else if (!methods[m]->Note().empty()) {
        notes.push_back(NameOf(c) + ": " + methods[m]->Name() + " column is " + methods[m]->Note());
      }
      // Mismatches first: this also warms every method up once.
      if (ok[m] && m + 1 < n)
        wrong[m] = Mismatches(im.job, *methods[m]);
      if (ok[m])
        methods[m]->Run();
    }
    // The methods take turns within each repetition, all writing the same destination buffers,
    // so that a slow phase of the machine and the placement of a buffer hit every method alike;
    // the first to go moves on with each repetition, so that none always follows the same one.
    // A small case is timed over a batch of calls, so that the clock's own cost and grain do
    // not count; the time of one call is the batch's over its size.
    const std::int64_t pixels = static_cast<std::int64_t>(c.dw) * c.dh * c.planes;
    const int batch = static_cast<int>(
        std::max<std::int64_t>(1, std::min<std::int64_t>(1000, (std::int64_t{1} << 18) / pixels)));
    std::vector<std::vector<double>> times(n);
    for (int r = 0; r < reps; ++r) {
      for (std::size_t k = 0; k < n; ++k) {
        const std::size_t m = (k + static_cast<std::size_t>(r)) % n;
        if (!ok[m])
          continue;
        const Clock::time_point t0 = Clock::now();
        for (int b = 0; b < batch; ++b)
          methods[m]->Run();
        times[m].push_back(Seconds(Clock::now() - t0) / batch);
      }
    }
    std::vector<double> med(n, 0);
    for (std::size_t m = 0; m < n; ++m) {
      if (ok[m])
        med[m] = Median(times[m]);
    }
    double bestPeer = 0;
    for (std::size_t m = 1; m + 1 < n; ++m) {
      if (ok[m] && (bestPeer == 0 || med[m] < bestPeer))
        bestPeer = med[m];
    }
    std::string row = "| " + NameOf(c);
    for (std::size_t m = 0; m < n; ++m)
      row += " | " + (ok[m] ? Ms(med[m]) : std::string("n/a"));
    row += " | " + (bestPeer > 0 ? Ratio(med[0] / bestPeer) : std::string("n/a")) + " (" +
           Ratio(c.peerTarget) + ")";
    row += " | " + Ratio(med[0] / med[n - 1]) +
           (c.memcpyTarget > 0 ? " (" + Ratio(c.memcpyTarget) + ")" : std::string());
    row += " | ";
    for (std::size_t m = 0; m + 1 < n; ++m) {
      if (m > 0)
        row += " / ";
      row += ok[m] ? std::to_string(wrong[m]) : std::string("n/a");
    }
    std::printf("%s |\n", row.c_str());
    std::fflush(stdout);
    oursMs[ci] = med[0];
  }
  std::printf("\n");
  bool header = false;
  for (std::size_t ci = 0; ci < cases.size(); ++ci) {
    const int twin = cases[ci].tiled ? SingleBlockTwin(cases, ci) : -1;
    if (twin < 0 || oursMs[ci] <= 0 || oursMs[static_cast<std::size_t>(twin)] <= 0)
      continue;
    if (!header) {
      std::printf("| tiled source | ours / single-block source (target) |\n|---|---:|\n");
      header = true;
    }
    std::printf("| %s | %s (%s) |\n", NameOf(cases[ci]).c_str(),
                Ratio(oursMs[ci] / oursMs[static_cast<std::size_t>(twin)]).c_str(),
                Ratio(kTiledTarget).c_str());
  }
  if (header)
    std::printf("\n");
  for (const std::string& s : notes)
    std::printf("- %s\n", s.c_str());
  if (!notes.empty())
    std::printf("\n");
}

// The cases of the threads tables: the sizes the pool's targets name, from a large halving to
// the small 512x512 and 100x100, where a thread costs about as much as the whole job.
std::vector<Case> ThreadCases(bool quick) {
  const int q = quick ? 8 : 1;
  return {
      {"", 4096 / q, 4096 / q, 2048 / q, 2048 / q, 4, 1, false, false, 1.0, 0},
      {"", 1280 / q, 720 / q, 1920 / q, 1080 / q, 4, 1, false, false, 1.0, 0},
      {"", 1920 / q, 1080 / q, 1280 / q, 720 / q, 3, 1, false, false, 1.0, 0},
      {"", 640 / q, 480 / q, 1920 / q, 1440 / q, 4, 1, false, false, 1.0, 0},
      {"", 800 / q, 600 / q, 2400 / q, 1800 / q, 1, 1, false, false, 1.0, 0},
      {"", 8000 / q, 6000 / q, 4000 / q, 3000 / q, 4, 1, false, false, 1.0, 0},
      {"", 512 / q, 512 / q, 256 / q, 256 / q, 4, 1, false, false, 1.0, 0},
      {"", 100, 100, 150, 150, 4, 1, false, false, 1.0, 0},
  };
}

// Calls of a method in one timed sample: enough that a sample of a small job lasts about a
// millisecond, so that the clock's resolution and one interruption weigh little.
int CallsPerSample(const Case& c) {
  const std::int64_t bytes = std::int64_t{c.dw} * c.dh * c.bpp * c.planes;
  const std::int64_t calls = 1000000 / (bytes > 0 ? bytes : 1);
  return calls < 1 ? 1 : calls > 4000 ? 4000 : static_cast<int>(calls);
}

// The sum of TouchOnThisThread's reads, kept so that the reads are made.
volatile unsigned touchedSum = 0;

// Reads a byte of every cache line of the job's sources and clears its destinations, on the
// calling thread.
void TouchOnThisThread(const Job& job) {
  unsigned sum = 0;
  for (const std::vector<TiledImage*>* planes : {&job.src, &job.tiledSrc}) {
    for (const TiledImage* s : *planes) {
      for (std::size_t i = 0; i < s->size(); i += 64)
        sum += s->data()[i];
    }
  }
  touchedSum = touchedSum + sum;
  for (TiledImage* d : job.dst)
    std::memset(d->data(), 0, d->size());
}

// Medians of `reps` samples of every method, the methods taking turns in every repetition and
// the first to go moving on with each, a quiet pause before each sample.
std::vector<double> TimeInTurns(std::vector<std::unique_ptr<Method>>& methods, const Job& job,
                                int reps, int calls) {
  for (auto& m : methods) {
    m->Prepare(job);
    m->Run();  // warm up
  }
  const std::size_t n = methods.size();
  std::vector<std::vector<double>> times(n);
  for (int r = 0; r < reps; ++r) {
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t m = (k + static_cast<std::size_t>(r)) % n;
      // Every sample starts from the same caches, whatever ran before it: the source last read
      // and the destination last written by the calling thread, as a caller's own buffers are,
      // not left in the caches of the cores of the method before (where a call on one thread
      // took up to 1.7 times as long). And from a quiet machine: the threads of the method
      // before (a pool's, OpenCV's) spin for a while after their last call and would take cores
      // from this one.
      TouchOnThisThread(job);
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
      const Clock::time_point t0 = Clock::now();
      for (int i = 0; i < calls; ++i)
        methods[m]->Run();
      times[m].push_back(Seconds(Clock::now() - t0) / calls);
    }
  }
  std::vector<double> med;
  for (auto& t : times)
    med.push_back(Median(t));
  return med;
}

std::string Us(double seconds) {
  char buf[32];
  std::snprintf(buf, sizeof buf, seconds < 1e-3 ? "%.2f" : "%.0f", seconds * 1e6);
  return buf;
}

// Ours on N threads, with a pool of N and with the call's own threads, against OpenCV on N
// threads (cv::setNumThreads) and against memcpy of the destination in N shares on N threads, on
// the same buffers, the methods taking turns in every repetition. Times in microseconds.
void RunThreads(const Case& c, int reps) {
  Images im = MakeImages(c);
  // Written once, so that the source is backed by memory of its own rather than by the shared
  // zero page, whose mappings cost a TLB miss per page.
  for (TiledImage* s : im.job.src)
    std::memset(s->data(), 0x5A, s->size());
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const int calls = CallsPerSample(c);
  std::printf(
      "%s (µs a call):\n\n| N | ours, pool | ours, own threads | cv NEAREST | cv NEAREST_EXACT "
      "| memcpy, N shares | pool / fastest cv | pool: speed-up | own threads: speed-up |\n"
      "|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n",
      NameOf(c).c_str());
  double pool1 = 0, own1 = 0;
  for (int threads : {1, 2, 4, 8, 12, 15}) {
    if (threads > cores)
      break;
    SetOpenCvThreads(threads);
    qzxf::Workers workers(threads);
    std::vector<std::unique_ptr<Method>> methods;
    methods.push_back(std::make_unique<OursMethod>(threads, &workers));
    methods.push_back(std::make_unique<OursMethod>(threads));
    methods.push_back(MakeOpenCvMethod(false));
    methods.push_back(MakeOpenCvMethod(true));
    methods.push_back(std::make_unique<MemcpyMethod>(threads));
    const std::vector<double> med = TimeInTurns(methods, im.job, reps, calls);
    if (threads == 1) {
      pool1 = med[0];
      own1 = med[1];
    }
    std::printf("| %d | %s | %s | %s | %s | %s | %s | %s | %s |\n", threads, Us(med[0]).c_str(),
                Us(med[1]).c_str(), Us(med[2]).c_str(), Us(med[3]).c_str(), Us(med[4]).c_str(),
                Ratio(med[0] / std::min(med[2], med[3])).c_str(), Ratio(pool1 / med[0]).c_str(),
                Ratio(own1 / med[1]).c_str());
    std::fflush(stdout);
  }
  SetPeersSingleThreaded();
  std::printf("\n");
}

// Where a thread starts to pay: ours on 2, 4 and 8 threads of the call's own and on pools of 2,
// 4, 8 and 15 against one thread, on destinations of growing size, halvings and enlargements by
// 3/2, with one thread's time and each thread's share of 2 threads in kilobytes. Run on a build
// whose least shares are 1 byte (-DQZXF_OWN_THREAD_SHARE=1 -DQZXF_POOL_THREAD_SHARE=1), or the
// library refuses the threads.
void RunShares(int reps) {
  const int own[] = {2, 4, 8};
  const int pools[] = {2, 4, 8, 15};
  std::printf(
      "| destination | share of 2 threads, KB | 1 thread µs | own 2 / 1 | own 4 / 1 | own 8 / 1 "
      "| pool 2 / 1 | pool 4 / 1 | pool 8 / 1 | pool 15 / 1 |\n"
      "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  // Sources of twice or two thirds the destination's width, areas growing by about 2, up to
  // calls of 5 to 10 ms on one thread.
  for (const bool enlarge : {false, true}) {
    for (int side : {256, 512, 1024, 1448, 2048, 2896, 4096, 5792, 8192}) {
      if (!enlarge && side > 5792)
        break;  // a source of 512 MB
      const Case c =
          enlarge ? Case{"", side * 2 / 3, side / 3, side, side / 2, 4, 1, false, false, 1, 0}
                  : Case{"", side * 2, side, side, side / 2, 4, 1, false, false, 1, 0};
      Images im = MakeImages(c);
      for (TiledImage* s : im.job.src)
        std::memset(s->data(), 0x5A, s->size());
      std::vector<std::unique_ptr<qzxf::Workers>> workers;
      std::vector<std::unique_ptr<Method>> methods;
      methods.push_back(std::make_unique<OursMethod>(1));
      for (int n : own)
        methods.push_back(std::make_unique<OursMethod>(n));
      for (int n : pools) {
        workers.push_back(std::make_unique<qzxf::Workers>(n));
        methods.push_back(std::make_unique<OursMethod>(n, workers.back().get()));
      }
      const std::vector<double> med = TimeInTurns(methods, im.job, reps, CallsPerSample(c));
      const double bytes = static_cast<double>(c.dw) * c.dh * c.bpp;
      std::printf("| %d×%d → %d×%d, 4 B/px | %.1f | %s |", c.sw, c.sh, c.dw, c.dh, bytes / 2 / 1024,
                  Us(med[0]).c_str());
      for (std::size_t m = 1; m < med.size(); ++m)
        std::printf(" %s |", Ratio(med[m] / med[0]).c_str());
      std::printf("\n");
      std::fflush(stdout);
    }
  }
  std::printf("\n");
}

// A TileSource over a TiledImage's tiles, as a caller that keeps its tiles in memory serves them:
// the cost of a call through the interface, with no decoding.
class MemoryTiles : public qzxf::TileSource {
 public:
  explicit MemoryTiles(TiledImage& image) : image_(image) {}
  qzxf::Tile AcquireTile(int, int column, int row) override {
    const tagRECT t = image_.TileExtent(column * image_.tileWidth(), row * image_.tileHeight());
    return qzxf::Tile{image_.TilePtr(t),
                      static_cast<std::ptrdiff_t>(t.right - t.left) * image_.bpp()};
  }

 private:
  TiledImage& image_;
};

// The source-read floor of a stretch from one plane: a byte loaded from each cache line that the
// stretch reads, in each source row that it reads, row after row and left to right as the
// stretch reads them, nothing stored. The rows and columns are those of the exact rule; the
// lines, found once from the columns' first and last bytes, depend on where a row starts within
// a line, so they are kept for each such start that a row has.
class ReadFloor {
 public:
  ReadFloor(const unsigned char* origin, std::ptrdiff_t stride, std::ptrdiff_t pitch, int bpp,
            int sw, int sh, int dw, int dh) {
    constexpr std::uintptr_t kLine = 64;
    std::vector<std::ptrdiff_t> cols;
    for (int x = 0; x < dw; ++x) {
      const std::ptrdiff_t c = static_cast<std::ptrdiff_t>(RuleColumn(x, sw, dw, false));
      if (cols.empty() || cols.back() != c)
        cols.push_back(c);
    }
    std::vector<std::size_t> byStart(kLine, 0);  // 1 + the index in lines_ of each start
    std::int64_t last = -1;
    for (int y = 0; y < dh; ++y) {
      const std::int64_t sy = RuleColumn(y, sh, dh, false);
      if (sy == last)
        continue;
      last = sy;
      const unsigned char* row = origin + sy * stride;
      const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(row) % kLine;
      if (byStart[start] == 0) {
        std::vector<std::uint32_t> offsets;  // the row's first byte read in each line it reads
        std::uintptr_t line = ~std::uintptr_t{0};
        for (std::ptrdiff_t c : cols) {
          for (std::ptrdiff_t b : {c * pitch, c * pitch + bpp - 1}) {
            const std::uintptr_t l = (start + static_cast<std::uintptr_t>(b)) / kLine;
            if (l != line)
              offsets.push_back(static_cast<std::uint32_t>(b));
            line = l;
          }
        }
        lines_.push_back(std::move(offsets));
        byStart[start] = lines_.size();
      }
      rows_.push_back({row, byStart[start] - 1});
    }
  }
  // Loads the bytes; returns their sum, which the caller keeps, so that no load is left out.
  unsigned Run() const {
    unsigned sum = 0;
    for (const Row& r : rows_)
      for (std::uint32_t o : lines_[r.lines])
        sum += r.row[o];
    return sum;
  }

 private:
  struct Row {
    const unsigned char* row;
    std::size_t lines;
  };
  std::vector<Row> rows_;
  std::vector<std::vector<std::uint32_t>> lines_;
};

// Ours on one job over several layouts of the same source pixels, each against the packed plane:
// one channel of interleaved pixels (pixel pitch k times the pixel bytes), listed tiles and a
// TileSource of 64 x 64 and of 256 x 256 tiles; and against the fastest peer on the packed plane.
// A second table puts the packed plane and the channels, timed again with the methods taking
// turns, beside what bounds them: the source-read floor of each (ReadFloor), and OpenCV's
// nearest-neighbour resize of the packed plane (what a caller who holds the channel extracted
// pays) and of the plane extracted from the interleaved pixels first (what one who does not).
void RunLayouts(bool quick, int reps) {
  struct Job2 {
    int sw, sh, dw, dh, bpp;
  };
  const int q = quick ? 8 : 1;
  const std::vector<Job2> jobs = {
      {1920 / q, 1080 / q, 1280 / q, 720 / q, 1},
      {1280 / q, 720 / q, 1920 / q, 1080 / q, 1},
      {1920 / q, 1080 / q, 1280 / q, 720 / q, 2},
      {4096 / q, 4096 / q, 3000 / q, 2000 / q, 4},
      {4000 / q, 3000 / q, 1920 / q, 1080 / q, 4},
      {2048 / q, 2048 / q, 100, 100, 4},
      {8000 / q, 8000 / q, 123, 77, 4},
  };
  std::string second;  // the rows of the second table
  std::printf(
      "| job | packed ms | fastest peer ms | packed / peer | channel of 2 / packed | channel of 3 "
      "/ "
      "packed | channel of 4 / packed | listed 64 / packed | TileSource 64 / listed 64 | listed "
      "256 / packed | TileSource 256 / listed 256 |\n|---|---:|---:|---:|---:|---:|---:|---:|---:|"
      "---:|---:|\n");
  for (const Job2& j : jobs) {
    TiledImage packed(j.sw, j.sh, j.bpp), dst(j.dw, j.dh, j.bpp);
    std::memset(packed.data(), 0x5A, packed.size());
    TiledImage t64(j.sw, j.sh, j.bpp, 64, 64), t256(j.sw, j.sh, j.bpp, 256, 256);
    std::memset(t64.data(), 0x5A, t64.size());
    std::memset(t256.data(), 0x5A, t256.size());
    MemoryTiles s64(t64), s256(t256);
    std::vector<std::vector<qzxf::Tile>> l64, l256;
    const qzxf::Image listed64 = Describe({&t64}, l64), listed256 = Describe({&t256}, l256);
    std::vector<std::vector<unsigned char>> interleaved;
    std::vector<qzxf::Image> channels;
    for (int k = 2; k <= 4; ++k) {
      interleaved.emplace_back(static_cast<std::size_t>(j.sw) * j.sh * j.bpp * k, 0x5A);
      qzxf::Image c(j.sw, j.sh, j.bpp);
      c.AddPlane(interleaved.back().data() + j.bpp, static_cast<std::ptrdiff_t>(j.sw) * j.bpp * k,
                 j.bpp * k);
      channels.push_back(c);
    }
    qzxf::Image source64(j.sw, j.sh, j.bpp), source256(j.sw, j.sh, j.bpp);
    source64.AddTiledPlane(64, 64, s64);
    source256.AddTiledPlane(256, 256, s256);
    const qzxf::Image to = qzxf::Image::Packed(dst.data(), j.dw, j.dh, j.bpp);
    const std::vector<qzxf::Image> from = {qzxf::Image::Packed(packed.data(), j.sw, j.sh, j.bpp),
                                           channels[0],
                                           channels[1],
                                           channels[2],
                                           listed64,
                                           source64,
                                           listed256,
                                           source256};
    std::vector<double> ms;
    for (const qzxf::Image& f : from) {
      qzxf::Stretch(f, to);
      std::vector<double> t;
      for (int r = 0; r < reps; ++r) {
        const Clock::time_point t0 = Clock::now();
        qzxf::Stretch(f, to);
        t.push_back(Seconds(Clock::now() - t0));
      }
      ms.push_back(Median(t));
    }
    Job peerJob;
    peerJob.src = {&packed};
    peerJob.dst = {&dst};
    std::vector<std::unique_ptr<Method>> peers;
    peers.push_back(MakeOpenCvMethod(false));
    peers.push_back(MakeOpenCvMethod(true));
    peers.push_back(MakePixmanMethod());
    double best = 0;
    for (auto& m : peers) {
      if (!m->Prepare(peerJob).empty())
        continue;
      m->Run();
      std::vector<double> t;
      for (int r = 0; r < reps; ++r) {
        const Clock::time_point t0 = Clock::now();
        m->Run();
        t.push_back(Seconds(Clock::now() - t0));
      }
      const double med = Median(t);
      if (best == 0 || med < best)
        best = med;
    }
    std::printf(
        "| %d×%d → %d×%d, %d B/px | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", j.sw,
        j.sh, j.dw, j.dh, j.bpp, Ms(ms[0]).c_str(), best > 0 ? Ms(best).c_str() : "n/a",
        best > 0 ? Ratio(ms[0] / best).c_str() : "n/a", Ratio(ms[1] / ms[0]).c_str(),
        Ratio(ms[2] / ms[0]).c_str(), Ratio(ms[3] / ms[0]).c_str(), Ratio(ms[4] / ms[0]).c_str(),
        Ratio(ms[5] / ms[4]).c_str(), Ratio(ms[6] / ms[0]).c_str(), Ratio(ms[7] / ms[6]).c_str());
    std::fflush(stdout);

    // In turns: ours and the read floor of each layout, the resize of the packed plane, and the
    // extraction and resize of each channel, the first to go moving on with each repetition.
    // A sample is a batch of runs after one untimed run, so that each run finds in the caches
    // what the one before it left, as each of the first table's repetitions does: the first
    // table's regime, and the same one for all; a batch lasts about 2 ms or more.
    std::vector<ReadFloor> floors;
    for (int k = 1; k <= 4; ++k) {
      const unsigned char* origin = k == 1 ? packed.data() : interleaved[k - 2].data() + j.bpp;
      floors.emplace_back(origin, static_cast<std::ptrdiff_t>(j.sw) * j.bpp * k, j.bpp * k, j.bpp,
                          j.sw, j.sh, j.dw, j.dh);
    }
    TiledImage plane(j.sw, j.sh, j.bpp);
    volatile unsigned sink = 0;
    std::vector<std::function<void()>> runs;
    for (int k = 0; k < 4; ++k) {
      runs.push_back([&, k] { qzxf::Stretch(from[k], to); });
      runs.push_back([&, k] { sink = sink + floors[k].Run(); });
    }
    runs.push_back([&] { OpenCvResizePlane(packed, dst); });
    for (int k = 2; k <= 4; ++k)
      runs.push_back([&, k] { OpenCvExtractAndResize(interleaved[k - 2].data(), k, plane, dst); });
    std::vector<std::vector<double>> t(runs.size());
    // Each method's batch: as many runs as take about 2 ms, from one timed run after another.
    std::vector<int> calls;
    for (auto& run : runs) {
      run();
      const Clock::time_point t0 = Clock::now();
      run();
      const double once = Seconds(Clock::now() - t0);
      calls.push_back(static_cast<int>(std::max(1.0, std::min(200.0, 2e-3 / once))));
    }
    for (int r = 0; r < reps; ++r) {
      for (std::size_t i = 0; i < runs.size(); ++i) {
        const std::size_t m = (i + static_cast<std::size_t>(r)) % runs.size();
        runs[m]();
        const Clock::time_point t0 = Clock::now();
        for (int c = 0; c < calls[m]; ++c)
          runs[m]();
        t[m].push_back(Seconds(Clock::now() - t0) / calls[m]);
      }
    }
    std::vector<double> med;
    for (const auto& v : t)
      med.push_back(Median(v));
    const double cv = med[8];
    for (int k = 0; k < 4; ++k) {
      const double ours = med[2 * k], floor = med[2 * k + 1];
      char row[512];
      const std::string layout = k == 0 ? "packed" : "channel of " + std::to_string(k + 1);
      std::snprintf(row, sizeof row,
                    "| %d×%d → %d×%d, %d B/px | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n",
                    j.sw, j.sh, j.dw, j.dh, j.bpp, layout.c_str(), Ms(ours).c_str(),
                    Ratio(ours / med[0]).c_str(), Ms(floor).c_str(), Ratio(floor / med[0]).c_str(),
                    Ratio(ours / floor).c_str(), Ms(cv).c_str(), Ratio(ours / cv).c_str(),
                    k == 0 ? "n/a" : Ms(med[8 + k]).c_str());
      second += row;
    }
  }
  std::printf("\n");
  std::printf(
      "What bounds the channels, the methods taking turns, each timed over a batch of runs in a "
      "row: "
      "ours; the source-read floor (a load "
      "per cache line that the stretch reads, in the rows that it reads); cv::resize NEAREST of "
      "the packed plane, which is the channel extracted; and cv::extractChannel, then "
      "cv::resize. Where the floor alone is more than the channel's target times the packed "
      "plane's time (floor / packed), the source read bounds the channel.\n\n");
  std::printf(
      "| job | layout | ours ms | ours / packed | read floor ms | floor / packed | ours / floor | "
      "cv::resize ms | ours / cv::resize | extract + cv::resize ms |\n"
      "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|\n%s\n",
      second.c_str());
}

// `calls` stretches of one packed image to another (1x1 to 1x1 of 4 bytes unless told) and
// nothing else: run under callgrind with two counts, the difference over the calls between them
// is the cost of a call (of a 1x1 call: the fixed cost).
// With tile > 0 the source is listed tiles of tile x tile.
void RunOneCalls(int calls, int sw, int sh, int dw, int dh, int bpp, int tile) {
  TiledImage s(sw, sh, bpp, tile > 0 ? tile : sw, tile > 0 ? tile : sh);
  std::memset(s.data(), 7, s.size());
  std::vector<unsigned char> d(static_cast<std::size_t>(dw) * dh * bpp);
  std::vector<std::vector<qzxf::Tile>> tiles;
  const qzxf::Image from = Describe({&s}, tiles), to = qzxf::Image::Packed(d.data(), dw, dh, bpp);
  for (int i = 0; i < calls; ++i)
    qzxf::Stretch(from, to);
}

}  // namespace
}  // namespace qzxf_bench

int main(int argc, char** argv) {
  using namespace qzxf_bench;
  bool quick = false;
  int reps = 0;
  int only = 0;
  bool shares = false;
  bool threadsOnly = false;
  bool layouts = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      quick = true;
    } else if (std::strcmp(argv[i], "--shares") == 0) {
      shares = true;
    } else if (std::strcmp(argv[i], "--layouts") == 0) {
      layouts = true;
    } else if (std::strcmp(argv[i], "--one-call") == 0 && i + 1 < argc) {
      const int calls = std::atoi(argv[++i]);
      int size[6] = {1, 1, 1, 1, 4, 0};
      for (int k = 0; k < 6 && i + 1 < argc && argv[i + 1][0] != '-'; ++k)
        size[k] = std::atoi(argv[++i]);
      RunOneCalls(calls, size[0], size[1], size[2], size[3], size[4], size[5]);
      return 0;
    } else if (std::strcmp(argv[i], "--threads") == 0) {
      threadsOnly = true;
    } else if (std::strcmp(argv[i], "--reps") == 0 && i + 1 < argc) {
      reps = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--case") == 0 && i + 1 < argc) {
      only = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr,
                   "usage: %s [--quick] [--reps N] [--case K] [--threads] [--shares] [--layouts] "
                   "[--one-call N [SW SH DW DH BPP [TILE]]]\n",
                   argv[0]);
      return 2;
    }
  }
  if (reps <= 0)
    reps = quick ? 3 : 15;
  SetPeersSingleThreaded();
  std::printf("Stretch benchmark%s: medians of %d repetitions, one thread per method.\n\n",
              quick ? " (quick mode, small sizes)" : "", reps);
  std::printf("- machine: %s, %u cores\n", CpuModel().c_str(), std::thread::hardware_concurrency());
  std::printf("- compiler: %s, flags: %s\n", QZXF_BENCH_COMPILER, QZXF_BENCH_FLAGS);
  std::printf("- peers: %s\n\n", PeerVersions().c_str());
  try {
    if (shares) {
      RunShares(reps);
      return 0;
    }
    if (layouts) {
      RunLayouts(quick, reps);
      return 0;
    }
    if (!threadsOnly)
      RunCases(quick, reps, only);
    // With --threads, --case K runs the K-th threads table alone.
    const std::vector<Case> threadCases = ThreadCases(quick);
    for (std::size_t k = 0; k < threadCases.size(); ++k)
      if (only == 0 || (threadsOnly && static_cast<std::size_t>(only) == k + 1))
        RunThreads(threadCases[k], reps);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qzxform_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
