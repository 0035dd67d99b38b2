// The one-call stretch: the C++ face checks its arguments through the call's plan, and the plan
// runs in bands of rows shared out among one or more threads (a caller's pool of workers or the
// call's own), each with its own BandStretch, the calling thread reporting every thread's bands.
#include <atomic>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <vector>

#include "image/direct.h"
#include "image/plan.h"
#include "workers/threads.h"
#include "qzxform/image.h"

namespace qzxf {

const char* Cancelled::what() const noexcept {
  return "the stretch was cancelled";
}

namespace detail {
namespace {

// Beyond this many bands a call gains nothing from more: progress moves in steps of 1/64 and
// eight bands a thread even out threads that run at different speeds.
const int kProgressBands = 64;
const int kBandsPerThread = 8;

struct Job {
  explicit Job(const DirectCall& c) : call(c) {}
  const DirectCall& call;
  qzxf_long top = 0;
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
    return top + static_cast<qzxf_long>(static_cast<std::int64_t>(height) * b / bands);
  }
  // The next band, or `bands` when none is left. Never counts past the end, so the counter
  // cannot overflow whatever the number of threads.
  int Take() {
    int b = next.load();
    while (b < bands && !next.compare_exchange_weak(b, b + 1)) {
    }
    return b;
  }
  void Stop(std::exception_ptr e) {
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

// One thread's share: bands taken one at a time until none is left or the job stops. The
// calling thread also reports progress after each of its bands, counting every finished band.
void Work(Job& job, bool reports) {
  try {
    BandStretch band(job.call);
    for (;;) {
      if (job.stop.load())
        return;
      const int b = job.Take();
      if (b >= job.bands)
        return;
      const qzxf_long top = job.BandTop(b), bottom = job.BandTop(b + 1);
      band.Run(top, bottom);
      const qzxf_long done = job.rowsDone.Add(bottom - top);
      if (reports && *job.progress)
        job.Report(done);
    }
  } catch (...) {
    job.Stop(std::current_exception());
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
    job.Stop(std::current_exception());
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

void RunPlan(const Plan& checked, const Image& source, const Image& destination,
             const std::function<bool(double)>& progress, Workers* workers) {
  std::vector<std::vector<unsigned char>> store;
  Image copy(1, 1, 1);
  const Plan plan = PlanOverACopy(checked, source, destination, store, copy);
  const DirectCall call(plan, store.empty() ? source : copy, destination);

  Job job(call);
  job.top = plan.rect.top;
  job.height = plan.rect.bottom - plan.rect.top;
  job.progress = &progress;
  const std::int64_t width = plan.rect.right - plan.rect.left;
  const int threads = StretchThreads(
      plan.threads, workers,
      width * job.height * destination.pixelBytes() * destination.planeCount(), job.height);
  std::int64_t bands = threads > 1 ? std::int64_t{threads} * kBandsPerThread : 1;
  if (progress && bands < kProgressBands)
    bands = kProgressBands;
  job.bands = static_cast<int>(bands < job.height ? bands : job.height);
  const int extra = (threads < job.bands ? threads : job.bands) - 1;

  if (extra > 0 && workers != nullptr)
    RunOnWorkers(*workers, extra, WorkOnNewThread, WorkOnCallingThread, &job);
  else if (extra > 0)
    RunOnThreads(extra, WorkOnNewThread, WorkOnCallingThread, &job);
  else
    Work(job, true);
  if (job.failed.load())
    std::rethrow_exception(job.error);
  if (job.cancelled.load())
    throw Cancelled();
  // The last word is 1, also when the last band was finished before the last report.
  if (progress && !job.reportedAll)
    progress(1.0);
}

}  // namespace detail

namespace {

void Run(const detail::Request& request, const StretchOptions& options) {
  detail::Plan plan;
  detail::PlanFailure failure;
  if (!detail::MakePlan(request, detail::kCppNames, plan, failure))
    throw std::invalid_argument(failure.message);
  detail::RunPlan(plan, *request.source, *request.destination, options.progress, options.workers);
}

detail::Request RequestOf(const Image& source, const tagRECT& sourceRect, const Image& destination,
                          const StretchOptions& options) {
  detail::Request q;
  q.source = &source;
  q.destination = &destination;
  q.sourceRect = sourceRect;
  q.mirrorX = options.mirrorX;
  q.mirrorY = options.mirrorY;
  q.threads = options.threads;
  return q;
}

}  // namespace

void Stretch(const Image& source, const tagRECT& sourceRect, const Image& destination,
             const tagRECT& destinationRect, const StretchOptions& options) {
  detail::Request q = RequestOf(source, sourceRect, destination, options);
  q.destinationRect = destinationRect;
  Run(q, options);
}

void Stretch(const Image& source, const Image& destination, const StretchOptions& options) {
  Stretch(source, tagRECT{0, 0, source.width(), source.height()}, destination,
          tagRECT{0, 0, destination.width(), destination.height()}, options);
}

void StretchWindow(const Image& source, const tagRECT& sourceRect, int wholeWidth, int wholeHeight,
                   const tagRECT& window, const Image& destination, const StretchOptions& options) {
  detail::Request q = RequestOf(source, sourceRect, destination, options);
  q.isWindow = true;
  q.wholeWidth = wholeWidth;
  q.wholeHeight = wholeHeight;
  q.window = window;
  Run(q, options);
}

}  // namespace qzxf
