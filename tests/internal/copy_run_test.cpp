// White-box comparison of the copy routines with the plain rule (pixel i from column
// entries[i] - srcLeft) on seeded random runs of coordinate tables, long enough for every fast
// path: plain copies, mirrors, integer reductions, wide enlargements, slight scalings, steps that
// alternate finely (a reduction by 20.48 steps 20 and 21 by turns) and odd ratios, increasing and
// mirrored, short runs and long ones, at every pixel size from 0 to 17 bytes. Every run is copied
// by the baseline routines and by the routine that ChooseCopyRun gives at every level that this
// build and processor run, with and without streaming stores. Each source row sits in a heap
// buffer of exactly its size, so that the sanitizer build sees any byte read outside it; each
// destination run has guard bytes on both sides, checked in every build, and the sanitizer sees
// writes further out. Then the copier's choice of streaming stores for sizes up to the types'
// limits.
//
// Seeds: tests/support/seed.h (QZXF_SEED, and QZXF_CASE=n to rerun run n alone).
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "stretch/copier.h"
#include "stretch/copy_run.h"
#include "stretch/rough_table.h"
#include "support/seed.h"

namespace {

constexpr int kLevels = 4;
const char* const kLevelNames[kLevels] = {"plain", "portable", "SSE2", "SSSE3"};

constexpr int kKindCount = 7;
const char* const kKinds[kKindCount] = {"copy",        "mirror",         "integer reduction",
                                        "enlargement", "slight scaling", "alternating steps",
                                        "any ratio"};

// A factor (a, d) of one of the kinds above, mirrored now and then.
void DrawFactor(std::mt19937& rng, int kind, qzxf_long& a, qzxf_long& d) {
  switch (kind) {
    case 0:
    case 1:
      a = d = 1 + static_cast<qzxf_long>(rng() % 3);
      break;
    case 2:
      d = 1;
      a = 2 + static_cast<qzxf_long>(rng() % 5);
      break;
    case 3:
      a = 1;
      d = 2 + static_cast<qzxf_long>(rng() % 40);
      break;
    case 4:
      d = 500 + static_cast<qzxf_long>(rng() % 1000);
      a = d + (rng() % 2 ? 1 : -1) * (1 + static_cast<qzxf_long>(rng() % 3));
      break;
    case 5:
      // Steps q and q + 1 in proportions between 1:4 and 4:1, q from 0 (an enlargement by less
      // than 2) to 30 (a thumbnail).
      d = 100 + static_cast<qzxf_long>(rng() % 900);
      a = static_cast<qzxf_long>(rng() % 31) * d + d / 5 +
          static_cast<qzxf_long>(rng() % (3 * d / 5));
      break;
    default:
      a = 1 + static_cast<qzxf_long>(rng() % 50);
      d = 1 + static_cast<qzxf_long>(rng() % 50);
      break;
  }
  if (kind == 1 || (kind > 1 && rng() % 4 == 0))
    a = -a;
}

void Copy(int bpp, const unsigned char* row, unsigned char* dst, const qzxf_long* e,
          std::ptrdiff_t n, qzxf_long left) {
  switch (bpp) {
    case 1:
      qzxf::detail::CopyRun1(row, dst, e, n, left);
      break;
    case 3:
      qzxf::detail::CopyRun3(row, dst, e, n, left);
      break;
    case 4:
      qzxf::detail::CopyRun4(row, dst, e, n, left);
      break;
    default:
      qzxf::detail::CopyRunN(row, dst, e, n, left, bpp);
      break;
  }
}

// The guard bytes on either side of a destination run, and their value.
constexpr std::size_t kGuard = 32;
constexpr unsigned char kGuardByte = 0xC3;

TEST(CopyRun, MatchesThePlainRuleOnTableRuns) {
  constexpr int kMaxBpp = 17;
  long runs[kKindCount] = {};
  long levelRuns[kLevels] = {};
  long sizeRuns[kMaxBpp + 1] = {};
  for (int k = 0; k < 8000; ++k) {
    if (!qzxf_test::RunsCase(k))
      continue;
    std::mt19937 rng(static_cast<std::uint32_t>(qzxf_test::CaseSeed(k)));
    const int kind = static_cast<int>(rng() % kKindCount);
    const int bpp = static_cast<int>(rng() % (kMaxBpp + 1));
    qzxf_long a, d;
    DrawFactor(rng, kind, a, d);
    const qzxf_long b = static_cast<qzxf_long>(rng() % 4001) - 2000;
    const qzxf_long start = static_cast<qzxf_long>(rng() % 4001) - 2000;
    const std::ptrdiff_t n = 1 + static_cast<std::ptrdiff_t>(rng() % (rng() % 4 ? 200 : 3000));
    std::vector<qzxf_long> e(static_cast<std::size_t>(n));
    qzxf::detail::FillRoughTable(e.data(), start, static_cast<qzxf_long>(n), a, b, d);
    const qzxf_long lo = *std::min_element(e.begin(), e.end());
    const qzxf_long hi = *std::max_element(e.begin(), e.end());
    // The row holds the run's columns, sometimes with a few more on either side.
    const qzxf_long left = lo - static_cast<qzxf_long>(rng() % 2 ? 0 : rng() % 3);
    const std::size_t width = static_cast<std::size_t>(hi - left + 1) + (rng() % 2 ? 0 : rng() % 3);
    const std::size_t rowBytes = width * static_cast<std::size_t>(bpp);
    const std::size_t runBytes = static_cast<std::size_t>(n) * static_cast<std::size_t>(bpp);
    std::unique_ptr<unsigned char[]> row(new unsigned char[rowBytes]);
    std::unique_ptr<unsigned char[]> got(new unsigned char[runBytes + 2 * kGuard]);
    unsigned char* const out = got.get() + kGuard;
    std::vector<unsigned char> want(runBytes);
    for (std::size_t i = 0; i < rowBytes; ++i)
      row[i] = static_cast<unsigned char>(rng());
    for (std::ptrdiff_t i = 0; i < n; ++i) {
      for (int j = 0; j < bpp; ++j) {
        want[static_cast<std::size_t>(i * bpp + j)] =
            row[static_cast<std::size_t>((e[static_cast<std::size_t>(i)] - left) * bpp + j)];
      }
    }
    ++runs[kind];
    ++sizeRuns[bpp];
    // Way 0 is the baseline routines, then each level without and with streaming stores.
    for (int way = 0; way <= 2 * kLevels; ++way) {
      const qzxf::detail::CopyLevel level = static_cast<qzxf::detail::CopyLevel>((way - 1) / 2);
      if (way > 0 && !qzxf::detail::CopyLevelRuns(level))
        continue;
      std::fill(got.get(), got.get() + runBytes + 2 * kGuard, kGuardByte);
      if (way == 0) {
        Copy(bpp, row.get(), out, e.data(), n, left);
      } else {
        qzxf::detail::ChooseCopyRun(bpp, level, way % 2 == 0)(row.get(), out, e.data(), n, left,
                                                              bpp);
        ++levelRuns[static_cast<int>(level)];
      }
      const auto guardBroken = [&](std::size_t from) {
        return std::any_of(got.get() + from, got.get() + from + kGuard,
                           [](unsigned char c) { return c != kGuardByte; });
      };
      const bool wrong = !std::equal(want.begin(), want.end(), out);
      if (wrong || guardBroken(0) || guardBroken(kGuard + runBytes)) {
        std::string what = "a byte outside the run written";
        if (wrong) {
          const std::size_t at = static_cast<std::size_t>(
              std::mismatch(want.begin(), want.end(), out).first - want.begin());
          what = "first wrong byte " + std::to_string(at) + " (pixel " +
                 std::to_string(at / static_cast<std::size_t>(bpp)) + ")";
        }
        ADD_FAILURE() << qzxf_test::Rerun(k) << " (" << kKinds[kind] << "): a " << a << " b " << b
                      << " d " << d << " start " << start << " count " << n << " bpp " << bpp
                      << ", " << (way == 0 ? "baseline" : "level ")
                      << (way == 0 ? "" : kLevelNames[(way - 1) / 2])
                      << (way > 0 && way % 2 == 0 ? " streaming" : "") << ": " << what;
        return;
      }
    }
  }
  std::printf("copy runs per level (two ways each, best here %s):",
              kLevelNames[static_cast<int>(qzxf::detail::BestCopyLevel())]);
  for (int l = 0; l < kLevels; ++l)
    std::printf(" %s %ld%s", kLevelNames[l], levelRuns[l], l + 1 < kLevels ? "," : "\n");
  std::printf("copy runs compared:");
  for (int kind = 0; kind < kKindCount; ++kind)
    std::printf(" %s %ld%s", kKinds[kind], runs[kind], kind + 1 < kKindCount ? "," : "\n");
  std::printf("copy runs per pixel size:");
  for (int bpp = 0; bpp <= kMaxBpp; ++bpp)
    std::printf(" %d B %ld%s", bpp, sizeRuns[bpp], bpp < kMaxBpp ? "," : "\n");
}

// One channel of interleaved pixels: pixels of bpp bytes, pitch bytes apart, and whether
// ChooseChannelRun has a gather for it.
struct ChannelLayout {
  int bpp, pitch;
  bool gather;
};
const ChannelLayout kChannels[] = {
    {1, 2, true},  {1, 3, true},   {1, 4, true},   {1, 8, true},   {2, 4, true},
    {2, 6, true},  {2, 8, true},   {4, 8, true},   {4, 12, true},  {4, 16, true},
    {1, 5, false}, {1, 16, false}, {2, 3, false},  {2, 16, false}, {3, 6, false},
    {4, 4, false}, {4, 20, false}, {8, 16, false}, {1, 64, false}, {4, 17, false},
};

// Copies pixel i of out (bpp bytes) from row + (e[i] - left) * pitch, or with e null from
// row + i * pitch: the plain rule of both the gathers and the extraction.
std::vector<unsigned char> ChannelWant(const unsigned char* row, int bpp, int pitch,
                                       const qzxf_long* e, std::ptrdiff_t n, qzxf_long left) {
  std::vector<unsigned char> want(static_cast<std::size_t>(n) * static_cast<std::size_t>(bpp));
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    const std::ptrdiff_t col = e ? static_cast<std::ptrdiff_t>(e[i] - left) : i;
    for (int b = 0; b < bpp; ++b)
      want[static_cast<std::size_t>(i * bpp + b)] = row[col * pitch + b];
  }
  return want;
}

// The channel gathers (ChooseChannelRun) and the channel extraction (ExtractChannel) against
// the plain rule at every level above the plain one that runs here: the gathers on runs of the
// kinds above, the extraction of every count up to several vector groups and of long ones, for
// layouts with vector code and without. Each source sits in a buffer that ends at the last
// pixel's last byte, so that the sanitizer build sees a read beyond it; each destination has
// guard bytes on both sides.
TEST(ChannelRun, GathersAndExtractionMatchThePlainRule) {
  long n = 0;
  for (const ChannelLayout& c : kChannels) {
    for (int l = 1; l < kLevels; ++l) {
      const qzxf::detail::CopyLevel level = static_cast<qzxf::detail::CopyLevel>(l);
      if (!qzxf::detail::CopyLevelRuns(level))
        continue;
      SCOPED_TRACE("bpp " + std::to_string(c.bpp) + ", pitch " + std::to_string(c.pitch) +
                   ", level " + kLevelNames[l]);
      qzxf::detail::CopyFormedRunFn formed = nullptr;
      const qzxf::detail::CopyRunFn run =
          qzxf::detail::ChooseChannelRun(c.bpp, c.pitch, level, &formed);
      EXPECT_EQ(run != nullptr, c.gather);
      EXPECT_EQ(formed != nullptr, c.gather);
      for (int k = 0; k < (run ? 400 : 100); ++k, ++n) {
        if (!qzxf_test::RunsCase(n))
          continue;
        SCOPED_TRACE(qzxf_test::Rerun(n));
        std::mt19937 rng(static_cast<std::uint32_t>(qzxf_test::CaseSeed(n)));
        // The first 100 extract 0 to 99 pixels, the next 100 up to 3000 (more than a piece of a
        // 1-byte enlargement); the rest are gathers.
        const bool extract = k < 200;
        const int kind = k % kKindCount;
        std::ptrdiff_t count = k < 100 ? k : 1 + static_cast<std::ptrdiff_t>(rng() % 3000);
        std::vector<qzxf_long> e;
        qzxf_long left = 0, hi = static_cast<qzxf_long>(count) - 1;
        qzxf_long a = 1, d = 1;
        if (!extract) {
          DrawFactor(rng, kind, a, d);
          e.resize(static_cast<std::size_t>(count));
          qzxf::detail::FillRoughTable(e.data(), static_cast<qzxf_long>(rng() % 4001) - 2000,
                                       static_cast<qzxf_long>(count), a,
                                       static_cast<qzxf_long>(rng() % 4001) - 2000, d);
          left = *std::min_element(e.begin(), e.end()) - static_cast<qzxf_long>(rng() % 3);
          hi = *std::max_element(e.begin(), e.end());
        }
        const std::size_t rowBytes =
            hi < left ? 0 : static_cast<std::size_t>(hi - left) * c.pitch + c.bpp;
        std::unique_ptr<unsigned char[]> row(new unsigned char[rowBytes]);
        for (std::size_t i = 0; i < rowBytes; ++i)
          row[i] = static_cast<unsigned char>(rng());
        const std::vector<unsigned char> want =
            ChannelWant(row.get(), c.bpp, c.pitch, extract ? nullptr : e.data(), count, left);
        std::vector<unsigned char> got(want.size() + 2 * kGuard, kGuardByte);
        if (extract) {
          qzxf::detail::ExtractChannel(row.get(), c.pitch, c.bpp, count, got.data() + kGuard,
                                       level);
        } else if (run && k % 2 == 0) {
          run(row.get(), got.data() + kGuard, e.data(), count, left, c.bpp);
        } else if (run) {
          // The twin that keeps the run's form, as rows between planes of rows call it: the
          // form found on another row of the same entries first, then kept for this one.
          qzxf::detail::RunForm form;
          std::vector<unsigned char> other(rowBytes), scratch(got.size());
          for (unsigned char& b : other)
            b = static_cast<unsigned char>(rng());
          formed(other.data(), scratch.data() + kGuard, e.data(), count, left, c.bpp, form);
          formed(row.get(), got.data() + kGuard, e.data(), count, left, c.bpp, form);
        } else {
          continue;
        }
        std::vector<unsigned char> expected(got.size(), kGuardByte);
        std::copy(want.begin(), want.end(), expected.begin() + kGuard);
        ASSERT_TRUE(got == expected) << (extract ? "extraction" : kKinds[kind]) << " of " << count
                                     << " pixels, factor " << a << "/" << d;
      }
    }
  }
}

// The routines that keep a run's form, as a call between planes of rows runs them: the same
// entries from the same srcLeft copied from row after row, the form found on the first row and
// kept for the others, whose bytes differ. Each row is checked against the plain rule.
TEST(CopyRun, AKeptFormServesEveryRowOfTheSameEntries) {
  constexpr int kRows = 3;
  for (int k = 0; k < 600; ++k) {
    if (!qzxf_test::RunsCase(k))
      continue;
    std::mt19937 rng(static_cast<std::uint32_t>(qzxf_test::CaseSeed(k)));
    const int kind = static_cast<int>(rng() % kKindCount);
    const int bpp = 1 + static_cast<int>(rng() % 16);
    qzxf_long a, d;
    DrawFactor(rng, kind, a, d);
    const qzxf_long start = static_cast<qzxf_long>(rng() % 4001) - 2000;
    const std::ptrdiff_t n = 1 + static_cast<std::ptrdiff_t>(rng() % 400);
    std::vector<qzxf_long> e(static_cast<std::size_t>(n));
    qzxf::detail::FillRoughTable(e.data(), start, static_cast<qzxf_long>(n), a,
                                 static_cast<qzxf_long>(rng() % 100), d);
    const qzxf_long left = *std::min_element(e.begin(), e.end());
    const std::size_t rowBytes =
        static_cast<std::size_t>(*std::max_element(e.begin(), e.end()) - left + 1) *
        static_cast<std::size_t>(bpp);
    const std::size_t runBytes = static_cast<std::size_t>(n) * static_cast<std::size_t>(bpp);
    for (int level = 0; level < kLevels; ++level) {
      const auto l = static_cast<qzxf::detail::CopyLevel>(level);
      if (!qzxf::detail::CopyLevelRuns(l))
        continue;
      qzxf::detail::CopyFormedRunFn formed = nullptr;
      qzxf::detail::ChooseCopyRun(bpp, l, rng() % 2 == 0, &formed);
      qzxf::detail::RunForm form;
      for (int r = 0; r < kRows; ++r) {
        // A row of its own in a buffer of its exact size, so that the sanitizer build sees a
        // read past it.
        std::unique_ptr<unsigned char[]> row(new unsigned char[rowBytes]);
        for (std::size_t i = 0; i < rowBytes; ++i)
          row[i] = static_cast<unsigned char>(rng());
        std::vector<unsigned char> got(runBytes + 2 * kGuard, kGuardByte), want = got;
        for (std::ptrdiff_t i = 0; i < n; ++i)
          std::copy_n(&row[static_cast<std::size_t>(e[static_cast<std::size_t>(i)] - left) *
                           static_cast<std::size_t>(bpp)],
                      bpp, &want[kGuard + static_cast<std::size_t>(i * bpp)]);
        formed(row.get(), got.data() + kGuard, e.data(), n, left, bpp, form);
        ASSERT_TRUE(got == want) << qzxf_test::Rerun(k) << " (" << kKinds[kind] << "): a " << a
                                 << " d " << d << " count " << n << " bpp " << bpp << ", level "
                                 << kLevelNames[level] << ", row " << r;
      }
    }
  }
}

// The dispatcher's choice, against the processor's own report: a build with vector copy code
// (not the portable or plain-copy builds) runs SSSE3 code wherever the processor has SSSE3.
TEST(CopyLevel, BestIsTheWidestTheProcessorHas) {
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
  if (!qzxf::detail::CopyLevelRuns(qzxf::detail::CopyLevel::kSse2))
    GTEST_SKIP() << "a build without vector copy code";
  EXPECT_EQ(qzxf::detail::BestCopyLevel(), __builtin_cpu_supports("ssse3")
                                               ? qzxf::detail::CopyLevel::kSsse3
                                               : qzxf::detail::CopyLevel::kSse2);
#else
  GTEST_SKIP() << "not an x86 processor";
#endif
}

// Asking for the SSE2 level gives SSE2 code: routines other than the portable ones, for the
// pixel sizes that have vector paths.
TEST(CopyLevel, Sse2LevelIsNotThePortableCode) {
  if (!qzxf::detail::CopyLevelRuns(qzxf::detail::CopyLevel::kSse2))
    GTEST_SKIP() << "a build without vector copy code";
  for (int bpp : {1, 2, 3, 4, 8}) {
    for (bool stream : {false, true}) {
      EXPECT_NE(qzxf::detail::ChooseCopyRun(bpp, qzxf::detail::CopyLevel::kSse2, stream),
                qzxf::detail::ChooseCopyRun(bpp, qzxf::detail::CopyLevel::kPortable, stream))
          << bpp << " bytes per pixel" << (stream ? ", streaming" : "");
    }
  }
}

// Long plain copies bypass the caches only for destinations too large for them, and the size
// is found without overflow for any rectangle and pixel size that the types allow (a wrapped
// product would turn the largest destinations into small ones, and is undefined behaviour).
TEST(Copier, StreamsOnlyDestinationsTooLargeForTheCaches) {
  struct Case {
    int bpp;
    tagRECT rect;
    bool streams;
  };
  const Case cases[] = {
      {4, {0, 0, 1024, 1024}, false},
      {4, {0, 0, 2048, 1023}, false},
      {4, {0, 0, 2048, 1024}, true},
      {1, {-100, -100, 8092, 924}, true},
      {0, {INT_MIN, INT_MIN, INT_MAX, INT_MAX}, false},
      {1 << 30, {0, 0, INT_MAX, INT_MAX}, true},
      {INT_MAX, {INT_MIN, INT_MIN, INT_MAX, INT_MAX}, true},
      {16, {INT_MIN, 0, INT_MAX, 1}, true},
      {8, {0, 0, 1024, 1024}, true},
      {8, {0, 0, 1024, 1023}, false},
      {3 << 20, {0, 0, 1, 1}, false},
      {3 << 20, {0, 0, 3, 1}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bpp << " bytes per pixel, " << c.rect.left << ", "
                                    << c.rect.top << ", " << c.rect.right << ", " << c.rect.bottom);
    EXPECT_EQ(qzxf::detail::StreamsDestination(std::int64_t{c.rect.right} - c.rect.left,
                                               std::int64_t{c.rect.bottom} - c.rect.top, c.bpp),
              c.streams);
    // The copier itself, made for such a plane (as wide as this machine's sizes allow); it
    // allocates nothing before its first run.
    if (static_cast<std::int64_t>(c.rect.right) - c.rect.left <= PTRDIFF_MAX) {
      const qzxf::detail::Copier copier(c.bpp, qzxf::detail::BestCopyLevel(), c.rect);
      (void)copier;
    }
  }
}

}  // namespace
