// How many threads a call gets, a call's own threads (started as a tree, so that the calling
// thread works at once and no thread starts more than two), and the tally of rows done.
#include <cstddef>
#include <limits>
#include <new>

#include "qzxform/workers.h"
#include "workers/pool.h"
#include "workers/threads.h"

namespace qzxf {
namespace detail {

int ThreadsFor(int asked, int available, std::int64_t bytes, qzxf_long rows,
               std::int64_t minShare) noexcept {
  std::int64_t n = asked == 0 || asked > available ? available : asked;
  if (n > rows)
    n = rows;
  const std::int64_t fed = minShare > 0 ? bytes / minShare : n;
  if (n > fed)
    n = fed;
  return n < 1 ? 1 : static_cast<int>(n);
}

int StretchThreads(int threads, const Workers* workers, std::int64_t bytes, qzxf_long rows,
                   std::int64_t read) noexcept {
  if (workers != nullptr)
    return ThreadsFor(threads == 1 ? 0 : threads, workers->threads(), bytes, rows,
                      kPoolThreadShare);
  // Asking the system for its count costs microseconds, as much as a small call: only a call
  // that could have a second thread asks.
  const std::int64_t most = std::numeric_limits<std::int64_t>::max();
  const std::int64_t touched = read > most - bytes ? most : bytes + read;
  if (ThreadsFor(threads, 2, touched, rows, kOwnThreadShare) == 1)
    return 1;
  return ThreadsFor(threads, HardwareThreads(), touched, rows, kOwnThreadShare);
}

namespace {

// Thread i starts threads 2i + 1 and 2i + 2 before it works, and joins them after.
struct Tree {
  void (*work)(void*);
  void* arg;
  int count;
  struct Node {
    Tree* tree;
    int index;
    Thread* thread;
  } * nodes;

  void Start(int i) {
    if (i < count)
      nodes[i].thread = StartThread(&Tree::Run, &nodes[i]);
  }
  void Join(int i) {
    if (i < count && nodes[i].thread != nullptr)
      JoinThread(nodes[i].thread);
  }
  static void Run(void* p) {
    Node& node = *static_cast<Node*>(p);
    Tree& tree = *node.tree;
    const int i = node.index;
    tree.Start(2 * i + 1);
    tree.Start(2 * i + 2);
    tree.work(tree.arg);
    tree.Join(2 * i + 1);
    tree.Join(2 * i + 2);
  }
};

}  // namespace

void RunOnThreads(int extra, void (*work)(void*), void (*mine)(void*), void* arg) {
  Tree tree{work, arg, extra, nullptr};
  tree.nodes = new (std::nothrow) Tree::Node[static_cast<std::size_t>(extra > 0 ? extra : 0)];
  if (tree.nodes == nullptr)
    tree.count = 0;  // run on the calling thread alone
  for (int i = 0; i < tree.count; ++i)
    tree.nodes[i] = Tree::Node{&tree, i, nullptr};
  tree.Start(0);
  mine(arg);
  tree.Join(0);
  delete[] tree.nodes;
}

qzxf_long RowTally::Add(qzxf_long rows) noexcept {
  const qzxf_long now = count_.fetch_add(rows) + rows;
  Wake();
  return now;
}

void RowTally::Wake() noexcept {
  // The waiter sets waiting_ before it tests, and tests under the lock: taking the lock here
  // after the change means the waiter either sees the change or is asleep and gets the wake.
  if (waiting_.load()) {
    mutex_.Lock();
    mutex_.Unlock();
    changed_.WakeAll();
  }
}

qzxf_long RowTally::WaitPast(qzxf_long seen, const std::atomic<bool>& stop) noexcept {
  if (SpinFor([&] { return count_.load() > seen || stop.load(); }))
    return count_.load();
  waiting_.store(true);
  mutex_.Lock();
  qzxf_long now = count_.load();
  while (now <= seen && !stop.load()) {
    changed_.Wait(mutex_);
    now = count_.load();
  }
  mutex_.Unlock();
  waiting_.store(false);
  return now;
}

}  // namespace detail
}  // namespace qzxf
