// tools/qzxf-stretch/tiff_reader.cpp
//
// The TIFF reader, through libtiff. A source is read by its own units, tiles or strips, on
// demand: each unit is decoded when the library first asks for it (a strip is a tile of the full
// width), unpacked to a byte a sample below 8 bits, and kept while bands need it and then in a
// small cache, so a tiled file is never held whole. Before each band the units of its rows are
// listed, so that the band's threads find them without a lock; they decode them side by side,
// each on a handle of its own over the same file. Separate planes are the library's planes.
// Each image of a multi-page file has a reader of its own; reduced-resolution images are left
// out.
#include <fcntl.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "arguments.h"
#include "raster.h"
#include "samples.h"
#include "tiff_io.h"

namespace qzxf_cli {
namespace {

// A file that several handles read at once, each at its own position: a descriptor read with
// pread, or (from a stream) the bytes read into memory.
struct Blob {
  int fd = -1;
  std::vector<unsigned char> bytes;
  std::uint64_t size = 0;
  Blob() = default;
  Blob(const Blob&) = delete;
  Blob& operator=(const Blob&) = delete;
  ~Blob() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
};

// The images of a file that a result holds: the main chain's, less its reduced-resolution
// ones, shared by the readers of each.
struct Pages {
  std::vector<tdir_t> directories;
  tdir_t chain = 1;             // images in the main chain
  std::uint64_t keptBytes = 0;  // their samples' bytes, all told
};

struct Handle {
  const Blob* blob;
  std::uint64_t at = 0;
  std::string* error;  // where the messages go
};

extern "C" tmsize_t BlobRead(thandle_t h, void* out, tmsize_t n) {
  Handle* handle = static_cast<Handle*>(h);
  const Blob& b = *handle->blob;
  if (handle->at >= b.size || n <= 0) {
    return 0;
  }
  const std::uint64_t take =
      std::min<std::uint64_t>(static_cast<std::uint64_t>(n), b.size - handle->at);
  tmsize_t got;
  if (b.fd >= 0) {
    got = pread(b.fd, out, static_cast<std::size_t>(take), static_cast<off_t>(handle->at));
  } else {
    std::memcpy(out, b.bytes.data() + handle->at, static_cast<std::size_t>(take));
    got = static_cast<tmsize_t>(take);
  }
  if (got > 0) {
    handle->at += static_cast<std::uint64_t>(got);
  }
  return got;
}
extern "C" tmsize_t NoWrite(thandle_t, void*, tmsize_t) {
  return -1;
}
extern "C" toff_t BlobSeek(thandle_t h, toff_t offset, int whence) {
  Handle* handle = static_cast<Handle*>(h);
  const std::uint64_t base = whence == SEEK_CUR   ? handle->at
                             : whence == SEEK_END ? handle->blob->size
                                                  : 0;
  handle->at = base + offset;
  return handle->at;
}
extern "C" toff_t BlobSize(thandle_t h) {
  return static_cast<Handle*>(h)->blob->size;
}

class TiffReader : public Reader, public qzxf::TileSource {
 public:
  TiffReader(const std::string& path, const std::vector<unsigned char>* bytes)
      : name_(path == "-" ? "standard input" : path), blob_(std::make_shared<Blob>()) {
    Blob& blob = *blob_;
    if (bytes) {
      blob.bytes = *bytes;
      blob.size = blob.bytes.size();
    } else if (path == "-") {
      // libtiff seeks: a stream is read whole.
      unsigned char chunk[65536];
      std::size_t got;
      while ((got = std::fread(chunk, 1, sizeof chunk, stdin)) > 0) {
        blob.bytes.insert(blob.bytes.end(), chunk, chunk + got);
      }
      if (std::ferror(stdin)) {
        Fail(std::string("cannot read: ") + std::strerror(errno));
      }
      blob.size = blob.bytes.size();
    } else {
      blob.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (blob.fd < 0) {
        Fail(std::string("cannot open: ") + std::strerror(errno));
      }
      const off_t end = lseek(blob.fd, 0, SEEK_END);
      blob.size = end > 0 ? static_cast<std::uint64_t>(end) : 0;
    }
    Open(nullptr);
  }
  // Page `index` of `pages`, of a file that another page's reader opened.
  TiffReader(const std::string& name, std::shared_ptr<Blob> blob,
             std::shared_ptr<const Pages> pages, std::size_t index)
      : name_(name), blob_(std::move(blob)), pages_(std::move(pages)), index_(index) {
    Open(pages_.get());
  }
  ~TiffReader() override { Close(); }

  const RasterInfo& info() const override { return info_; }
  std::string Note() const override { return note_; }

  void CheckClaims() override {
    TIFF* tif = free_.front();
    const std::uint32_t units = tiled_ ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    const std::uint64_t expected = static_cast<std::uint64_t>(unitsAcross_) * unitsDown_ *
                                   static_cast<std::uint64_t>(info_.Planes());
    if (units < expected) {
      Fail("corrupt TIFF: " + std::to_string(units) + " " + UnitName() + "s listed, where " +
           std::to_string(info_.width) + "x" + std::to_string(info_.height) + " pixels need " +
           std::to_string(expected));
    }
    for (std::uint32_t i = 0; i < expected; ++i) {
      int failed = 0;
      const std::uint64_t offset = TIFFGetStrileOffsetWithErr(tif, i, &failed);
      const std::uint64_t count = TIFFGetStrileByteCountWithErr(tif, i, &failed);
      if (failed || offset > blob_->size || count > blob_->size - offset) {
        Fail("truncated or corrupt TIFF: " + UnitName() + " " + std::to_string(i) +
             " lies beyond the end of the file (" + std::to_string(blob_->size) + " bytes)");
      }
    }
  }

  std::int64_t HeldBytes(std::int64_t rows) const override {
    // The units of the rows in use, plus the cache of recent ones.
    const std::int64_t unitRows = (rows + unitHeight_ - 1) / unitHeight_ + 1;
    return SaturatingProduct(SaturatingProduct(unitBytes_, unitsAcross_ * info_.Planes()),
                             unitRows) +
           cacheBytes_;
  }

  qzxf::Image Source(int, int) override {
    qzxf::Image image(static_cast<int>(info_.width), static_cast<int>(info_.height),
                      info_.PixelBytes());
    for (int p = 0; p < info_.Planes(); ++p) {
      image.AddTiledPlane(static_cast<int>(unitWidth_), static_cast<int>(unitHeight_), *this);
    }
    return image;
  }

  void Prepare(std::uint32_t first, std::uint32_t end, std::uint32_t) override {
    // Between bands, on one thread: the units of the band's rows are listed for the threads to
    // find without a lock, and units outside them let go beyond the cache's room, those of the
    // oldest bands first.
    std::lock_guard<std::mutex> lock(mutex_);
    ++band_;
    window_.clear();
    windowTop_ = first / unitHeight_;
    windowRows_ = end > first ? (end - 1) / unitHeight_ - windowTop_ + 1 : 0;
    for (std::uint32_t r = windowTop_; r < windowTop_ + windowRows_; ++r) {
      for (int p = 0; p < info_.Planes(); ++p) {
        for (std::uint32_t c = 0; c < unitsAcross_; ++c) {
          std::unique_ptr<Unit>& unit = units_[Key{static_cast<int>(r), p, static_cast<int>(c)}];
          if (!unit) {
            unit.reset(new Unit);
          }
          unit->band = band_;
          window_.push_back(unit.get());
        }
      }
    }
    std::int64_t held = 0;
    std::vector<std::pair<std::uint64_t, Key>> older;
    for (const auto& [key, unit] : units_) {
      if (unit->band != band_ && unit->state.load() == kReady) {
        held += unitBytes_;
        older.emplace_back(unit->band, key);
      }
    }
    std::sort(older.begin(), older.end());
    for (std::size_t i = 0; i < older.size() && held > cacheBytes_; ++i, held -= unitBytes_) {
      auto found = units_.find(older[i].second);
      if (spare_.size() < 64) {
        spare_.push_back(std::move(found->second->pixels));
      }
      units_.erase(found);
    }
  }

  std::unique_ptr<Reader> NextPage() override {
    if (index_ + 1 >= pages_->directories.size()) {
      return nullptr;
    }
    return std::make_unique<TiffReader>(name_, blob_, pages_, index_ + 1);
  }

  void Finish() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!failure_.empty()) {
      Fail(failure_);
    }
    window_.clear();
    units_.clear();
    strays_.clear();
    spare_.clear();
  }

  qzxf::Tile AcquireTile(int plane, int column, int row) override {
    Unit* unit = nullptr;
    const std::uint32_t r = static_cast<std::uint32_t>(row);
    if (r >= windowTop_ && r - windowTop_ < windowRows_) {
      // A unit of the band: found without a lock, held until the next band.
      unit = window_[((r - windowTop_) * static_cast<std::size_t>(info_.Planes()) +
                      static_cast<std::size_t>(plane)) *
                         unitsAcross_ +
                     static_cast<std::size_t>(column)];
    } else {
      // Rows the band did not announce: a unit of its own, counted, let go with its last use.
      std::lock_guard<std::mutex> lock(mutex_);
      std::unique_ptr<Unit>& stray = strays_[Key{row, plane, column}];
      if (!stray) {
        stray.reset(new Unit);
      }
      ++stray->uses;
      unit = stray.get();
    }
    try {
      Decoded(*unit, plane, column, row);
    } catch (...) {
      ReleaseTile(plane, column, row);
      throw;
    }
    return qzxf::Tile{unit->pixels.data(),
                      static_cast<std::ptrdiff_t>(unitWidth_) * info_.PixelBytes()};
  }

  void ReleaseTile(int plane, int column, int row) noexcept override {
    const std::uint32_t r = static_cast<std::uint32_t>(row);
    if (r >= windowTop_ && r - windowTop_ < windowRows_) {
      return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = strays_.find(Key{row, plane, column});
    if (found != strays_.end() && --found->second->uses == 0) {
      strays_.erase(found);
    }
  }

 private:
  using Key = std::tuple<int, int, int>;  // row, plane, column
  enum State { kEmpty, kDecoding, kReady, kFailed };
  struct Unit {
    std::atomic<int> state{kEmpty};  // once kReady or kFailed, what follows is set for good
    std::vector<unsigned char> pixels;
    std::string failure;
    std::uint64_t band = 0;  // the last band that listed it
    int uses = 0;            // a stray unit's
  };
  // The first handle, on this reader's page; the pages listed too for the first page's reader.
  void Open(const Pages* pages) {
    // A constructor that throws runs no destructor: what is open is closed here.
    try {
      TIFF* tif = NewHandle();
      if (!tif) {
        Fail("corrupt TIFF: " + Error());
      }
      free_.push_back(tif);
      if (!pages) {
        pages_ = ListPages(tif);
      }
      if (index_ > 0 && !TIFFSetDirectory(tif, Directory())) {
        Fail("corrupt TIFF: cannot read image " + std::to_string(Directory() + 1) + ": " + Error());
      }
      ReadTags(tif);
    } catch (...) {
      Close();
      throw;
    }
  }

  // The unit decoded, by this thread or another. A thread that finds another decoding it
  // decodes one to its right meanwhile: the threads of a band walk a row's units left to
  // right, and would otherwise queue behind each one in turn.
  void Decoded(Unit& unit, int plane, int column, int row) {
    for (;;) {
      int state = unit.state.load(std::memory_order_acquire);
      if (state == kReady) {
        return;
      }
      if (state == kFailed) {
        throw std::runtime_error(unit.failure);
      }
      if (state == kEmpty && unit.state.compare_exchange_strong(state, kDecoding)) {
        Decode(unit, plane, column, row);
        continue;
      }
      if (DecodeAhead(plane, column, row)) {
        continue;
      }
      std::unique_lock<std::mutex> lock(mutex_);
      decoded_.wait(lock, [&] { return unit.state.load() != kDecoding; });
    }
  }

  // Decodes a unit of the band to the right of (column, row) that no thread has begun; false if
  // there is none.
  bool DecodeAhead(int plane, int column, int row) {
    const std::uint32_t r = static_cast<std::uint32_t>(row);
    if (r < windowTop_ || r - windowTop_ >= windowRows_) {
      return false;
    }
    Unit* const* units =
        window_.data() + ((r - windowTop_) * static_cast<std::size_t>(info_.Planes()) +
                          static_cast<std::size_t>(plane)) *
                             unitsAcross_;
    for (std::uint32_t c = static_cast<std::uint32_t>(column) + 1; c < unitsAcross_; ++c) {
      int state = kEmpty;
      if (units[c]->state.load() == kEmpty &&
          units[c]->state.compare_exchange_strong(state, kDecoding)) {
        Decode(*units[c], plane, static_cast<int>(c), row);
        return true;
      }
    }
    return false;
  }

  // A unit this thread has marked kDecoding, decoded on a handle of its own into a buffer let
  // go before (a unit's buffer is large enough that the allocator maps and unmaps it, which
  // costs every thread a flush of its address translations), then announced.
  void Decode(Unit& unit, int plane, int column, int row) {
    TIFF* tif;
    std::vector<unsigned char> pixels;
    std::string failure;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      try {
        tif = TakeHandle();
      } catch (const std::exception& e) {
        tif = nullptr;
        failure = e.what();
      }
      if (!spare_.empty()) {
        pixels = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    if (tif) {
      try {
        DecodeUnit(tif, plane, column, row, pixels);
      } catch (const std::exception& e) {
        failure = e.what();
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (tif) {
      free_.push_back(tif);
    }
    if (failure.empty()) {
      unit.pixels = std::move(pixels);
      unit.state.store(kReady, std::memory_order_release);
    } else {
      unit.failure = failure;
      if (failure_.empty()) {
        failure_ = failure;
      }
      unit.state.store(kFailed, std::memory_order_release);
    }
    decoded_.notify_all();
  }

  tdir_t Directory() const { return pages_ ? pages_->directories[index_] : 0; }

  // The main chain's images but the reduced-resolution ones; what is left out is said.
  std::shared_ptr<const Pages> ListPages(TIFF* tif) {
    auto pages = std::make_shared<Pages>();
    pages->chain = TIFFNumberOfDirectories(tif);
    int reduced = 0;
    std::uint64_t subIfds = 0;
    for (tdir_t d = 0; d < pages->chain; ++d) {
      if (d > 0 && !TIFFSetDirectory(tif, d)) {
        pages->chain = d;  // a broken chain ends here
        break;
      }
      std::uint16_t count = 0;
      std::uint64_t* offsets = nullptr;
      if (TIFFGetField(tif, TIFFTAG_SUBIFD, &count, &offsets) == 1) {
        subIfds += count;
      }
      if (d > 0 && (Get<std::uint32_t>(tif, TIFFTAG_SUBFILETYPE, 0) & FILETYPE_REDUCEDIMAGE)) {
        ++reduced;
        continue;
      }
      const std::int64_t w = Get<std::uint32_t>(tif, TIFFTAG_IMAGEWIDTH, 0);
      const std::int64_t h = Get<std::uint32_t>(tif, TIFFTAG_IMAGELENGTH, 0);
      const std::int64_t samples = Get<std::uint16_t>(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
      const std::int64_t bits = Get<std::uint16_t>(tif, TIFFTAG_BITSPERSAMPLE, 1);
      const std::uint64_t bytes = static_cast<std::uint64_t>(
          SaturatingProduct(SaturatingProduct(w, h), (samples * bits + 7) / 8));
      pages->keptBytes += std::min(bytes, ~std::uint64_t{0} - pages->keptBytes);
      pages->directories.push_back(d);
    }
    if (pages->chain > 1 && !TIFFSetDirectory(tif, 0)) {
      Fail("corrupt TIFF: " + Error());
    }
    if (reduced > 0) {
      note_ = std::to_string(reduced) + " reduced-resolution image" + (reduced == 1 ? "" : "s") +
              " of its " + std::to_string(pages->chain) + " left out";
    }
    if (subIfds > 0) {
      note_ += std::string(note_.empty() ? "" : "; ") + "its " + std::to_string(subIfds) +
               " SubIFD image" + (subIfds == 1 ? "" : "s") + " (reduced resolutions) left out";
    }
    return pages;
  }

  void Close() {
    for (TIFF* t : free_) {
      TIFFClose(t);
    }
    free_.clear();
  }

  [[noreturn]] void Fail(const std::string& what) const {
    throw std::runtime_error(name_ + ": " + what);
  }
  // What libtiff said when the first handle failed to open.
  std::string Error() const {
    return handleErrors_.empty() || handleErrors_.front().empty() ? "not a readable TIFF file"
                                                                  : handleErrors_.front();
  }
  std::string UnitName() const { return tiled_ ? "tile" : "strip"; }

  TIFF* NewHandle() {
    handles_.emplace_back(new Handle{blob_.get(), 0, &handleErrors_.emplace_back()});
    TIFF* tif = OpenTiff(handles_.back().get(), name_.c_str(), "rm", BlobRead, NoWrite, BlobSeek,
                         BlobSize, handles_.back()->error);
    if (tif && Directory() > 0 && !TIFFSetDirectory(tif, Directory())) {
      TIFFClose(tif);
      return nullptr;
    }
    if (tif && jpegRgb_) {
      TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    }
    return tif;
  }
  // A handle no other thread is using; called with mutex_ held.
  TIFF* TakeHandle() {
    if (free_.empty()) {
      TIFF* tif = NewHandle();
      if (!tif) {
        throw std::runtime_error(name_ + ": cannot read: " + handleErrors_.back());
      }
      return tif;
    }
    TIFF* tif = free_.back();
    free_.pop_back();
    return tif;
  }

  void ReadTags(TIFF* tif) {
    auto tiff = std::make_shared<RasterInfo::Tiff>();
    tiff->pages = static_cast<int>(pages_->chain);
    tiff->keptPages = static_cast<int>(pages_->directories.size());
    tiff->keptBytes = pages_->keptBytes;
    info_.format = "TIFF";
    std::uint32_t width = 0, height = 0;
    if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) ||
        !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height) || width == 0 || height == 0) {
      Fail("corrupt TIFF: no image size");
    }
    if (width > 2147483647u || height > 2147483647u) {
      Fail("a TIFF of " + std::to_string(width) + "x" + std::to_string(height) +
           " pixels: sides beyond 2147483647 are not supported");
    }
    info_.width = width;
    info_.height = height;
    const int bits = Get<std::uint16_t>(tif, TIFFTAG_BITSPERSAMPLE, 1);
    const int spp = Get<std::uint16_t>(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    const int format = Get<std::uint16_t>(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
    const int photometric = Get<std::uint16_t>(tif, TIFFTAG_PHOTOMETRIC, -1);
    const int planar = Get<std::uint16_t>(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    tiff->compression = Get<std::uint16_t>(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    tiff->predictor = Get<std::uint16_t>(tif, TIFFTAG_PREDICTOR, 0);
    tiff->fillOrder = Get<std::uint16_t>(tif, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
    tiff->photometric = photometric;
    if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16 && bits != 32 &&
        bits != 64) {
      Fail(std::to_string(bits) + "-bit samples are not supported (1, 2, 4, 8, 16, 32 and 64 are)");
    }
    if (spp < 1 || spp > 64) {
      Fail("corrupt TIFF: " + std::to_string(spp) + " samples a pixel");
    }
    if ((format == SAMPLEFORMAT_IEEEFP && bits < 16) || format == SAMPLEFORMAT_COMPLEXINT ||
        format == SAMPLEFORMAT_COMPLEXIEEEFP || format == SAMPLEFORMAT_VOID) {
      Fail("this sample format (" + std::to_string(format) + ") is not supported");
    }
    info_.bitsPerSample = bits;
    info_.channels = spp;
    info_.sample = format == SAMPLEFORMAT_INT      ? RasterInfo::kSigned
                   : format == SAMPLEFORMAT_IEEEFP ? RasterInfo::kFloat
                                                   : RasterInfo::kUnsigned;
    info_.separatePlanes = planar == PLANARCONFIG_SEPARATE && spp > 1;
    switch (photometric) {
      case PHOTOMETRIC_MINISWHITE:
        info_.colour = RasterInfo::kGrayMinIsWhite;
        break;
      case PHOTOMETRIC_MINISBLACK:
        info_.colour = RasterInfo::kGray;
        break;
      case PHOTOMETRIC_RGB:
        info_.colour = RasterInfo::kRgb;
        break;
      case PHOTOMETRIC_PALETTE:
        info_.colour = RasterInfo::kPalette;
        break;
      case PHOTOMETRIC_SEPARATED:
        info_.colour = spp - (spp > 4 ? spp - 4 : 0) == 4 ? RasterInfo::kCmyk : RasterInfo::kOther;
        break;
      case PHOTOMETRIC_YCBCR:
        if (tiff->compression != COMPRESSION_JPEG || bits != 8 || info_.separatePlanes) {
          Fail("YCbCr samples are supported only in JPEG compression");
        }
        // libjpeg turns them into RGB.
        jpegRgb_ = true;
        TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        info_.colour = RasterInfo::kYCbCr;
        break;
      case -1:
        // Without the tag, what most readers assume.
        info_.colour = spp >= 3 ? RasterInfo::kRgb : RasterInfo::kGray;
        tiff->photometric = spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
        break;
      default:
        info_.colour = RasterInfo::kOther;
        break;
    }
    std::uint16_t extraCount = 0;
    std::uint16_t* extra = nullptr;
    if (TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extraCount, &extra) && extraCount > 0) {
      tiff->extraSamples.assign(extra, extra + extraCount);
      info_.alpha = extra[0] == EXTRASAMPLE_UNASSALPHA || extra[0] == EXTRASAMPLE_ASSOCALPHA;
    }
    if (info_.colour == RasterInfo::kPalette) {
      std::uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
      if (bits > 16 || !TIFFGetField(tif, TIFFTAG_COLORMAP, &r, &g, &b)) {
        Fail("corrupt TIFF: a palette image without its colour map");
      }
      for (std::uint32_t i = 0; i < (1u << bits); ++i) {
        info_.palette.insert(info_.palette.end(), {r[i], g[i], b[i]});
      }
    }
    std::uint16_t unit = RESUNIT_INCH;
    float x = 0, y = 0;
    if (TIFFGetField(tif, TIFFTAG_XRESOLUTION, &x) && TIFFGetField(tif, TIFFTAG_YRESOLUTION, &y)) {
      TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &unit);
      info_.resolutionUnit = unit == RESUNIT_NONE ? 1 : unit == RESUNIT_CENTIMETER ? 3 : 2;
      info_.xResolution = x;
      info_.yResolution = y;
    }
    std::uint32_t iccSize = 0;
    void* icc = nullptr;
    if (TIFFGetField(tif, TIFFTAG_ICCPROFILE, &iccSize, &icc) && icc) {
      info_.icc.assign(static_cast<unsigned char*>(icc),
                       static_cast<unsigned char*>(icc) + iccSize);
    }
    const char* text = nullptr;
    if (TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &text) && text) {
      info_.description = text;
    }
    if (TIFFGetField(tif, TIFFTAG_SOFTWARE, &text) && text) {
      info_.software = text;
    }
    if (tiff->compression == COMPRESSION_JPEG) {
      std::uint16_t h = 2, v = 2;
      TIFFGetFieldDefaulted(tif, TIFFTAG_YCBCRSUBSAMPLING, &h, &v);
      tiff->subsampling = {h, v};
    }
    tiff->tags = std::make_shared<TiffTags>(ReadTiffTags(tif));
    info_.xmp = ReadTiffXmp(tif);
    tiled_ = TIFFIsTiled(tif) != 0;
    tiff->tiled = tiled_;
    if (tiled_) {
      unitWidth_ = Get<std::uint32_t>(tif, TIFFTAG_TILEWIDTH, 0);
      unitHeight_ = Get<std::uint32_t>(tif, TIFFTAG_TILELENGTH, 0);
      if (unitWidth_ == 0 || unitHeight_ == 0 || unitWidth_ > 65536 || unitHeight_ > 65536) {
        Fail("corrupt TIFF: tiles of " + std::to_string(unitWidth_) + "x" +
             std::to_string(unitHeight_));
      }
      tiff->tileWidth = unitWidth_;
      tiff->tileHeight = unitHeight_;
    } else {
      unitWidth_ = width;
      unitHeight_ = std::min(Get<std::uint32_t>(tif, TIFFTAG_ROWSPERSTRIP, height), height);
      if (unitHeight_ == 0) {
        unitHeight_ = height;
      }
      tiff->rowsPerStrip = unitHeight_;
    }
    unitsAcross_ = (width - 1) / unitWidth_ + 1;
    unitsDown_ = (height - 1) / unitHeight_ + 1;
    info_.tiff = tiff;
    unitBytes_ = SaturatingProduct(SaturatingProduct(unitWidth_, unitHeight_), info_.PixelBytes());
    if (unitBytes_ > (std::int64_t{1} << 31)) {
      Fail("a " + UnitName() + " of " + std::to_string(unitWidth_) + "x" +
           std::to_string(unitHeight_) + " pixels is too large");
    }
    // Room for two rows of units across, and at least 32 MiB.
    cacheBytes_ = std::max<std::int64_t>(
        SaturatingProduct(2 * unitBytes_, unitsAcross_ * info_.Planes()), std::int64_t{32} << 20);
    // JPEG-compressed YCbCr comes out as RGB through libjpeg; every other unit is decoded raw.
    rawRowBytes_ =
        (static_cast<std::int64_t>(unitWidth_) * (info_.separatePlanes ? 1 : spp) * bits + 7) / 8;
  }

  // Unit (column, row) of a plane, unpacked to the layout of raster.h.
  void DecodeUnit(TIFF* tif, int plane, int column, int row, std::vector<unsigned char>& pixels) {
    const std::uint32_t x = static_cast<std::uint32_t>(column) * unitWidth_;
    const std::uint32_t y = static_cast<std::uint32_t>(row) * unitHeight_;
    const std::size_t rawBytes = static_cast<std::size_t>(rawRowBytes_) * unitHeight_;
    // Samples of 8 bits and more are decoded in place.
    std::vector<unsigned char> packed;
    std::vector<unsigned char>& raw = info_.bitsPerSample >= 8 ? pixels : packed;
    raw.resize(rawBytes);
    tmsize_t got;
    if (tiled_) {
      const std::uint32_t tile = TIFFComputeTile(tif, x, y, 0, static_cast<std::uint16_t>(plane));
      got = TIFFReadEncodedTile(tif, tile, raw.data(), static_cast<tmsize_t>(rawBytes));
    } else {
      const std::uint32_t strip = TIFFComputeStrip(tif, y, static_cast<std::uint16_t>(plane));
      got = TIFFReadEncodedStrip(tif, strip, raw.data(), static_cast<tmsize_t>(rawBytes));
    }
    if (got < 0) {
      Handle* handle = static_cast<Handle*>(TIFFClientdata(tif));
      const std::string why = handle->error->empty() ? "cannot decode" : *handle->error;
      handle->error->clear();
      throw std::runtime_error(name_ + ": corrupt TIFF: " + UnitName() + " at (" +
                               std::to_string(x) + ", " + std::to_string(y) + "): " + why);
    }
    if (info_.bitsPerSample >= 8) {
      return;
    }
    pixels.resize(static_cast<std::size_t>(unitBytes_));
    const std::size_t samples =
        static_cast<std::size_t>(unitWidth_) * (info_.separatePlanes ? 1 : info_.channels);
    for (std::uint32_t r = 0; r < unitHeight_; ++r) {
      UnpackSamples(raw.data() + r * static_cast<std::size_t>(rawRowBytes_), samples,
                    info_.bitsPerSample, pixels.data() + r * samples);
    }
  }

  std::string name_;
  std::shared_ptr<Blob> blob_;
  std::shared_ptr<const Pages> pages_;
  std::size_t index_ = 0;  // of pages_->directories
  RasterInfo info_;
  std::string note_;
  bool tiled_ = false;
  bool jpegRgb_ = false;
  std::uint32_t unitWidth_ = 0, unitHeight_ = 0, unitsAcross_ = 0, unitsDown_ = 0;
  std::int64_t unitBytes_ = 0, rawRowBytes_ = 0, cacheBytes_ = 0;

  std::list<std::string> handleErrors_;
  std::vector<std::unique_ptr<Handle>> handles_;

  // The units of the band's rows, listed by Prepare: row by row, plane by plane, left to right.
  std::vector<Unit*> window_;
  std::uint32_t windowTop_ = 0, windowRows_ = 0;

  std::mutex mutex_;  // guards what follows, and the states' waits
  std::condition_variable decoded_;
  std::vector<TIFF*> free_;
  std::map<Key, std::unique_ptr<Unit>> units_;     // changed only between bands
  std::map<Key, std::unique_ptr<Unit>> strays_;    // units of rows no band announced
  std::vector<std::vector<unsigned char>> spare_;  // buffers of units let go
  std::uint64_t band_ = 0;
  std::string failure_;
};

}  // namespace

std::unique_ptr<Reader> OpenTiffReader(const std::string& path,
                                       const std::vector<unsigned char>* bytes) {
  return std::make_unique<TiffReader>(path, bytes);
}

}  // namespace qzxf_cli
