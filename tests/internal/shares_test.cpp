// The rows of a call shared out among its threads (src/workers/shares.h): over random heights,
// thread counts and band sizes and random orders of the threads' turns, every row goes to
// exactly one thread in pieces no larger than asked; a thread stopped in its first piece leaves
// the others less than two least bands of its rows (they split the rest off), and one that comes
// when every row is taken gets none. The same with real threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/seed.h"
#include "workers/shares.h"

namespace {

using qzxf::detail::RowShares;

struct Params {
  qzxf_long height, least, most, piece;
  int threads;
};

Params RandomParams(std::mt19937& rng) {
  const auto in = [&rng](qzxf_long lo, qzxf_long hi) {
    return lo + static_cast<qzxf_long>(rng() % static_cast<std::uint32_t>(hi - lo + 1));
  };
  Params p;
  p.height = in(1, 3000);
  p.threads = static_cast<int>(in(1, 40));  // beyond the bands held in place too
  p.least = in(1, 40);
  p.most = rng() % 3 == 0 ? p.height : in(p.least, 400);
  p.piece = in(1, 4 * p.least);
  return p;
}

std::string Text(const Params& p) {
  return std::to_string(p.height) + " rows, " + std::to_string(p.threads) + " threads, least " +
         std::to_string(p.least) + ", most " + std::to_string(p.most) + ", piece " +
         std::to_string(p.piece);
}

// The rows given out, each to be given once.
struct Cover {
  explicit Cover(qzxf_long height) : given(static_cast<std::size_t>(height), 0) {}
  std::vector<int> given;
  qzxf_long count = 0;
  void Give(qzxf_long from, qzxf_long to, qzxf_long piece) {
    ASSERT_LT(from, to);
    ASSERT_GE(from, 0);
    ASSERT_LE(to, static_cast<qzxf_long>(given.size()));
    ASSERT_LE(to - from, piece);
    for (qzxf_long r = from; r < to; ++r) {
      ASSERT_EQ(given[static_cast<std::size_t>(r)], 0) << "row " << r << " given twice";
      given[static_cast<std::size_t>(r)] = 1;
      ++count;
    }
  }
};

// One thread at a time, in a random order of turns; a few threads stop after their first piece
// until every other thread has run out, and one comes only then.
TEST(RowShares, EveryRowOnceAndAStoppedThreadHoldsLittle) {
  for (long n = 0; n < 2000; ++n) {
    if (!qzxf_test::RunsCase(n))
      continue;
    std::mt19937 rng(static_cast<std::uint32_t>(qzxf_test::CaseSeed(n)));
    const Params p = RandomParams(rng);
    SCOPED_TRACE(Text(p) + "; " + qzxf_test::Rerun(n));
    RowShares shares(p.height, p.threads, p.least, p.most, p.piece);
    Cover cover(p.height);
    const int late = p.threads > 1 && rng() % 2 == 0 ? 1 : 0;  // the last seat comes last
    const int stopped = static_cast<int>(rng() % static_cast<std::uint32_t>(p.threads - late));
    std::vector<int> seats;
    for (int t = 0; t < p.threads - late; ++t)
      seats.push_back(shares.Seat());
    std::vector<char> out(seats.size(), 0), held(seats.size(), 0);
    const auto turn = [&](std::size_t t) {
      qzxf_long from = 0, to = 0;
      if (!shares.Next(seats[t], &from, &to)) {
        out[t] = 1;
        return;
      }
      cover.Give(from, to, p.piece);
      if (static_cast<int>(t) < stopped && !held[t])
        held[t] = 1;
    };
    // The stopped threads take their first piece first, so that there is a band to hold.
    for (int t = 0; t < stopped; ++t)
      turn(static_cast<std::size_t>(t));
    for (;;) {
      std::vector<std::size_t> running;
      for (std::size_t t = 0; t < seats.size(); ++t)
        if (!out[t] && !held[t])
          running.push_back(t);
      if (running.empty())
        break;
      turn(running[rng() % running.size()]);
      if (HasFatalFailure())
        return;
    }
    // Beyond each stopped thread's piece, fewer than two least bands are left to it.
    qzxf_long stoppedHolds = 0;
    for (int t = 0; t < stopped; ++t)
      stoppedHolds += held[t] ? 2 * p.least - 1 : 0;
    EXPECT_LE(p.height - cover.count, stoppedHolds);
    if (late) {
      const int seat = shares.Seat();
      qzxf_long from = 0, to = 0;
      while (shares.Next(seat, &from, &to))
        cover.Give(from, to, p.piece);
      EXPECT_EQ(shares.Seat(), -1);  // every seat taken
      EXPECT_FALSE(shares.Next(-1, &from, &to));
    }
    for (std::size_t t = 0; t < seats.size(); ++t) {
      qzxf_long from = 0, to = 0;
      while (shares.Next(seats[t], &from, &to))
        cover.Give(from, to, p.piece);
    }
    EXPECT_EQ(cover.count, p.height);
    if (HasFailure())
      return;
  }
}

// Real threads at once; the first stops after its first piece until the others have run out.
TEST(RowShares, ThreadsAtOnceTakeEveryRowOnce) {
  for (long n = 5000; n < 5100; ++n) {
    if (!qzxf_test::RunsCase(n))
      continue;
    std::mt19937 rng(static_cast<std::uint32_t>(qzxf_test::CaseSeed(n)));
    Params p = RandomParams(rng);
    p.threads = 2 + static_cast<int>(rng() % 7);
    SCOPED_TRACE(Text(p) + "; " + qzxf_test::Rerun(n));
    RowShares shares(p.height, p.threads, p.least, p.most, p.piece);
    std::vector<std::vector<qzxf_long>> got(static_cast<std::size_t>(p.threads));
    std::atomic<bool> first{false}, othersOut{false};
    const auto run = [&](int t) {
      const int seat = shares.Seat();
      qzxf_long from = 0, to = 0;
      std::vector<qzxf_long>& mine = got[static_cast<std::size_t>(t)];
      while (shares.Next(seat, &from, &to)) {
        mine.push_back(from);
        mine.push_back(to);
        if (t == 0 && !first.load()) {
          first.store(true);
          while (!othersOut.load())
            std::this_thread::yield();
        }
      }
      if (t == 0 && !first.load())
        first.store(true);  // no rows at all
    };
    std::thread stopped(run, 0);
    while (!first.load())
      std::this_thread::yield();
    std::vector<std::thread> others;
    for (int t = 1; t < p.threads; ++t)
      others.emplace_back(run, t);
    for (std::thread& t : others)
      t.join();
    Cover cover(p.height);
    for (int t = 1; t < p.threads; ++t)
      for (std::size_t i = 0; i < got[static_cast<std::size_t>(t)].size(); i += 2)
        cover.Give(got[static_cast<std::size_t>(t)][i], got[static_cast<std::size_t>(t)][i + 1],
                   p.piece);
    const qzxf_long heldPiece = got[0].empty() ? 0 : got[0][1] - got[0][0];
    EXPECT_LE(p.height - cover.count - heldPiece, 2 * p.least - 1);
    othersOut.store(true);
    stopped.join();
    for (std::size_t i = 0; i < got[0].size(); i += 2)
      cover.Give(got[0][i], got[0][i + 1], p.piece);
    EXPECT_EQ(cover.count, p.height);
    if (HasFailure())
      return;
  }
}

}  // namespace
