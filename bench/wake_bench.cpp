// The pool's wake: how long after a call starts each of the pool's helpers begins its work, for
// calls made after the pool fell asleep and for calls made back to back; the same for threads
// of a call's own, started and joined in the call; and the processor time an idle pool costs. Built
// on the library's internals (the run of a call on the pool), so that the times are the pool's
// alone, without a stretch's bands.
//
//   qzxform_wake_bench [threads]   (default: the hardware's count)
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "qzxform/workers.h"
#include "workers/threads.h"

namespace {

using Clock = std::chrono::steady_clock;

// One call: every helper notes when it came; the calling thread waits up to 2 ms for them all.
struct Arrivals {
  Clock::time_point start;
  int want = 0;
  std::atomic<int> count{0};
  std::vector<double> us;  // each helper's arrival after the call's start, in µs
  double offer = 0;        // when the calling thread began its own share, in µs
  static void Work(void* p) {
    Arrivals& a = *static_cast<Arrivals*>(p);
    const double t = std::chrono::duration<double, std::micro>(Clock::now() - a.start).count();
    a.us[static_cast<std::size_t>(a.count.fetch_add(1))] = t;
  }
  static void Mine(void* p) {
    Arrivals& a = *static_cast<Arrivals*>(p);
    a.offer = std::chrono::duration<double, std::micro>(Clock::now() - a.start).count();
    const Clock::time_point until = a.start + std::chrono::milliseconds(2);
    while (a.count.load() < a.want && Clock::now() < until) {
    }
  }
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The medians over `calls` calls of the first, middle and last helper's arrival, `gap` apart,
// and of the whole call, on `pool` or, without one, on `extra` threads of the call's own.
void Measure(qzxf::Workers* pool, int extra, const char* name, std::chrono::microseconds gap,
             int calls) {
  std::vector<double> offer, first, middle, last, missing, whole;
  for (int c = 0; c < calls; ++c) {
    std::this_thread::sleep_for(gap);
    Arrivals a;
    a.want = extra;
    a.us.assign(static_cast<std::size_t>(extra), 0.0);
    a.start = Clock::now();
    if (pool != nullptr)
      qzxf::detail::RunOnWorkers(*pool, extra, Arrivals::Work, Arrivals::Mine, &a);
    else
      qzxf::detail::RunOnThreads(extra, Arrivals::Work, Arrivals::Mine, &a);
    whole.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a.start).count());
    const int n = a.count.load();
    std::vector<double> t(a.us.begin(), a.us.begin() + n);
    std::sort(t.begin(), t.end());
    missing.push_back(extra - n);
    offer.push_back(a.offer);
    if (n > 0) {
      first.push_back(t.front());
      middle.push_back(t[t.size() / 2]);
      last.push_back(t.back());
    }
  }
  std::printf("| %s | %d | %.1f | %.1f | %.1f | %.1f | %.1f | %.0f |\n", name, extra, Median(offer),
              Median(first), Median(middle), Median(last), Median(whole), Median(missing));
}

double CpuSeconds() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 0;
  qzxf::Workers pool(threads);
  std::printf("Helpers' arrival after a call starts, µs (medians of 101 calls), pool of %d:\n\n",
              pool.threads());
  const char* head =
      "| calls | helpers | caller starts | first | middle | last | call ends | not come in 2 ms "
      "|\n|---|---:|---:|---:|---:|---:|---:|---:|\n";
  std::printf("%s", head);
  const int extra = pool.threads() - 1;
  Measure(&pool, extra, "20 ms apart (pool asleep)", std::chrono::microseconds(20000), 101);
  Measure(&pool, extra, "50 µs apart", std::chrono::microseconds(50), 101);
  Measure(&pool, extra, "back to back", std::chrono::microseconds(0), 101);
  // What a thread of a call's own costs: started and joined in every call, 3 ms apart (as
  // qzxform_bench --threads samples), the calling thread waiting for all of them.
  std::printf("\nThe same on threads of the call's own, calls 3 ms apart:\n\n%s", head);
  for (int own : {1, 2, 4, 7, 14}) {
    if (own <= extra)
      Measure(nullptr, own, "own threads", std::chrono::microseconds(3000), 101);
  }
  // The idle pool, from 10 ms after its last call, over one second.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const double before = CpuSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::printf("\nProcessor time of the idle pool over 1 s: %.2f ms\n",
              (CpuSeconds() - before) * 1e3);
  return 0;
}
