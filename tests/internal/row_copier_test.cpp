// The copy layer's choices in one table: which routine ChooseRowCopier gives each kind of plane
// (pixel bytes, pitches, same size or not, level, streaming, overlap), and that each routine
// copies what the plain rule gives (pixel i from column entries[i] - srcLeft, srcPitch bytes
// apart, to dst + i * dstPitch) over seeded random runs of coordinate tables, short and long,
// increasing and mirrored. Each source row sits in a heap buffer of exactly its size, so that
// the sanitizer build sees any byte read outside it; each destination has guard bytes on both
// sides and between its pitched pixels, which must keep their values. And the streamed copy of
// the pieces of a row, in any order.
//
// Seeds: tests/support/seed.h (QZXF_SEED, and QZXF_CASE=n to rerun case n alone).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "stretch/copy_run.h"
#include "stretch/rough_table.h"
#include "stretch/row_copier.h"
#include "support/seed.h"

namespace {

using qzxf::detail::CopyLevel;

struct Case {
  int bpp;
  int srcPitch, dstPitch;
  bool sameSize;
  bool plainLevel;  // the plain level, else the portable one and every wider one that runs here
  bool stream;
  bool overlap;
  const char* routine;  // what ChooseRowCopier gives
};

const Case kCases[] = {
    {4, 4, 4, true, false, false, false, "memcpy"},
    // Blocks of every size up to 16 bytes and past it, which move as words of their own.
    {1, 1, 1, true, false, false, false, "memcpy"},
    {3, 3, 3, true, false, false, false, "memcpy"},
    {3, 3, 3, true, false, true, false, "streamed copy"},
    {0, 0, 0, true, false, false, false, "memcpy"},
    {1, 5, 1, true, false, false, false, "strided/1"},
    {1, 2, 1, true, false, false, false, "channel copy/1 of 2"},
    {1, 3, 1, true, false, false, false, "channel copy/1 of 3"},
    {1, 4, 1, true, false, true, false, "channel copy/1 of 4"},
    {1, 8, 1, true, false, false, false, "channel copy/1 of 8"},
    {2, 4, 2, true, false, false, false, "channel copy/2 of 4"},
    {2, 6, 2, true, false, false, false, "channel copy/2 of 6"},
    {2, 8, 2, true, false, false, false, "channel copy/2 of 8"},
    {4, 12, 4, true, false, false, false, "channel copy/4 of 12"},
    {4, 16, 4, true, false, false, false, "channel copy/4 of 16"},
    {2, 2, 6, true, false, false, false, "strided/2"},
    {5, 10, 5, true, false, true, false, "strided"},
    {1, 1, 1, false, false, false, false, "packed/1"},
    {2, 2, 2, false, false, false, false, "packed/2"},
    {3, 3, 3, false, false, true, false, "packed/3"},
    {4, 4, 4, false, false, false, false, "packed/4"},
    {8, 8, 8, false, false, false, false, "packed/8"},
    {7, 7, 7, false, false, false, false, "packed"},
    {0, 0, 0, false, false, false, false, "packed"},
    {1, 2, 1, false, false, false, false, "channel/1 of 2"},
    {1, 3, 1, false, false, false, false, "channel/1 of 3"},
    {1, 4, 1, false, false, false, false, "channel/1 of 4"},
    {1, 8, 1, false, false, false, false, "channel/1 of 8"},
    {2, 4, 2, false, false, false, false, "channel/2 of 4"},
    {2, 6, 2, false, false, false, false, "channel/2 of 6"},
    {2, 8, 2, false, false, false, false, "channel/2 of 8"},
    {4, 8, 4, false, false, false, false, "channel/4 of 8"},
    {4, 16, 4, false, false, false, false, "channel/4 of 16"},
    {4, 12, 4, false, false, false, false, "channel/4 of 12"},
    {4, 8, 4, false, false, true, false, "channel/4 of 8"},
    {1, 3, 1, false, false, true, false, "channel/1 of 3"},
    {4, 20, 4, false, false, false, false, "gather/4"},
    {1, 5, 1, false, false, false, false, "gather/1"},
    {1, 2, 2, false, false, false, false, "gather/1"},
    {2, 5, 2, false, false, false, false, "gather/2"},
    {3, 4, 3, false, false, false, false, "gather/3"},
    {4, 4, 8, false, false, false, false, "gather/4"},
    {8, 16, 8, false, false, false, false, "gather/8"},
    {6, 9, 7, false, false, false, false, "gather"},
    {4, 4, 4, false, true, false, false, "plain"},
    {4, 4, 4, true, true, false, false, "plain, same size"},
    {3, 3, 3, false, false, false, true, "plain"},
    {3, 6, 3, true, false, false, true, "plain, same size"},
};

constexpr std::size_t kGuard = 16;
constexpr unsigned char kGuardByte = 0xA7;

TEST(RowCopier, EachPlaneGetsItsRoutineAndTheRoutineCopiesThePlainRule) {
  long n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string("routine ") + c.routine + ", bpp " + std::to_string(c.bpp) +
                 ", pitches " + std::to_string(c.srcPitch) + "/" + std::to_string(c.dstPitch));
    qzxf::detail::CopyPlane plane;
    plane.bpp = c.bpp;
    plane.srcPitch = c.srcPitch;
    plane.dstPitch = c.dstPitch;
    plane.sameSize = c.sameSize;
    plane.stream = c.stream;
    plane.overlap = c.overlap;
    // The choice is the same at every level above the plain one, which the level of the vector
    // code within a routine does not change; the bytes are compared at each.
    plane.level = c.plainLevel ? CopyLevel::kPlain : CopyLevel::kPortable;
    EXPECT_STREQ(qzxf::detail::ChooseRowCopier(plane).name(), c.routine);
    for (int k = 0; k < 60; ++k, ++n) {
      if (!qzxf_test::RunsCase(n))
        continue;
      SCOPED_TRACE(qzxf_test::Rerun(n));
      const int level = c.plainLevel ? 0 : 1 + k / 3 % 3;
      if (!qzxf::detail::CopyLevelRuns(static_cast<CopyLevel>(level)))
        continue;
      plane.level = static_cast<CopyLevel>(level);
      const qzxf::detail::RowCopier copier = qzxf::detail::ChooseRowCopier(plane);
      std::mt19937 rng(static_cast<std::uint32_t>(qzxf_test::CaseSeed(n)));
      // Short runs, below kShortRun, and long ones: longer than a streamed copy's shortest and
      // than a channel's piece (4096 bytes).
      const std::ptrdiff_t count = 1 + static_cast<std::ptrdiff_t>(rng() % (k % 3 == 0   ? 15
                                                                            : k % 3 == 1 ? 300
                                                                                         : 6000));
      std::vector<qzxf_long> e(static_cast<std::size_t>(count));
      qzxf_long a = 1, d = 1;
      if (!c.sameSize) {
        // Enlargements and reductions by less than 2 (a channel is extracted for these) half
        // the time, any ratio up to 120 else.
        d = 1 + static_cast<qzxf_long>(rng() % 40);
        a = 1 + static_cast<qzxf_long>(rng() % (k % 2 ? 2 * d : 120));
        if (rng() % 3 == 0)
          a = -a;
      }
      const qzxf_long start = static_cast<qzxf_long>(rng() % 2001) - 1000;
      qzxf::detail::FillRoughTable(e.data(), start, static_cast<qzxf_long>(count), a,
                                   static_cast<qzxf_long>(rng() % 100), d);
      const qzxf_long lo = *std::min_element(e.begin(), e.end());
      const qzxf_long hi = *std::max_element(e.begin(), e.end());
      const qzxf_long left = lo - static_cast<qzxf_long>(rng() % 3);
      const std::size_t width = static_cast<std::size_t>(hi - left + 1);
      const std::size_t srcBytes =
          (width - 1) * static_cast<std::size_t>(c.srcPitch) + static_cast<std::size_t>(c.bpp);
      std::unique_ptr<unsigned char[]> row(new unsigned char[srcBytes]);
      for (std::size_t i = 0; i < srcBytes; ++i)
        row[i] = static_cast<unsigned char>(rng());
      const std::size_t dstBytes = static_cast<std::size_t>(count - 1) * c.dstPitch + c.bpp;
      std::vector<unsigned char> got(dstBytes + 2 * kGuard, kGuardByte), want = got;
      for (std::ptrdiff_t i = 0; i < count; ++i)
        for (int b = 0; b < c.bpp; ++b)
          want[kGuard + static_cast<std::size_t>(i) * c.dstPitch + b] =
              row[static_cast<std::size_t>(e[i] - left) * c.srcPitch + b];
      copier.Copy(row.get(), got.data() + kGuard, e.data(), count, left);
      ASSERT_TRUE(got == want) << "run of " << count << " pixels, factor " << a << "/" << d
                               << ", level " << level;
    }
  }
}

// Thumbnail rows as a call between planes of rows copies them (CopyAgain, the form kept from the
// first row): the copier of each pixel size that has moves of its own, on reductions by 16 to
// 100, increasing and mirrored, rows copied three times, at every level, against the plain rule.
// The two thumbnails of the benchmark are gathered whole through the table by the moves alone
// (the form tableOnly) above the plain level. Each row ends at the run's largest column, in a
// buffer of its exact size, so that the sanitizer build sees a read past it (1-byte pixels
// below that column are read as 2-byte words).
TEST(RowCopier, KeptFormsOfThumbnailRowsCopyThePlainRule) {
  struct Thumbnail {
    int bpp;
    const char* routine;
    bool mirrored;
  };
  const Thumbnail kThumbnails[] = {
      {1, "packed/1", false}, {1, "packed/1", true}, {2, "packed/2", false}, {3, "packed/3", false},
      {4, "packed/4", false}, {4, "packed/4", true}, {8, "packed/8", false}, {5, "packed", false}};
  long n = 0;
  for (const Thumbnail& c : kThumbnails) {
    SCOPED_TRACE(std::string("routine ") + c.routine + (c.mirrored ? ", mirrored" : ""));
    for (int k = 0; k < 60; ++k, ++n) {
      if (!qzxf_test::RunsCase(n))
        continue;
      SCOPED_TRACE(qzxf_test::Rerun(n));
      std::mt19937 rng(static_cast<std::uint32_t>(qzxf_test::CaseSeed(n)));
      // The benchmark's 2048 -> 100 and 8000 -> 123 first, then random ones.
      qzxf_long sw = k == 0 ? 2048 : 8000, dw = k == 0 ? 100 : 123;
      if (k > 1) {
        dw = 16 + static_cast<qzxf_long>(rng() % 300);
        sw = dw * (16 + static_cast<qzxf_long>(rng() % 85)) +
             static_cast<qzxf_long>(rng() % static_cast<std::uint32_t>(dw));
      }
      std::vector<qzxf_long> e(static_cast<std::size_t>(dw));
      qzxf::detail::FillRoughTable(e.data(), 0, dw, c.mirrored ? -sw : sw, 0, dw);
      const qzxf_long left = *std::min_element(e.begin(), e.end());
      const std::size_t rowBytes =
          static_cast<std::size_t>(*std::max_element(e.begin(), e.end()) - left + 1) *
          static_cast<std::size_t>(c.bpp);
      const std::size_t runBytes = static_cast<std::size_t>(dw) * static_cast<std::size_t>(c.bpp);
      for (int level = 0; level <= 3; ++level) {
        if (!qzxf::detail::CopyLevelRuns(static_cast<CopyLevel>(level)))
          continue;
        qzxf::detail::CopyPlane plane;
        plane.bpp = plane.srcPitch = c.bpp;
        plane.dstPitch = c.bpp;
        plane.level = static_cast<CopyLevel>(level);
        const qzxf::detail::RowCopier copier = qzxf::detail::ChooseRowCopier(plane);
        if (level > 0) {
          EXPECT_STREQ(copier.name(), c.routine);
        }
        qzxf::detail::RunForm form;
        for (int r = 0; r < 3; ++r) {
          std::unique_ptr<unsigned char[]> row(new unsigned char[rowBytes]);
          for (std::size_t i = 0; i < rowBytes; ++i)
            row[i] = static_cast<unsigned char>(rng());
          std::vector<unsigned char> got(runBytes + 2 * kGuard, kGuardByte), want = got;
          for (std::size_t i = 0; i < e.size(); ++i)
            std::copy_n(
                &row[static_cast<std::size_t>(e[i] - left) * static_cast<std::size_t>(c.bpp)],
                c.bpp, &want[kGuard + i * static_cast<std::size_t>(c.bpp)]);
          copier.CopyAgain(row.get(), got.data() + kGuard, e.data(), dw, left, form);
          ASSERT_TRUE(got == want) << sw << " -> " << dw << ", level " << level << ", row " << r;
        }
        if (k < 2 && level > 0) {
          EXPECT_TRUE(form.known && form.tableOnly) << sw << " -> " << dw << ", level " << level;
        }
      }
    }
  }
}

// A row copied as pieces in a random order, each with CopyStreamedPiece, then StreamedFence:
// the row's bytes, and its guard bytes kept, at every level that runs here, for pieces of every
// length around a cache line and at every alignment of the destination within one.
TEST(RowCopier, StreamedPiecesInAnyOrderCopyTheirRowAlone) {
  long n = 0;
  for (int level = 0; level <= 3; ++level) {
    if (!qzxf::detail::CopyLevelRuns(static_cast<CopyLevel>(level)))
      continue;
    for (int k = 0; k < 64; ++k, ++n) {
      if (!qzxf_test::RunsCase(n))
        continue;
      SCOPED_TRACE(qzxf_test::Rerun(n) + ", level " + std::to_string(level));
      std::mt19937 rng(static_cast<std::uint32_t>(qzxf_test::CaseSeed(n)));
      // Pieces of 0 to 3 cache lines and a few bytes, the destination at offset k of a line.
      std::vector<std::size_t> ends;
      std::size_t bytes = 0;
      for (int p = 1 + static_cast<int>(rng() % 8); p > 0; --p)
        ends.push_back(bytes += rng() % 200);
      std::vector<unsigned char> row(bytes + 1);
      for (unsigned char& b : row)
        b = static_cast<unsigned char>(rng());
      std::vector<unsigned char> got(bytes + 64 + 2 * kGuard, kGuardByte);
      unsigned char* base = got.data() + kGuard;
      base += (static_cast<std::size_t>(k) - reinterpret_cast<std::uintptr_t>(base)) % 64;
      std::vector<unsigned char> want = got;
      std::copy(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(bytes),
                want.begin() + (base - got.data()));
      std::vector<std::size_t> order(ends.size());
      for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
      std::shuffle(order.begin(), order.end(), rng);
      for (const std::size_t i : order) {
        const std::size_t from = i == 0 ? 0 : ends[i - 1];
        qzxf::detail::CopyStreamedPiece(base + from, row.data() + from, ends[i] - from,
                                        static_cast<CopyLevel>(level));
      }
      qzxf::detail::StreamedFence(static_cast<CopyLevel>(level));
      ASSERT_TRUE(got == want) << bytes << " bytes in " << ends.size() << " pieces";
    }
  }
}

}  // namespace
