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
#include "platform_internal.h"
#include "qzxform/image.h"
#include "workers/threads.h"

namespace qzxf {

const char* Cancelled::what() const noexcept {
  return "the stretch was cancelled";
}

namespace detail {
namespace {

// Progress moves in steps of at most 1/64 of the rows.
const int kProgressSteps = 64;
// The least band worth a claim: a band's start (its tables' rows, a tile source's tiles) costs
// about as much as copying a few kilobytes.
const std::int64_t kLeastBandBytes = 16 * 1024;

struct Job {
  explicit Job(const DirectCall& c) : call(c) {}
  const DirectCall& call;
  qzxf_long top = 0;
  qzxf_long height = 0;
  int threads = 1;
  qzxf_long least = 1;  // rows of the smallest band, the last rows excepted
  qzxf_long most = 1;   // rows of the largest band
  const std::function<bool(double)>* progress = nullptr;

  std::atomic<qzxf_long> next{0};  // the first row not yet taken, counted from top
  detail::RowTally rowsDone;       // rows of finished bands, whichever thread finished them
  std::atomic<bool> stop{false};
  std::atomic<bool> cancelled{false};
  std::atomic<bool> failed{false};
  std::exception_ptr error;  // written once, by the thread that set `failed`
  qzxf_long reported = 0;    // the rows of the calling thread's last report
  bool reportedAll = false;  // the calling thread's last report was 1

  // The next band, rows [*from, *to) counted from top, or false when none is left. Bands shrink
  // as the rows run out (a share of what is left for each thread), so that the threads end
  // together: a thread that joins late takes a small band, and the calling thread, which starts
  // at once, a large one.
  bool Take(qzxf_long* from, qzxf_long* to) {
    qzxf_long r = next.load();
    for (;;) {
      const qzxf_long left = height - r;
      if (left <= 0)
        return false;
      qzxf_long size = threads == 1 ? left : left / (2 * threads);
      size = size < least ? least : size > most ? most : size;
      if (size > left)
        size = left;
      if (next.compare_exchange_weak(r, r + size)) {
        *from = r;
        *to = r + size;
        return true;
      }
    }
  }
  void Stop(std::exception_ptr e) {
    bool expected = false;
    if (failed.compare_exchange_strong(expected, true))
      error = e;
    stop.store(true);
    rowsDone.Wake();
  }
  // On the calling thread: reports `done` rows, in steps of at most `most` rows, so that bands
  // that other threads finished together still move progress by at most a step at a time.
  void Report(qzxf_long done) {
    while (reported < done && !stop.load()) {
      const qzxf_long now = done - reported > most ? reported + most : done;
      reported = now;
      reportedAll = now == height;
      const bool more = (*progress)(static_cast<double>(now) / height);
      if (!more && now < height) {
        cancelled.store(true);
        stop.store(true);
      }
    }
  }
};

// One thread's share: bands taken one at a time until none is left or the job stops. The
// calling thread also reports progress after each of its bands, counting every finished band.
// A thread that comes when every band is taken leaves before it builds anything.
void Work(Job& job, bool reports) {
  try {
    qzxf_long from = 0, to = 0;
    if (job.stop.load() || !job.Take(&from, &to))
      return;
    BandStretch band(job.call);
    do {
      band.Run(job.top + from, job.top + to);
      const qzxf_long done = job.rowsDone.Add(to - from);
      if (reports && *job.progress)
        job.Report(done);
    } while (!job.stop.load() && job.Take(&from, &to));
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

namespace {

// A plan run over source pixels that share no memory with the destination.
void RunApart(const Plan& plan, const Image& source, const Image& destination,
              const std::function<bool(double)>& progress, Workers* workers) {
  const DirectCall call(plan, source, destination);

  const qzxf_long height = plan.rect.bottom - plan.rect.top;
  const std::int64_t rowBytes = std::int64_t{plan.rect.right - plan.rect.left} *
                                destination.pixelBytes() * destination.planeCount();
  // A call that asks for one thread of its own has it, with nothing to work out.
  const int threads = plan.threads == 1 && workers == nullptr
                          ? 1
                          : StretchThreads(plan.threads, workers, rowBytes * height, height);
  // One thread and no progress (every small call): the band is the plan's rectangle, run here
  // without the job's shared counters.
  if (threads == 1 && !progress) {
    BandStretch band(call);
    band.Run(plan.rect.top, plan.rect.bottom);
    return;
  }

  Job job(call);
  job.top = plan.rect.top;
  job.height = height;
  job.progress = &progress;
  job.threads = threads;
  const std::int64_t least = rowBytes > 0 ? (kLeastBandBytes + rowBytes - 1) / rowBytes : 1;
  job.least = static_cast<qzxf_long>(least < job.height ? least : job.height);
  job.most = job.height;
  if (progress) {
    job.most = job.height / kProgressSteps < 1 ? 1 : job.height / kProgressSteps;
    if (job.least > job.most)
      job.least = job.most;
  }
  const int extra = job.threads - 1;

  if (extra > 0 && workers != nullptr)
    RunOnWorkers(*workers, extra, WorkOnNewThread, WorkOnCallingThread, &job);
  else if (extra > 0)
    RunOnThreads(extra, WorkOnNewThread, WorkOnCallingThread, &job);
  else
    WorkOnCallingThread(&job);
  if (job.failed.load())
    std::rethrow_exception(job.error);
  if (job.cancelled.load())
    throw Cancelled();
  // The last word is 1, also when the last band was finished before the last report.
  if (progress && !job.reportedAll)
    progress(1.0);
}

// A stretch within one image: the result is that of stretching a copy of the source pixels read.
QZXF_NOINLINE void RunOverACopy(const Plan& checked, const Image& source, const Image& destination,
                                const std::function<bool(double)>& progress, Workers* workers) {
  std::vector<std::vector<unsigned char>> store;
  Image copy(1, 1, 1);
  const Plan plan = PlanOverACopy(checked, source, store, copy);
  RunApart(plan, copy, destination, progress, workers);
}

}  // namespace

void RunPlan(const Plan& plan, const Image& source, const Image& destination,
             const std::function<bool(double)>& progress, Workers* workers) {
  const PoolCall onPool(workers);
  if (SharesMemory(source, destination))
    RunOverACopy(plan, source, destination, progress, workers);
  else
    RunApart(plan, source, destination, progress, workers);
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

tagRECT WindowSource(const tagRECT& sourceRect, int wholeWidth, int wholeHeight,
                     const tagRECT& window, bool mirrorX, bool mirrorY) {
  tagRECT reads;
  detail::PlanFailure failure;
  if (!detail::FindWindowSource(sourceRect, wholeWidth, wholeHeight, window, mirrorX, mirrorY,
                                detail::kCppNames, reads, failure))
    throw std::invalid_argument(failure.message);
  return reads;
}

}  // namespace qzxf
