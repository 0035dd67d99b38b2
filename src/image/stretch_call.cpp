// The one-call stretch: checks the arguments, builds the exact transform between the two
// rectangles, and shares the destination rectangle out in bands of rows among engines on one or
// more threads, reporting progress between bands.
#include <atomic>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "image/threads.h"
#include "qzxform/image.h"
#include "qzxform/stretch.h"
#include "qzxform/transform.h"

namespace qzxf {

const char* Cancelled::what() const noexcept {
  return "the stretch was cancelled";
}

namespace {

std::string RectText(const tagRECT& r) {
  return "(" + std::to_string(r.left) + ", " + std::to_string(r.top) + ", " +
         std::to_string(r.right) + ", " + std::to_string(r.bottom) + ")";
}

void CheckRect(const tagRECT& r, const Image& image, const char* name) {
  if (r.left >= r.right || r.top >= r.bottom)
    throw std::invalid_argument(std::string(name) + " rectangle " + RectText(r) + " is empty");
  if (r.left < 0 || r.top < 0 || r.right > image.width() || r.bottom > image.height())
    throw std::invalid_argument(std::string(name) + " rectangle " + RectText(r) +
                                " is not inside the " + std::to_string(image.width()) + "x" +
                                std::to_string(image.height()) + " " + name);
}

// Beyond this many bands a call gains nothing from more: progress moves in steps of 1/64 and
// eight bands a thread even out threads that run at different speeds.
const int kProgressBands = 64;
const int kBandsPerThread = 8;

struct Job {
  Job(const QZXFORM& t, ImageSite& s, ImageSite& d) : xform(t), src(s), dst(d) {}
  QZXFORM xform;
  ImageSite& src;
  ImageSite& dst;
  tagRECT rect{0, 0, 0, 0};  // the destination rows and columns to write, in site coordinates
  qzxf_long height = 0;
  int bands = 1;
  const std::function<bool(double)>* progress = nullptr;

  std::atomic<int> next{0};      // the next band to take
  std::atomic<int> rowsDone{0};  // rows of finished bands
  std::atomic<bool> stop{false};
  std::atomic<bool> cancelled{false};
  std::atomic<bool> failed{false};
  std::exception_ptr error;  // written once, by the thread that set `failed`
  bool reportedAll = false;  // the calling thread's last report was 1

  // Rows [BandTop(b), BandTop(b + 1)) form band b.
  qzxf_long BandTop(int b) const {
    return rect.top + static_cast<qzxf_long>(static_cast<std::int64_t>(height) * b / bands);
  }
  // The next band, or `bands` when none is left. Never counts past the end, so the counter
  // cannot overflow whatever the number of threads.
  int Take() {
    int b = next.load();
    while (b < bands && !next.compare_exchange_weak(b, b + 1)) {
    }
    return b;
  }
  void Fail(std::exception_ptr e) {
    bool expected = false;
    if (failed.compare_exchange_strong(expected, true))
      error = e;
    stop.store(true);
  }
};

// The engine throws its empty error classes only for arguments that the checks above exclude;
// should one come out all the same, the caller learns which.
std::exception_ptr Translate(std::exception_ptr e) {
  const char* name = nullptr;
  try {
    std::rethrow_exception(e);
  } catch (const xfbadparams&) {
    name = "xfbadparams";
  } catch (const xfzerodivide&) {
    name = "xfzerodivide";
  } catch (const xfbadnumber&) {
    name = "xfbadnumber";
  } catch (const xfsrcdstdiffmt&) {
    name = "xfsrcdstdiffmt";
  } catch (const xfbadformat&) {
    name = "xfbadformat";
  } catch (const xfexcept&) {
    name = "xfexcept";
  } catch (const xfol_overflow&) {
    name = "xfol_overflow";
  } catch (...) {
    return e;
  }
  return std::make_exception_ptr(
      std::logic_error(std::string("qzxf::Stretch: the stretch engine threw ") + name));
}

// One thread's share: bands taken one at a time until none is left or the job stops. The
// calling thread also reports progress after each of its bands.
void Work(Job& job, bool reports) {
  try {
    QZXFSTR engine(job.xform, job.src, 0);
    for (;;) {
      if (job.stop.load())
        return;
      const int b = job.Take();
      if (b >= job.bands)
        return;
      const qzxf_long top = job.BandTop(b), bottom = job.BandTop(b + 1);
      engine.Stretch(job.dst, tagRECT{job.rect.left, top, job.rect.right, bottom}, nullptr);
      const int done = job.rowsDone.fetch_add(bottom - top) + (bottom - top);
      if (reports && *job.progress) {
        job.reportedAll = done == job.height;
        const bool more = (*job.progress)(static_cast<double>(done) / job.height);
        if (!more && done < job.height) {
          job.cancelled.store(true);
          job.stop.store(true);
        }
      }
    }
  } catch (...) {
    job.Fail(Translate(std::current_exception()));
  }
}

void WorkOnNewThread(void* job) {
  Work(*static_cast<Job*>(job), false);
}
void WorkOnCallingThread(void* job) {
  Work(*static_cast<Job*>(job), true);
}

void CheckImages(const Image& source, const Image& destination) {
  source.Check("source");
  destination.Check("destination");
  if (source.pixelBytes() != destination.pixelBytes())
    throw std::invalid_argument("source pixels of " + std::to_string(source.pixelBytes()) +
                                " bytes differ from destination pixels of " +
                                std::to_string(destination.pixelBytes()) + " bytes");
  if (source.planeCount() != destination.planeCount())
    throw std::invalid_argument("source has " + std::to_string(source.planeCount()) +
                                " planes, destination " + std::to_string(destination.planeCount()));
}

void CheckThreads(const StretchOptions& options) {
  if (options.threads < 0)
    throw std::invalid_argument("threads " + std::to_string(options.threads) +
                                " must be 0 (the hardware's count) or more");
}

// Stretches `rect` of the destination site onto the source site by the transform from
// (0, 0, dw, dh) to (0, 0, +-sw, +-sh), in bands of rows on one or more threads.
void Run(ImageSite& src, ImageSite& dst, qzxf_long sw, qzxf_long sh, qzxf_long dw, qzxf_long dh,
         const tagRECT& rect, const StretchOptions& options) {
  const QZXFORM xform(tagRECT{0, 0, dw, dh},
                      tagRECT{0, 0, options.mirrorX ? -sw : sw, options.mirrorY ? -sh : sh});
  Job job(xform, src, dst);
  job.rect = rect;
  job.height = rect.bottom - rect.top;
  job.progress = &options.progress;
  const int threads = options.threads == 0 ? detail::HardwareThreads() : options.threads;
  std::int64_t bands = threads > 1 ? std::int64_t{threads} * kBandsPerThread : 1;
  if (options.progress && bands < kProgressBands)
    bands = kProgressBands;
  job.bands = static_cast<int>(bands < job.height ? bands : job.height);
  const int extra = (threads < job.bands ? threads : job.bands) - 1;

  if (extra > 0)
    detail::RunOnThreads(extra, WorkOnNewThread, WorkOnCallingThread, &job);
  else
    Work(job, true);
  if (job.failed.load())
    std::rethrow_exception(job.error);
  if (job.cancelled.load())
    throw Cancelled();
  // The calling thread reports only the bands that it finished itself; the last word is 1.
  if (options.progress && !job.reportedAll)
    options.progress(1.0);
}

// The first and last source cell (inclusive) that destination cells [d0, d1) of n take from a
// source axis of s cells starting at `start`, mirrored or not: cell v takes
// start + floor((2v + 1) s / 2n), or start + s - ceil((2v + 1) s / 2n) mirrored. (2v + 1) s is
// below 2^63.
std::pair<std::int64_t, std::int64_t> SourceCells(std::int64_t start, std::int64_t s,
                                                  std::int64_t n, std::int64_t d0, std::int64_t d1,
                                                  bool mirrored) {
  const std::int64_t first = (2 * d0 + 1) * s / (2 * n), last = (2 * (d1 - 1) + 1) * s / (2 * n);
  if (!mirrored)
    return {start + first, start + last};
  const std::int64_t lastUp = ((2 * (d1 - 1) + 1) * s + 2 * n - 1) / (2 * n);
  const std::int64_t firstUp = ((2 * d0 + 1) * s + 2 * n - 1) / (2 * n);
  return {start + s - lastUp, start + s - firstUp};
}

}  // namespace

void Stretch(const Image& source, const tagRECT& sourceRect, const Image& destination,
             const tagRECT& destinationRect, const StretchOptions& options) {
  CheckImages(source, destination);
  CheckRect(sourceRect, source, "source");
  CheckRect(destinationRect, destination, "destination");
  CheckThreads(options);

  // Both sites count coordinates from a corner of their rectangle (the far corner on a mirrored
  // axis), so the transform has no offset and its factors are exact for every size.
  const qzxf_long sw = sourceRect.right - sourceRect.left;
  const qzxf_long sh = sourceRect.bottom - sourceRect.top;
  const qzxf_long dw = destinationRect.right - destinationRect.left;
  const qzxf_long dh = destinationRect.bottom - destinationRect.top;
  ImageSite src(source, options.mirrorX ? sourceRect.right : sourceRect.left,
                options.mirrorY ? sourceRect.bottom : sourceRect.top);
  ImageSite dst(destination, destinationRect.left, destinationRect.top);
  Run(src, dst, sw, sh, dw, dh, tagRECT{0, 0, dw, dh}, options);
}

void Stretch(const Image& source, const Image& destination, const StretchOptions& options) {
  Stretch(source, tagRECT{0, 0, source.width(), source.height()}, destination,
          tagRECT{0, 0, destination.width(), destination.height()}, options);
}

void StretchWindow(const Image& source, const tagRECT& sourceRect, int wholeWidth, int wholeHeight,
                   const tagRECT& window, const Image& destination, const StretchOptions& options) {
  CheckImages(source, destination);
  if (sourceRect.left >= sourceRect.right || sourceRect.top >= sourceRect.bottom)
    throw std::invalid_argument("source rectangle " + RectText(sourceRect) + " is empty");
  if (wholeWidth < 1 || wholeHeight < 1)
    throw std::invalid_argument("whole size " + std::to_string(wholeWidth) + "x" +
                                std::to_string(wholeHeight) +
                                " is empty: width and height must be at least 1");
  if (window.left >= window.right || window.top >= window.bottom)
    throw std::invalid_argument("window " + RectText(window) + " is empty");
  if (window.left < 0 || window.top < 0 || window.right > wholeWidth || window.bottom > wholeHeight)
    throw std::invalid_argument("window " + RectText(window) + " is not inside the " +
                                std::to_string(wholeWidth) + "x" + std::to_string(wholeHeight) +
                                " whole");
  const qzxf_long ww = window.right - window.left, wh = window.bottom - window.top;
  if (ww > destination.width() || wh > destination.height())
    throw std::invalid_argument("window " + RectText(window) + " of " + std::to_string(ww) + "x" +
                                std::to_string(wh) + " does not fit the " +
                                std::to_string(destination.width()) + "x" +
                                std::to_string(destination.height()) + " destination");
  // Subtracted in 64 bits: a source rectangle may reach far outside a source that holds only
  // the part of it that the window reads.
  const std::int64_t sw = std::int64_t{sourceRect.right} - sourceRect.left;
  const std::int64_t sh = std::int64_t{sourceRect.bottom} - sourceRect.top;
  if (sw > 0x7FFFFFFF || sh > 0x7FFFFFFF)
    throw std::invalid_argument("source rectangle " + RectText(sourceRect) +
                                " is wider or taller than 2^31 - 1");
  const auto cols =
      SourceCells(sourceRect.left, sw, wholeWidth, window.left, window.right, options.mirrorX);
  const auto rows =
      SourceCells(sourceRect.top, sh, wholeHeight, window.top, window.bottom, options.mirrorY);
  if (cols.first < 0 || rows.first < 0 || cols.second >= source.width() ||
      rows.second >= source.height())
    throw std::invalid_argument(
        "source rectangle " + RectText(sourceRect) + ": window " + RectText(window) +
        " reads source columns [" + std::to_string(cols.first) + ", " +
        std::to_string(cols.second + 1) + ") and rows [" + std::to_string(rows.first) + ", " +
        std::to_string(rows.second + 1) + "), not all inside the " +
        std::to_string(source.width()) + "x" + std::to_string(source.height()) + " source");
  CheckThreads(options);

  // The source site counts from the source rectangle's corner as the whole stretch does, the
  // destination site from the whole's corner, so the window's pixels are the whole's.
  ImageSite src(source, options.mirrorX ? sourceRect.right : sourceRect.left,
                options.mirrorY ? sourceRect.bottom : sourceRect.top);
  ImageSite dst(destination, -window.left, -window.top);
  Run(src, dst, static_cast<qzxf_long>(sw), static_cast<qzxf_long>(sh), wholeWidth, wholeHeight,
      window, options);
}

}  // namespace qzxf
