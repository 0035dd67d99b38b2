// The one-call stretch: checks the arguments, builds the exact transform between the two
// rectangles, and shares the destination rectangle out in bands of rows among engines on one or
// more threads, reporting progress between bands.
#include <atomic>
#include <exception>
#include <stdexcept>
#include <string>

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
  qzxf_long width = 0;
  qzxf_long height = 0;
  int bands = 1;
  const std::function<bool(double)>* progress = nullptr;

  std::atomic<int> next{0};   // the next band to take
  detail::RowTally rowsDone;  // rows of finished bands, whichever thread finished them
  std::atomic<bool> stop{false};
  std::atomic<bool> cancelled{false};
  std::atomic<bool> failed{false};
  std::exception_ptr error;  // written once, by the thread that set `failed`
  qzxf_long reported = 0;    // the rows of the calling thread's last report
  bool reportedAll = false;  // the calling thread's last report was 1

  // Rows [BandTop(b), BandTop(b + 1)) form band b.
  qzxf_long BandTop(int b) const {
    return static_cast<qzxf_long>(static_cast<std::int64_t>(height) * b / bands);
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
    rowsDone.Wake();
  }
  // On the calling thread: reports `done` rows.
  void Report(qzxf_long done) {
    reported = done;
    reportedAll = done == height;
    const bool more = (*progress)(static_cast<double>(done) / height);
    if (!more && done < height) {
      cancelled.store(true);
      stop.store(true);
    }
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
      engine.Stretch(job.dst, tagRECT{0, top, job.width, bottom}, nullptr);
      const qzxf_long done = job.rowsDone.Add(bottom - top);
      if (reports && *job.progress)
        job.Report(done);
    }
  } catch (...) {
    job.Fail(Translate(std::current_exception()));
  }
}

// The calling thread, out of bands, reports the other threads' bands as they finish.
void ReportOthers(Job& job) {
  try {
    while (!job.stop.load() && job.reported < job.height) {
      const qzxf_long done = job.rowsDone.WaitPast(job.reported, job.stop);
      if (job.stop.load())
        return;
      job.Report(done);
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
  if (*static_cast<Job*>(job)->progress)
    ReportOthers(*static_cast<Job*>(job));
}

}  // namespace

void Stretch(const Image& source, const tagRECT& sourceRect, const Image& destination,
             const tagRECT& destinationRect, const StretchOptions& options) {
  source.Check("source");
  destination.Check("destination");
  if (source.pixelBytes() != destination.pixelBytes())
    throw std::invalid_argument("source pixels of " + std::to_string(source.pixelBytes()) +
                                " bytes differ from destination pixels of " +
                                std::to_string(destination.pixelBytes()) + " bytes");
  if (source.planeCount() != destination.planeCount())
    throw std::invalid_argument("source has " + std::to_string(source.planeCount()) +
                                " planes, destination " + std::to_string(destination.planeCount()));
  CheckRect(sourceRect, source, "source");
  CheckRect(destinationRect, destination, "destination");
  if (options.threads < 0)
    throw std::invalid_argument("threads " + std::to_string(options.threads) +
                                " must be 0 (the hardware's count) or more");

  // Both sites count coordinates from a corner of their rectangle (the far corner on a mirrored
  // axis), so the transform has no offset and its factors are exact for every size.
  const qzxf_long sw = sourceRect.right - sourceRect.left;
  const qzxf_long sh = sourceRect.bottom - sourceRect.top;
  const qzxf_long dw = destinationRect.right - destinationRect.left;
  const qzxf_long dh = destinationRect.bottom - destinationRect.top;
  ImageSite src(source, options.mirrorX ? sourceRect.right : sourceRect.left,
                options.mirrorY ? sourceRect.bottom : sourceRect.top);
  ImageSite dst(destination, destinationRect.left, destinationRect.top);
  const QZXFORM xform(tagRECT{0, 0, dw, dh},
                      tagRECT{0, 0, options.mirrorX ? -sw : sw, options.mirrorY ? -sh : sh});

  Job job(xform, src, dst);
  job.width = dw;
  job.height = dh;
  job.progress = &options.progress;
  const int threads = detail::StretchThreads(
      options.threads, options.workers,
      std::int64_t{dw} * dh * destination.pixelBytes() * destination.planeCount(), dh);
  std::int64_t bands = threads > 1 ? std::int64_t{threads} * kBandsPerThread : 1;
  if (options.progress && bands < kProgressBands)
    bands = kProgressBands;
  job.bands = static_cast<int>(bands < dh ? bands : dh);
  const int extra = (threads < job.bands ? threads : job.bands) - 1;

  if (extra > 0 && options.workers != nullptr)
    detail::RunOnWorkers(*options.workers, extra, WorkOnNewThread, WorkOnCallingThread, &job);
  else if (extra > 0)
    detail::RunOnThreads(extra, WorkOnNewThread, WorkOnCallingThread, &job);
  else
    Work(job, true);
  if (job.failed.load())
    std::rethrow_exception(job.error);
  if (job.cancelled.load())
    throw Cancelled();
  // The last word is 1, also when the last band was finished before the last report.
  if (options.progress && !job.reportedAll)
    options.progress(1.0);
}

void Stretch(const Image& source, const Image& destination, const StretchOptions& options) {
  Stretch(source, tagRECT{0, 0, source.width(), source.height()}, destination,
          tagRECT{0, 0, destination.width(), destination.height()}, options);
}

}  // namespace qzxf
