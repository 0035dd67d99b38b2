// tools/qzxf-stretch/testing/exif_test.cpp
//
// ExifForSize on blocks that cannot be read as far as the pixel dimensions, or that state them
// in a form it leaves alone: each comes back unchanged. Then random damage to a well-formed
// block (bytes overwritten, the block cut short): the block keeps its size, at most the two
// entries' type and value bytes change, and nothing is read or written outside it (the sanitizer
// build). The rewrite itself is checked through the program against Pillow (photo_test.py).
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "exif.h"
#include "support/seed.h"

namespace qzxf_cli {
namespace {

using Bytes = std::vector<unsigned char>;

struct Entry {
  std::uint16_t tag, type;
  std::uint32_t count, value;
};

// A block in the byte order `big`: IFD0 at 8 with `first` and the Exif IFD right after it with
// `exif`; the pointer entry (0x8769) is `first`'s last. Values sit in the entries' value fields.
class Builder {
 public:
  explicit Builder(bool big) : big_(big) {}
  Bytes Build(const std::vector<Entry>& first, const std::vector<Entry>& exif) {
    b_.clear();
    b_.push_back(big_ ? 'M' : 'I');
    b_.push_back(big_ ? 'M' : 'I');
    Put(42, 2);
    Put(8, 4);
    const std::uint32_t exifAt = static_cast<std::uint32_t>(8 + 2 + 12 * first.size() + 4);
    Ifd(first, exifAt);
    Ifd(exif, 0);
    return b_;
  }

 private:
  void Put(std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) {
      b_.push_back(static_cast<unsigned char>(v >> (8 * (big_ ? n - 1 - i : i))));
    }
  }
  // A SHORT's value is left-justified in its four bytes.
  void Ifd(const std::vector<Entry>& entries, std::uint32_t exifAt) {
    Put(static_cast<std::uint32_t>(entries.size()), 2);
    for (const Entry& e : entries) {
      Put(e.tag, 2);
      Put(e.type, 2);
      Put(e.count, 4);
      const std::uint32_t v = e.tag == 0x8769 && exifAt ? exifAt : e.value;
      if (e.type == 3) {
        Put(v, 2);
        Put(0, 2);
      } else {
        Put(v, 4);
      }
    }
    Put(0, 4);
  }
  bool big_;
  Bytes b_;
};

const Entry kPointer{0x8769, 4, 1, 0};
const Entry kX{0xA002, 3, 1, 40}, kY{0xA003, 4, 1, 30};

TEST(ExifForSize, LeavesWhatItCannotReadOrDoesNotOwnUnchanged) {
  struct Case {
    const char* name;
    std::vector<Entry> first, exif;
    std::size_t cut;  // bytes kept; 0: all
  };
  const std::vector<Case> cases = {
      {"no Exif IFD", {{0x0112, 3, 1, 6}}, {kX, kY}, 0},
      {"no dimensions", {kPointer}, {{0x829A, 5, 1, 0}}, 0},
      {"the pointer a SHORT", {{0x8769, 3, 1, 0}}, {kX, kY}, 0},
      {"the pointer of two values", {{0x8769, 4, 2, 0}}, {kX, kY}, 0},
      {"the dimensions RATIONAL", {kPointer}, {{0xA002, 5, 1, 40}, {0xA003, 5, 1, 30}}, 0},
      {"the dimensions of two values", {kPointer}, {{0xA002, 3, 2, 40}, {0xA003, 4, 2, 30}}, 0},
      {"the dimensions stated twice", {kPointer}, {kX, kX, kY, kY}, 0},
      {"the pointer stated twice", {kPointer, kPointer}, {kX, kY}, 0},
      {"cut inside IFD0", {kPointer}, {kX, kY}, 12},
      {"cut inside the Exif IFD's entries", {kPointer}, {kX, kY}, 8 + 18 + 2 + 12},
      {"cut before the Exif IFD", {kPointer}, {kX, kY}, 8 + 18},
      {"the header only", {kPointer}, {kX, kY}, 8},
      {"shorter than a header", {kPointer}, {kX, kY}, 7},
  };
  for (bool big : {false, true}) {
    // What the cases spoil: a block whose dimensions are rewritten.
    const Bytes good = Builder(big).Build({kPointer}, {kX, kY});
    ASSERT_NE(ExifForSize(good, 7, 70000), good);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (big ? ", MM" : ", II"));
      Bytes block = Builder(big).Build(c.first, c.exif);
      if (c.cut) {
        block.resize(c.cut);
      }
      EXPECT_EQ(ExifForSize(block, 7, 70000), block);
    }
  }
  // Not a TIFF structure at all.
  for (const Bytes& junk : {Bytes{}, Bytes{'I', 'I', 43, 0, 8, 0, 0, 0}, Bytes(64, 'X'),
                            Bytes{'M', 'I', 0, 42, 0, 0, 0, 8}}) {
    EXPECT_EQ(ExifForSize(junk, 7, 9), junk);
  }
  // IFD0 or the Exif IFD placed past the end, or so that its entries run past it.
  Bytes block = Builder(false).Build({kPointer}, {kX, kY});
  for (std::uint32_t at : {std::uint32_t{0xFFFFFFFF}, static_cast<std::uint32_t>(block.size()),
                           static_cast<std::uint32_t>(block.size() - 1)}) {
    SCOPED_TRACE("IFD0 at " + std::to_string(at));
    Bytes moved = block;
    for (int i = 0; i < 4; ++i) {
      moved[4 + static_cast<std::size_t>(i)] = static_cast<unsigned char>(at >> (8 * i));
    }
    EXPECT_EQ(ExifForSize(moved, 7, 9), moved);
    moved = block;
    for (int i = 0; i < 4; ++i) {  // the pointer's value, IFD0's only entry
      moved[8 + 2 + 8 + static_cast<std::size_t>(i)] = static_cast<unsigned char>(at >> (8 * i));
    }
    EXPECT_EQ(ExifForSize(moved, 7, 9), moved);
  }
}

TEST(ExifForSize, DamagedBlocksKeepTheirSizeAndChangeOnlyTheDimensions) {
  for (long n = 0; n < 2000; ++n) {
    if (!qzxf_test::RunsCase(n)) {
      continue;
    }
    std::mt19937_64 random(qzxf_test::CaseSeed(n));
    SCOPED_TRACE(qzxf_test::Rerun(n));
    const bool big = random() % 2 != 0;
    Bytes block = Builder(big).Build({{0x0112, 3, 1, 6}, kPointer},
                                     {{0x829A, 5, 1, 0}, kX, kY, {0xA420, 2, 4, 0}});
    const std::size_t damage = 1 + random() % 4;
    for (std::size_t k = 0; k < damage; ++k) {
      block[random() % block.size()] = static_cast<unsigned char>(random());
    }
    if (random() % 3 == 0) {
      block.resize(random() % (block.size() + 1));
    }
    const std::uint32_t width = static_cast<std::uint32_t>(random());
    const std::uint32_t height = static_cast<std::uint32_t>(random() % 70000);
    const Bytes out = ExifForSize(block, width, height);
    ASSERT_EQ(out.size(), block.size());
    std::size_t changed = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
      changed += out[i] != block[i];
    }
    // Each of two entries: its type (2 bytes) and its value (4 bytes).
    EXPECT_LE(changed, 12u);
  }
}

}  // namespace
}  // namespace qzxf_cli
