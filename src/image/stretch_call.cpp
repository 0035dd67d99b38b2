// The one-call stretch: the C++ face checks its arguments through the call's plan, and the plan
// runs in bands of rows shared out among one or more threads (a caller's pool of workers or the
// call's own), each with its own BandStretch, the calling thread reporting every thread's bands.
#include <atomic>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>

#include "image/direct.h"
#include "image/plan.h"
#include "platform_internal.h"
#include "qzxform/image.h"
#include "workers/shares.h"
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
// The most a band runs at once, so that another thread may split off the rest: pieces of a few
// band starts' worth, so that the starts cost little, and small beside a band.
const std::int64_t kPieceBytes = 64 * 1024;

struct Job {
  explicit Job(const DirectCall& c) : call(c) {}
  const DirectCall& call;
  qzxf_long top = 0;
  qzxf_long height = 0;
  int threads = 1;
  qzxf_long most = 1;  // rows of the largest band, and of a step of progress
  const std::function<bool(double)>* progress = nullptr;

  std::optional<RowShares> shares;  // the rows, counted from top; none for one band
  detail::RowTally rowsDone;        // rows of finished bands, whichever thread finished them
  std::atomic<bool> stop{false};
  std::atomic<bool> cancelled{false};
  std::atomic<bool> failed{false};
  std::exception_ptr error;  // written once, by the thread that set `failed`
  qzxf_long reported = 0;    // the rows of the calling thread's last report
  bool reportedAll = false;  // the calling thread's last report was 1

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

// One thread's share: pieces of bands taken one at a time until none is left or the job stops.
// The calling thread also reports progress after each of its pieces, counting every finished
// piece. A thread that comes when every row is taken leaves before it builds anything.
void Work(Job& job, bool reports) {
  try {
    // Without shares (one thread, no progress) the one band is every row.
    RowShares* const shares = job.shares ? &*job.shares : nullptr;
    const int seat = shares != nullptr ? shares->Seat() : 0;
    qzxf_long from = 0, to = job.height;
    if (job.stop.load() || (shares != nullptr && !shares->Next(seat, &from, &to)))
      return;
    BandStretch band(job.call);
    do {
      band.Run(job.top + from, job.top + to);
      const qzxf_long done = job.rowsDone.Add(to - from);
      if (reports && *job.progress)
        job.Report(done);
    } while (!job.stop.load() && shares != nullptr && shares->Next(seat, &from, &to));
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
  int threads = 1;
  if (plan.threads != 1 || workers != nullptr) {
    // The source rows read, each once: one a destination row at most, of the read rectangle's
    // width (a tile source may serve more than memory holds: the count stops at the largest).
    const std::int64_t readRows = plan.readBottom - plan.readTop < height
                                      ? plan.readBottom - plan.readTop
                                      : std::int64_t{height};
    const std::int64_t readRowBytes =
        (plan.readRight - plan.readLeft) * source.pixelBytes() * source.planeCount();
    const std::int64_t most = std::numeric_limits<std::int64_t>::max();
    const std::int64_t readBytes =
        readRowBytes > 0 && readRows > most / readRowBytes ? most : readRows * readRowBytes;
    threads = StretchThreads(plan.threads, workers, rowBytes * height, height, readBytes);
  }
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
  const auto rowsOf = [&](std::int64_t bytes) {
    const std::int64_t rows = rowBytes > 0 ? (bytes + rowBytes - 1) / rowBytes : 1;
    return static_cast<qzxf_long>(rows < job.height ? rows : job.height);
  };
  // One thread has nobody to split its band off to: its band runs whole.
  qzxf_long least = rowsOf(kLeastBandBytes),
            piece = job.threads > 1 ? rowsOf(kPieceBytes) : job.height;
  job.most = job.height;
  if (progress) {
    job.most = job.height / kProgressSteps < 1 ? 1 : job.height / kProgressSteps;
    least = least > job.most ? job.most : least;
    piece = piece > job.most ? job.most : piece;
  }
  if (job.threads > 1 || job.most < job.height)
    job.shares.emplace(job.height, job.threads, least, job.most, piece);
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
  if (SharesMemory(plan, source, destination))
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
