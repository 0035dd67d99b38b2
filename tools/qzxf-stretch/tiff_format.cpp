// tools/qzxf-stretch/tiff_format.cpp
//
// TIFF through libtiff. A source is read by its own units, tiles or strips, on demand: each unit
// is decoded when the library first asks for it (a strip is a tile of the full width), unpacked
// to a byte a sample below 8 bits, and kept in a small cache while bands need it, so a tiled file
// is never held whole. Several threads decode at once, each on a handle of its own over the same
// file. Separate planes are the library's planes. The first image of a multi-page file is read.
//
// The result keeps the source's layout (tiles of the same size, or strips of as many rows),
// compression (none, LZW, Deflate, PackBits, JPEG, CCITT group 4 for 1-bit), predictor, planar
// configuration, photometric interpretation, sample format, extra samples, palette, resolution,
// ICC profile, description and software; from another format it gets Deflate, strips, the
// source's colour, alpha as unassociated alpha, and the same tags where it had them.
#include <fcntl.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <tuple>

#include "arguments.h"
#include "raster.h"
#include "samples.h"

namespace qzxf_cli {
namespace {

// A file that several handles read at once, each at its own position: a descriptor read with
// pread, or (from a stream) the bytes read into memory.
struct Blob {
  // Set for a named file and -1 otherwise; BlobRead picks its source by this. The descriptor
  // belongs to the reader, which closes it in Close.
  int fd = -1;
  std::vector<unsigned char> bytes;
  // Length in bytes of whichever source is in use; reads, seeks from the end and the checks of
  // unit offsets all go by it.
  std::uint64_t size = 0;
};

// The client data of one libtiff handle. Its position is its own, so handles share a Blob without
// disturbing each other; the Blob and the string must outlive the TIFF that uses them.
struct Handle {
  const Blob* blob;
  std::uint64_t at = 0;
  std::string* error;  // where the messages go
};

// Reads at the handle's own position and moves it on by what was got. pread leaves the
// descriptor's shared offset alone, which lets several threads read one descriptor at once.
extern "C" tmsize_t BlobRead(thandle_t h, void* out, tmsize_t n) {
  Handle* handle = static_cast<Handle*>(h);
  const Blob& b = *handle->blob;
  if (handle->at >= b.size || n <= 0) {
    return 0;
  }
  // Clamped to what is left: with 100 bytes in all, a position of 90 and a request of 64, 10 bytes
  // are read. The test above has ruled out a position past the end, so the subtraction cannot
  // wrap.
  const std::uint64_t take =
      std::min<std::uint64_t>(static_cast<std::uint64_t>(n), b.size - handle->at);
  tmsize_t got;
  if (b.fd >= 0) {
    got = pread(b.fd, out, static_cast<std::size_t>(take), static_cast<off_t>(handle->at));
  } else {
    std::memcpy(out, b.bytes.data() + handle->at, static_cast<std::size_t>(take));
    got = static_cast<tmsize_t>(take);
  }
  // An error (-1) or an end of file (0) leaves the position where it was and goes back to libtiff
  // as it is.
  if (got > 0) {
    handle->at += static_cast<std::uint64_t>(got);
  }
  return got;
}
extern "C" tmsize_t NoWrite(thandle_t, void*, tmsize_t) {
  return -1;
}
// The offset is unsigned, so a step backwards arrives as a huge number and the sum wraps to the
// right place: from the end of 100 bytes, -8 gives 92. A position past the end is accepted here,
// and BlobRead then returns 0.
extern "C" toff_t BlobSeek(thandle_t h, toff_t offset, int whence) {
  Handle* handle = static_cast<Handle*>(h);
  const std::uint64_t base = whence == SEEK_CUR   ? handle->at
                             : whence == SEEK_END ? handle->blob->size
                                                  : 0;
  handle->at = base + offset;
  return handle->at;
}
// Closes nothing: the source is shared by all the reader's handles, and the writer's descriptor is
// still needed after its TIFF is gone. Reader and writer each close what they opened themselves.
extern "C" int BlobClose(thandle_t) {
  return 0;
}
extern "C" toff_t BlobSize(thandle_t h) {
  return static_cast<Handle*>(h)->blob->size;
}
// Zero tells libtiff that no mapping is to be had, so it goes through the read callback instead.
extern "C" int NoMap(thandle_t, void**, toff_t*) {
  return 0;
}
extern "C" void NoUnmap(thandle_t, void*, toff_t) {}

// Keeps the first message only, since later ones tend to be consequences of it. Whoever reports
// the message must clear the string, or the next failure on that handle would show the old text.
extern "C" int OnTiffError(TIFF*, void* user, const char* module, const char* format,
                           va_list args) {
  std::string* error = static_cast<std::string*>(user);
  if (error->empty()) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    *error = std::string(module && *module ? std::string(module) + ": " : std::string()) + text;
  }
  // Nonzero means handled: libtiff does not go on to its global handlers, which would print to
  // standard error.
  return 1;
}
// Warnings are dropped, and the nonzero result keeps them from the global handler too.
extern "C" int OnTiffWarning(TIFF*, void*, const char*, const char*, va_list) {
  return 1;
}

// Opens a TIFF whose messages go to the handle's own string, so threads do not mix theirs. Returns
// null if libtiff refuses the file, with the reason, if it gave one, in handle->error.
TIFF* OpenHandle(Handle* handle, const char* name, const char* mode, TIFFReadWriteProc read,
                 TIFFReadWriteProc write, TIFFSeekProc seek, TIFFSizeProc size) {
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (!options) {
    throw std::bad_alloc();
  }
  TIFFOpenOptionsSetErrorHandlerExtR(options, OnTiffError, handle->error);
  TIFFOpenOptionsSetWarningHandlerExtR(options, OnTiffWarning, nullptr);
  TIFF* tif = TIFFClientOpenExt(name, mode, handle, read, write, seek, BlobClose, size, NoMap,
                                NoUnmap, options);
  // libtiff has taken what it needs from the options by the time the open returns, so they are
  // freed whether or not it worked.
  TIFFOpenOptionsFree(options);
  return tif;
}

// T must be exactly the type libtiff stores for the tag (16-bit for most here, 32-bit for tile
// sizes and rows per strip): the value is written through an untyped pointer, and a wrong width
// would overwrite memory or leave part of the value unset.
template <typename T>
T Get(TIFF* tif, ttag_t tag, T otherwise) {
  T value = otherwise;
  return TIFFGetField(tif, tag, &value) == 1 ? value : otherwise;
}

// Serves as both the reader and the source of its own tiles. The constructor opens the first
// handle and fills info_ from the tags; CheckClaims holds the unit table against the file's
// length; Source describes the image in units; AcquireTile and ReleaseTile then run from several
// threads under mutex_, with the decoding itself outside it; Finish reports the first failure.
class TiffReader : public Reader, public qzxf::TileSource {
 public:
  TiffReader(const std::string& path, const std::vector<unsigned char>* bytes)
      : name_(path == "-" ? "standard input" : path) {
    if (bytes) {
      // A copy, so the caller's buffer need not outlive the reader.
      blob_.bytes = *bytes;
      blob_.size = blob_.bytes.size();
    } else if (path == "-") {
      // libtiff seeks: a stream is read whole.
      unsigned char chunk[65536];
      std::size_t got;
      while ((got = std::fread(chunk, 1, sizeof chunk, stdin)) > 0) {
        blob_.bytes.insert(blob_.bytes.end(), chunk, chunk + got);
      }
      if (std::ferror(stdin)) {
        Fail(std::string("cannot read: ") + std::strerror(errno));
      }
      blob_.size = blob_.bytes.size();
    } else {
      blob_.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (blob_.fd < 0) {
        Fail(std::string("cannot open: ") + std::strerror(errno));
      }
      // The end position gives the size; where the descriptor is left does not matter, as reading
      // goes through pread. A file that cannot seek counts as empty, and the open below then
      // fails.
      const off_t end = lseek(blob_.fd, 0, SEEK_END);
      blob_.size = end > 0 ? static_cast<std::uint64_t>(end) : 0;
    }
    // A constructor that throws runs no destructor: what is open is closed here.
    try {
      TIFF* tif = NewHandle();
      if (!tif) {
        Fail("corrupt TIFF: " + Error());
      }
      // Put in the pool before the tags are read, so that Close finds it if ReadTags throws.
      free_.push_back(tif);
      ReadTags(tif);
    } catch (...) {
      Close();
      throw;
    }
  }
  ~TiffReader() override { Close(); }

  const RasterInfo& info() const override { return info_; }
  std::string Note() const override { return note_; }

  // Checks the unit table against the real length of the file without decoding anything. It
  // borrows the first free handle without the lock, so it must run before tiles are asked for.
  void CheckClaims() override {
    TIFF* tif = free_.front();
    const std::uint32_t units = tiled_ ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    // With separate planes each plane has its own full set of units: 4 across, 3 down and 3 planes
    // need 36.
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
      // The offset is tested first, so the subtraction cannot wrap, and offset plus count is never
      // formed, as that sum could overflow. In a file of 1000 bytes, offset 900 with count 200
      // fails because 200 exceeds 100.
      if (failed || offset > blob_.size || count > blob_.size - offset) {
        Fail("truncated or corrupt TIFF: " + UnitName() + " " + std::to_string(i) +
             " lies beyond the end of the file (" + std::to_string(blob_.size) + " bytes)");
      }
    }
  }

  // The extra row of units allows for a band that starts in the middle of one: 100 rows with units
  // of 64 give (100 + 63) / 64 + 1 = 3, since such a band can touch three.
  std::int64_t HeldBytes(std::int64_t rows) const override {
    // The units of the rows in use, plus the cache of recent ones.
    const std::int64_t unitRows = (rows + unitHeight_ - 1) / unitHeight_ + 1;
    return SaturatingProduct(SaturatingProduct(unitBytes_, unitsAcross_ * info_.Planes()),
                             unitRows) +
           cacheBytes_;
  }

  // Makes an image that holds no pixels of its own here: every plane gets this reader as its tile
  // source, so the reader must live as long as the image is used.
  qzxf::Image Source(int, int) override {
    qzxf::Image image(static_cast<int>(info_.width), static_cast<int>(info_.height),
                      info_.PixelBytes());
    for (int p = 0; p < info_.Planes(); ++p) {
      image.AddTiledPlane(static_cast<int>(unitWidth_), static_cast<int>(unitHeight_), *this);
    }
    return image;
  }

  // Nothing to do ahead of a band, as units are decoded when they are acquired.
  void Prepare(std::uint32_t, std::uint32_t, std::uint32_t) override {}

  // Call it once all tiles are released: clearing the cache frees the memory AcquireTile handed
  // out. A failure met while decoding is raised again here, so it reaches the caller even if the
  // exception in the decoding thread did not.
  void Finish() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!failure_.empty()) {
      Fail(failure_);
    }
    cache_.clear();
    lru_.clear();
  }

  // Returns a decoded unit and counts one use of it; each successful call needs one ReleaseTile
  // with the same key. A unit is decoded by the first thread to ask, while others asking for it
  // wait. The pixels stay put until the release, since map entries do not move when others come
  // and go.
  qzxf::Tile AcquireTile(int plane, int column, int row) override {
    const Key key{plane, column, row};
    std::unique_lock<std::mutex> lock(mutex_);
    // Looked up afresh after every wait, because the entry may have become ready, or may have been
    // erased by a failed decode or an eviction.
    for (;;) {
      auto found = cache_.find(key);
      if (found == cache_.end()) {
        break;
      }
      Unit& unit = found->second;
      if (unit.ready) {
        // The first new use takes the unit off the list of idle ones, so it cannot be evicted
        // while someone holds its pixels. The idle total goes down with it.
        if (unit.uses++ == 0) {
          lru_.erase(unit.place);
          cachedBytes_ -= unitBytes_;
        }
        return qzxf::Tile{unit.pixels.data(),
                          static_cast<std::ptrdiff_t>(unitWidth_) * info_.PixelBytes()};
      }
      decoded_.wait(lock);  // another thread is decoding it
    }
    // An entry that is not ready claims the key before the lock is let go; without it, two threads
    // could decode the same unit. Its use count of 1 is this caller's.
    Unit& unit = cache_[key];
    unit.uses = 1;
    TIFF* tif = TakeHandle();
    // Reading and decompressing are the slow part and run unlocked, so other units can be decoded
    // and acquired meanwhile.
    lock.unlock();
    std::vector<unsigned char> pixels;
    std::string failure;
    try {
      pixels = Decode(tif, plane, column, row);
    } catch (const std::exception& e) {
      // Caught rather than let through, so that the handle goes back to the pool and the waiting
      // threads are woken before the error goes on.
      failure = e.what();
    }
    lock.lock();
    free_.push_back(tif);
    if (!failure.empty()) {
      // With the entry gone, a thread that was waiting for this unit finds no key and tries the
      // decode itself, instead of waiting for pixels that will not come.
      cache_.erase(key);
      // The first failure is the one kept for Finish.
      if (failure_.empty()) {
        failure_ = failure;
      }
      decoded_.notify_all();
      throw std::runtime_error(failure);
    }
    Unit& done = cache_[key];
    done.pixels = std::move(pixels);
    done.ready = true;
    // All are woken, since one condition serves every unit and the waiters may want different
    // ones.
    decoded_.notify_all();
    return qzxf::Tile{done.pixels.data(),
                      static_cast<std::ptrdiff_t>(unitWidth_) * info_.PixelBytes()};
  }

  // Gives back one use. The last one does not free the pixels but puts the unit at the end of the
  // idle list, from where AcquireTile can take it up again without decoding.
  void ReleaseTile(int plane, int column, int row) noexcept override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = cache_.find(Key{plane, column, row});
    if (found == cache_.end() || --found->second.uses > 0) {
      return;
    }
    // Kept while the cache has room, the oldest let go first.
    found->second.place = lru_.insert(lru_.end(), found->first);
    // Only idle units are counted; those in use are outside the cache's limit, because they cannot
    // be let go.
    cachedBytes_ += unitBytes_;
    // Every unit counts as unitBytes_, edge units included, so taking one away lowers the total by
    // just what its release added.
    while (cachedBytes_ > cacheBytes_ && !lru_.empty()) {
      cache_.erase(lru_.front());
      lru_.pop_front();
      cachedBytes_ -= unitBytes_;
    }
  }

 private:
  // Handles go before the descriptor they read from. Only pooled handles are closed, so no decode
  // may be running. Calling it again does nothing, as the pool is then empty and the descriptor
  // -1.
  void Close() {
    for (TIFF* t : free_) {
      TIFFClose(t);
    }
    free_.clear();
    if (blob_.fd >= 0) {
      ::close(blob_.fd);
      blob_.fd = -1;
    }
  }

  using Key = std::tuple<int, int, int>;
  // One cached tile or strip. It starts not ready with one use, becomes ready once decoded, and
  // moves on and off the idle list as its uses fall to 0 and rise again.
  struct Unit {
    std::vector<unsigned char> pixels;
    bool ready = false;
    int uses = 0;
    // Its spot in lru_, meaningful only while uses is 0; it lets a unit be taken out of the middle
    // of the list without a search.
    std::list<Key>::iterator place;
  };

  [[noreturn]] void Fail(const std::string& what) const {
    throw std::runtime_error(name_ + ": " + what);
  }
  // What libtiff said when the first handle failed to open.
  std::string Error() const {
    // libtiff can refuse a file without a message, hence the general text.
    return handleErrors_.empty() || handleErrors_.front().empty() ? "not a readable TIFF file"
                                                                  : handleErrors_.front();
  }
  std::string UnitName() const { return tiled_ ? "tile" : "strip"; }

  // Each handle gets its own position and its own error string, so threads share nothing mutable
  // while decoding. Both are kept for the reader's lifetime, as libtiff holds pointers to them.
  // The m in the mode turns memory mapping off.
  TIFF* NewHandle() {
    handles_.emplace_back(new Handle{&blob_, 0, &handleErrors_.emplace_back()});
    TIFF* tif = OpenHandle(handles_.back().get(), name_.c_str(), "rm", BlobRead, NoWrite, BlobSeek,
                           BlobSize);
    // The colour mode is a setting of the handle and not of the file, so every handle opened after
    // ReadTags needs it again; one without it would deliver YCbCr samples among RGB ones.
    if (tif && jpegRgb_) {
      TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    }
    return tif;
  }
  // A handle no other thread is using; called with mutex_ held.
  TIFF* TakeHandle() {
    // Another handle is opened only when all are busy, so the pool grows to the number of decodes
    // that run at once and then stays there.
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

  // Fills info_ and the unit geometry from the first image, refusing what the rest of the reader
  // cannot handle. The order matters: sample size and layout are checked before the sizes computed
  // from them, and the JPEG colour mode is set before any unit is read.
  void ReadTags(TIFF* tif) {
    const tdir_t pages = TIFFNumberOfDirectories(tif);
    if (pages > 1) {
      note_ = "a TIFF file of " + std::to_string(pages) + " images: only the first is read";
    }
    // Handles opened later start at the first directory by themselves, so all of them decode the
    // same image.
    TIFFSetDirectory(tif, 0);
    auto tiff = std::make_shared<RasterInfo::Tiff>();
    info_.format = "TIFF";
    std::uint32_t width = 0, height = 0;
    if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) ||
        !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height) || width == 0 || height == 0) {
      Fail("corrupt TIFF: no image size");
    }
    // Source passes both sides on as int.
    if (width > 2147483647u || height > 2147483647u) {
      Fail("a TIFF of " + std::to_string(width) + "x" + std::to_string(height) +
           " pixels: sides beyond 2147483647 are not supported");
    }
    info_.width = width;
    info_.height = height;
    // A tag that is absent takes the default the TIFF format gives it: 1 bit, 1 sample, unsigned,
    // contiguous.
    const int bits = Get<std::uint16_t>(tif, TIFFTAG_BITSPERSAMPLE, 1);
    const int spp = Get<std::uint16_t>(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    const int format = Get<std::uint16_t>(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
    const int photometric = Get<std::uint16_t>(tif, TIFFTAG_PHOTOMETRIC, -1);
    const int planar = Get<std::uint16_t>(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    tiff->compression = Get<std::uint16_t>(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    // 0 stands for no predictor tag; SetTags writes the tag only for values above 1.
    tiff->predictor = Get<std::uint16_t>(tif, TIFFTAG_PREDICTOR, 0);
    tiff->fillOrder = Get<std::uint16_t>(tif, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
    tiff->photometric = photometric;
    if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16 && bits != 32) {
      Fail(std::to_string(bits) + "-bit samples are not supported (1, 2, 4, 8, 16 and 32 are)");
    }
    if (spp < 1 || spp > 64) {
      Fail("corrupt TIFF: " + std::to_string(spp) + " samples a pixel");
    }
    // Half, single precision and integer samples pass; floating point below 16 bits, complex and
    // untyped samples do not.
    if ((format == SAMPLEFORMAT_IEEEFP && bits < 16) || format == SAMPLEFORMAT_COMPLEXINT ||
        format == SAMPLEFORMAT_COMPLEXIEEEFP || format == SAMPLEFORMAT_VOID) {
      Fail("this sample format (" + std::to_string(format) + ") is not supported");
    }
    info_.bitsPerSample = bits;
    info_.channels = spp;
    info_.sample = format == SAMPLEFORMAT_INT      ? RasterInfo::kSigned
                   : format == SAMPLEFORMAT_IEEEFP ? RasterInfo::kFloat
                                                   : RasterInfo::kUnsigned;
    // With one sample a pixel the two layouts are the same, so such a file is treated as
    // contiguous.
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
        // Samples beyond the fourth are taken as extra ones: 6 gives 6 - 2 = 4, so CMYK with two
        // extras, while 3 stays 3 and counts as another colour model.
        info_.colour = spp - (spp > 4 ? spp - 4 : 0) == 4 ? RasterInfo::kCmyk : RasterInfo::kOther;
        break;
      case PHOTOMETRIC_YCBCR:
        // Outside JPEG, YCbCr units may store their chroma at a lower resolution, which does not
        // fit the plain rows of samples that Decode expects.
        if (tiff->compression != COMPRESSION_JPEG || bits != 8 || info_.separatePlanes) {
          Fail("YCbCr samples are supported only in JPEG compression");
        }
        // libjpeg turns them into RGB.
        jpegRgb_ = true;
        // This handle was opened before the photometric tag was known, so NewHandle could not set
        // it; for later ones jpegRgb_ does.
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
      // Copied, because the array belongs to libtiff. Only the first extra sample decides whether
      // there is alpha; the others are carried along for the writer.
      tiff->extraSamples.assign(extra, extra + extraCount);
      info_.alpha = extra[0] == EXTRASAMPLE_UNASSALPHA || extra[0] == EXTRASAMPLE_ASSOCALPHA;
    }
    if (info_.colour == RasterInfo::kPalette) {
      std::uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
      // The limit on bits comes first: the map has 2 to the power of bits entries, and the loop
      // below shifts by that number.
      if (bits > 16 || !TIFFGetField(tif, TIFFTAG_COLORMAP, &r, &g, &b)) {
        Fail("corrupt TIFF: a palette image without its colour map");
      }
      // The three separate tables become triples of 16-bit values: 8 bits give 256 triples, so 768
      // numbers.
      for (std::uint32_t i = 0; i < (1u << bits); ++i) {
        info_.palette.insert(info_.palette.end(), {r[i], g[i], b[i]});
      }
    }
    std::uint16_t unit = RESUNIT_INCH;
    float x = 0, y = 0;
    // Both resolutions are needed; with one missing, neither it nor the unit is recorded.
    if (TIFFGetField(tif, TIFFTAG_XRESOLUTION, &x) && TIFFGetField(tif, TIFFTAG_YRESOLUTION, &y)) {
      TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &unit);
      // 1 is no unit, 2 inch and 3 centimetre; SetTags turns the same numbers back into the tag.
      info_.resolutionUnit = unit == RESUNIT_NONE ? 1 : unit == RESUNIT_CENTIMETER ? 3 : 2;
      info_.xResolution = x;
      info_.yResolution = y;
    }
    std::uint32_t iccSize = 0;
    void* icc = nullptr;
    if (TIFFGetField(tif, TIFFTAG_ICCPROFILE, &iccSize, &icc) && icc) {
      // Profile and texts are copied out, since libtiff's pointers last no longer than its
      // directory.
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
      // The values the format assumes when the tag is absent: chroma halved both ways.
      std::uint16_t h = 2, v = 2;
      TIFFGetFieldDefaulted(tif, TIFFTAG_YCBCRSUBSAMPLING, &h, &v);
      tiff->subsampling = {h, v};
    }
    tiled_ = TIFFIsTiled(tif) != 0;
    tiff->tiled = tiled_;
    if (tiled_) {
      unitWidth_ = Get<std::uint32_t>(tif, TIFFTAG_TILEWIDTH, 0);
      unitHeight_ = Get<std::uint32_t>(tif, TIFFTAG_TILELENGTH, 0);
      // The sides are bounded here, and the size of the whole tile is checked further down with
      // the bytes a pixel included.
      if (unitWidth_ == 0 || unitHeight_ == 0 || unitWidth_ > 65536 || unitHeight_ > 65536) {
        Fail("corrupt TIFF: tiles of " + std::to_string(unitWidth_) + "x" +
             std::to_string(unitHeight_));
      }
      tiff->tileWidth = unitWidth_;
      tiff->tileHeight = unitHeight_;
    } else {
      unitWidth_ = width;
      // A missing tag, or the largest 32-bit number that some files use for a single strip, comes
      // down to the image's height: 4294967295 rows for 600 becomes 600.
      unitHeight_ = std::min(Get<std::uint32_t>(tif, TIFFTAG_ROWSPERSTRIP, height), height);
      if (unitHeight_ == 0) {
        unitHeight_ = height;
      }
      tiff->rowsPerStrip = unitHeight_;
    }
    // Division rounded up, written so that it cannot overflow: 1000 pixels in tiles of 256 give
    // 999 / 256 + 1 = 4.
    unitsAcross_ = (width - 1) / unitWidth_ + 1;
    unitsDown_ = (height - 1) / unitHeight_ + 1;
    info_.tiff = tiff;
    // The size after unpacking, which is what the cache holds; rawRowBytes_ below is the packed
    // size that libtiff delivers.
    unitBytes_ = SaturatingProduct(SaturatingProduct(unitWidth_, unitHeight_), info_.PixelBytes());
    // Bounds the buffers that Decode allocates. A strip of 40000x20000 at 4 bytes a pixel would be
    // 3200000000 bytes, above 2147483648, and is refused.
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
  std::vector<unsigned char> Decode(TIFF* tif, int plane, int column, int row) {
    // Runs without the lock. It touches only the handle it was given, that handle's error string,
    // and fields that no longer change once the constructor is done.
    const std::uint32_t x = static_cast<std::uint32_t>(column) * unitWidth_;
    const std::uint32_t y = static_cast<std::uint32_t>(row) * unitHeight_;
    const std::size_t rawBytes = static_cast<std::size_t>(rawRowBytes_) * unitHeight_;
    // Zeroed and sized for a full unit. The last strip may have fewer rows, and those it lacks
    // then stay zero.
    std::vector<unsigned char> raw(rawBytes);
    tmsize_t got;
    if (tiled_) {
      // The plane counts only when planes are stored separately; libtiff ignores it otherwise.
      const std::uint32_t tile = TIFFComputeTile(tif, x, y, 0, static_cast<std::uint16_t>(plane));
      got = TIFFReadEncodedTile(tif, tile, raw.data(), static_cast<tmsize_t>(rawBytes));
    } else {
      // A strip spans the full width, so the row alone finds it and column is always 0.
      const std::uint32_t strip = TIFFComputeStrip(tif, y, static_cast<std::uint16_t>(plane));
      got = TIFFReadEncodedStrip(tif, strip, raw.data(), static_cast<tmsize_t>(rawBytes));
    }
    if (got < 0) {
      Handle* handle = static_cast<Handle*>(TIFFClientdata(tif));
      const std::string why = handle->error->empty() ? "cannot decode" : *handle->error;
      // Cleared so that a later failure on this handle records its own message, as OnTiffError
      // writes only to an empty string.
      handle->error->clear();
      throw std::runtime_error(name_ + ": corrupt TIFF: " + UnitName() + " at (" +
                               std::to_string(x) + ", " + std::to_string(y) + "): " + why);
    }
    // From 8 bits up libtiff's rows already have the right layout, in the machine's byte order.
    if (info_.bitsPerSample >= 8) {
      raw.resize(static_cast<std::size_t>(unitBytes_));
      return raw;
    }
    std::vector<unsigned char> pixels(static_cast<std::size_t>(unitBytes_));
    const std::size_t samples =
        static_cast<std::size_t>(unitWidth_) * (info_.separatePlanes ? 1 : info_.channels);
    // Row by row, because each packed row may end in unused bits: at 10 one-bit samples, 2 bytes
    // in become 10 bytes out.
    for (std::uint32_t r = 0; r < unitHeight_; ++r) {
      UnpackSamples(raw.data() + r * static_cast<std::size_t>(rawRowBytes_), samples,
                    info_.bitsPerSample, pixels.data() + r * samples);
    }
    return pixels;
  }

  std::string name_;
  Blob blob_;
  RasterInfo info_;
  std::string note_;
  bool tiled_ = false;
  bool jpegRgb_ = false;
  std::uint32_t unitWidth_ = 0, unitHeight_ = 0, unitsAcross_ = 0, unitsDown_ = 0;
  std::int64_t unitBytes_ = 0, rawRowBytes_ = 0, cacheBytes_ = 0;

  // A list, since its strings keep their addresses as more are added, and libtiff holds pointers
  // to them.
  std::list<std::string> handleErrors_;
  std::vector<std::unique_ptr<Handle>> handles_;

  std::mutex mutex_;  // guards what follows
  std::condition_variable decoded_;
  // Handles no thread is using; the one a decode works with is out of here until it is done.
  std::vector<TIFF*> free_;
  std::map<Key, Unit> cache_;
  // Idle units, the longest unused at the front.
  std::list<Key> lru_;
  std::int64_t cachedBytes_ = 0;
  std::string failure_;
};

}  // namespace

// Throws std::runtime_error, with the file's name in it, if the file cannot be opened or its
// layout is not supported.
std::unique_ptr<Reader> OpenTiffReader(const std::string& path,
                                       const std::vector<unsigned char>* bytes) {
  return std::make_unique<TiffReader>(path, bytes);
}

}  // namespace qzxf_cli

// ---------------------------------------------------------------------------------------------
// Writing

namespace qzxf_cli {
namespace {

// The output as libtiff sees it: a descriptor written and read back with pwrite and pread (the
// directory is written last and may be read again), or for a stream a temporary file copied out
// at the end.
struct Sink {
  int fd = -1;
  std::uint64_t at = 0;
  // The furthest byte written, used for seeks from the end; going back to rewrite something
  // earlier does not lower it.
  std::uint64_t size = 0;
  // The system's reason for a failed write, kept because libtiff is told only -1. Failed prefers
  // it to libtiff's own message.
  int writeErrno = 0;
  std::string* error;
};

extern "C" tmsize_t SinkRead(thandle_t h, void* out, tmsize_t n) {
  Sink* s = static_cast<Sink*>(h);
  const ssize_t got = pread(s->fd, out, static_cast<std::size_t>(n), static_cast<off_t>(s->at));
  if (got > 0) {
    s->at += static_cast<std::uint64_t>(got);
  }
  return got;
}
// Repeats until everything is written, since pwrite may take only part of it. A write that makes
// no progress is reported as a full disk, because looping on would never end.
extern "C" tmsize_t SinkWrite(thandle_t h, void* data, tmsize_t n) {
  Sink* s = static_cast<Sink*>(h);
  const unsigned char* p = static_cast<const unsigned char*>(data);
  tmsize_t done = 0;
  while (done < n) {
    const ssize_t put =
        pwrite(s->fd, p + done, static_cast<std::size_t>(n - done), static_cast<off_t>(s->at));
    if (put <= 0) {
      s->writeErrno = put < 0 ? errno : ENOSPC;
      return -1;
    }
    done += put;
    s->at += static_cast<std::uint64_t>(put);
  }
  s->size = std::max(s->size, s->at);
  return done;
}
extern "C" toff_t SinkSeek(thandle_t h, toff_t offset, int whence) {
  Sink* s = static_cast<Sink*>(h);
  const std::uint64_t base = whence == SEEK_CUR ? s->at : whence == SEEK_END ? s->size : 0;
  s->at = base + offset;
  return s->at;
}
extern "C" toff_t SinkSize(thandle_t h) {
  return static_cast<Sink*>(h)->size;
}

// Rows come in unpacked, gather in pending_, and go out a row of units at a time through Flush.
// The constructor opens the output and sets all tags, because libtiff needs them before the first
// unit; WriteRows must then receive exactly height_ rows from the top down, and Finish writes the
// directory. A writer destroyed without Finish leaves the file without one.
class TiffWriter : public Writer {
 public:
  TiffWriter(std::FILE* file, const std::string& name, const RasterInfo& source,
             std::uint32_t width, std::uint32_t height, int quality)
      : file_(file),
        name_(name),
        source_(source),
        width_(width),
        height_(height),
        quality_(quality) {
    sink_.error = &error_;
    // From here on the descriptor is written directly, so what the stream still buffers has to go
    // out first.
    std::fflush(file);
    sink_.fd = fileno(file);
    const off_t start = lseek(sink_.fd, 0, SEEK_CUR);
    if (start < 0) {
      // Not seekable: made in a temporary file first.
      temporary_ = std::tmpfile();
      if (!temporary_) {
        Fail(std::string("cannot make a temporary file: ") + std::strerror(errno));
      }
      sink_.fd = fileno(temporary_);
    } else {
      sink_.at = static_cast<std::uint64_t>(start);
      sink_.size = sink_.at;
    }
    // Beyond 4 GiB uncompressed, BigTIFF: a classic file's offsets are 32-bit.
    const std::uint64_t raw = static_cast<std::uint64_t>(width) * height *
                              static_cast<std::uint64_t>(source.channels) *
                              static_cast<std::uint64_t>(source.bitsPerSample) / 8;
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options) {
      throw std::bad_alloc();
    }
    TIFFOpenOptionsSetErrorHandlerExtR(options, OnTiffError, &error_);
    TIFFOpenOptionsSetWarningHandlerExtR(options, OnTiffWarning, nullptr);
    tif_ = TIFFClientOpenExt(name.c_str(), raw > (std::uint64_t{4000} << 20) ? "w8" : "w", &sink_,
                             SinkRead, SinkWrite, SinkSeek, BlobClose, SinkSize, NoMap, NoUnmap,
                             options);
    TIFFOpenOptionsFree(options);
    try {
      if (!tif_) {
        Failed();
      }
      SetTags();
    } catch (...) {
      // No destructor runs for a constructor that throws.
      if (tif_) {
        // Frees the handle without writing a directory, which TIFFClose would try to do.
        TIFFCleanup(tif_);
      }
      if (temporary_) {
        std::fclose(temporary_);
      }
      throw;
    }
    // The buffers come after SetTags, because it chooses unitWidth_ and unitHeight_.
    planes_ = source.Planes();
    rowBytes_ = static_cast<std::size_t>(width) * source.PixelBytes();
    // Rows gather until a row of units is complete.
    pending_.resize(static_cast<std::size_t>(planes_));
    for (auto& p : pending_) {
      p.resize(rowBytes_ * unitHeight_);
    }
    const int bits = source.bitsPerSample;
    const std::size_t samplesPerPixel = source.separatePlanes ? 1 : source.channels;
    // Packed size of one row of a unit, rounded up to whole bytes as in the reader; rowBytes_ is
    // the unpacked size of a full image row.
    packedRowBytes_ = (static_cast<std::size_t>(unitWidth_) * samplesPerPixel * bits + 7) / 8;
    unit_.resize(packedRowBytes_ * unitHeight_);
  }
  ~TiffWriter() override {
    if (tif_) {
      TIFFCleanup(tif_);
    }
    if (temporary_) {
      std::fclose(temporary_);
    }
  }

  // Takes bands of any height: rows are copied one at a time and units are written whenever they
  // fill, so the caller's bands need not match them.
  void WriteRows(const std::vector<const unsigned char*>& planes, std::uint32_t rows) override {
    for (std::uint32_t y = 0; y < rows; ++y) {
      for (int p = 0; p < planes_; ++p) {
        std::memcpy(pending_[static_cast<std::size_t>(p)].data() + pendingRows_ * rowBytes_,
                    planes[static_cast<std::size_t>(p)] + y * rowBytes_, rowBytes_);
      }
      // The second test writes the last, shorter row of units: with 100 rows and units of 64,
      // Flush runs after row 64 and again when 64 + 36 reaches 100.
      if (++pendingRows_ == unitHeight_ || written_ + pendingRows_ == height_) {
        Flush();
      }
    }
  }

  // Ends the file. Writing the directory also flushes data libtiff still holds, so a full disk may
  // show up only here.
  void Finish(const RasterInfo&) override {
    if (!TIFFWriteDirectory(tif_)) {
      Failed();
    }
    // Everything is written by now, so the handle is only freed; the null pointer keeps the
    // destructor from freeing it twice.
    TIFFCleanup(tif_);
    tif_ = nullptr;
    if (temporary_) {
      // Copied out to the stream.
      char chunk[65536];
      std::uint64_t at = 0;
      for (;;) {
        const ssize_t got = pread(sink_.fd, chunk, sizeof chunk, static_cast<off_t>(at));
        if (got < 0) {
          Fail(std::string("cannot read the temporary file: ") + std::strerror(errno));
        }
        if (got == 0) {
          break;
        }
        at += static_cast<std::uint64_t>(got);
        if (std::fwrite(chunk, 1, static_cast<std::size_t>(got), file_) !=
            static_cast<std::size_t>(got)) {
          Fail(std::string("cannot write: ") + std::strerror(errno ? errno : EIO));
        }
      }
      // Cleared so that an old error number is not taken for this one's; if fflush sets none, a
      // plain I/O error is reported.
      errno = 0;
      if (std::fflush(file_) != 0) {
        Fail(std::string("cannot write: ") + std::strerror(errno ? errno : EIO));
      }
    } else {
      // The stream's position, for what writes after us (nothing but a close).
      lseek(sink_.fd, static_cast<off_t>(sink_.size), SEEK_SET);
    }
  }

 private:
  [[noreturn]] void Fail(const std::string& what) const {
    throw std::runtime_error(name_ + ": " + what);
  }
  // The most specific reason wins: the system's error from SinkWrite, then libtiff's first
  // message, then a general text.
  [[noreturn]] void Failed() const {
    Fail("cannot write: " + (sink_.writeErrno ? std::string(std::strerror(sink_.writeErrno))
                             : error_.empty() ? std::string("libtiff failed")
                                              : error_));
  }

  void SetTags() {
    const RasterInfo& r = source_;
    // Null when the source was not a TIFF; the choices below then fall back to defaults.
    const RasterInfo::Tiff* t = r.tiff.get();
    TIFFSetField(tif_, TIFFTAG_IMAGEWIDTH, width_);
    TIFFSetField(tif_, TIFFTAG_IMAGELENGTH, height_);
    TIFFSetField(tif_, TIFFTAG_BITSPERSAMPLE, r.bitsPerSample);
    TIFFSetField(tif_, TIFFTAG_SAMPLESPERPIXEL, r.channels);
    TIFFSetField(tif_, TIFFTAG_SAMPLEFORMAT,
                 r.sample == RasterInfo::kSigned  ? SAMPLEFORMAT_INT
                 : r.sample == RasterInfo::kFloat ? SAMPLEFORMAT_IEEEFP
                                                  : SAMPLEFORMAT_UINT);
    TIFFSetField(tif_, TIFFTAG_PLANARCONFIG,
                 r.separatePlanes ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    int photometric;
    switch (r.colour) {
      case RasterInfo::kGray:
        photometric = PHOTOMETRIC_MINISBLACK;
        break;
      case RasterInfo::kGrayMinIsWhite:
        photometric = PHOTOMETRIC_MINISWHITE;
        break;
      case RasterInfo::kPalette:
        photometric = PHOTOMETRIC_PALETTE;
        break;
      case RasterInfo::kCmyk:
        photometric = PHOTOMETRIC_SEPARATED;
        break;
      case RasterInfo::kYCbCr:
        photometric = PHOTOMETRIC_YCBCR;
        break;
      case RasterInfo::kOther:
        // A colour model the reader does not interpret keeps its original number.
        photometric = t ? t->photometric : PHOTOMETRIC_MINISBLACK;
        break;
      default:
        photometric = PHOTOMETRIC_RGB;
        break;
    }
    int compression = t ? t->compression : COMPRESSION_ADOBE_DEFLATE;
    // The samples are RGB by now, whatever the source stored, and only the JPEG codec turns them
    // back into YCbCr. With any other compression they must be labelled as what they are.
    if (r.colour == RasterInfo::kYCbCr && compression != COMPRESSION_JPEG) {
      photometric = PHOTOMETRIC_RGB;
    }
    // Asked first, so that a codec left out of this libtiff is named in the message before any
    // pixel is encoded.
    if (!TIFFIsCODECConfigured(static_cast<std::uint16_t>(compression))) {
      Fail("libtiff here cannot write compression " + std::to_string(compression));
    }
    TIFFSetField(tif_, TIFFTAG_PHOTOMETRIC, photometric);
    // Set before the predictor, JPEG colour mode and JPEG quality: libtiff knows those tags only
    // once their codec is chosen.
    TIFFSetField(tif_, TIFFTAG_COMPRESSION, compression);
    if (t && t->predictor > 1 &&
        (compression == COMPRESSION_LZW || compression == COMPRESSION_ADOBE_DEFLATE ||
         compression == COMPRESSION_DEFLATE)) {
      TIFFSetField(tif_, TIFFTAG_PREDICTOR, t->predictor);
    }
    if (compression == COMPRESSION_JPEG) {
      if (photometric == PHOTOMETRIC_YCBCR) {
        if (t && t->subsampling.size() == 2) {
          TIFFSetField(tif_, TIFFTAG_YCBCRSUBSAMPLING, t->subsampling[0], t->subsampling[1]);
        }
        // Tells the codec that it is given RGB and has to convert it, the counterpart of the mode
        // the reader sets.
        TIFFSetField(tif_, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
      }
    }
    if (t && t->fillOrder == FILLORDER_LSB2MSB) {
      TIFFSetField(tif_, TIFFTAG_FILLORDER, FILLORDER_LSB2MSB);
    }
    std::vector<std::uint16_t> extra = t ? t->extraSamples : std::vector<std::uint16_t>();
    if (!t && r.alpha) {
      extra.assign(1, EXTRASAMPLE_UNASSALPHA);
    }
    if (!extra.empty()) {
      TIFFSetField(tif_, TIFFTAG_EXTRASAMPLES, static_cast<std::uint16_t>(extra.size()),
                   extra.data());
    }
    if (r.colour == RasterInfo::kPalette) {
      const std::size_t entries = std::size_t{1} << r.bitsPerSample;
      std::vector<std::uint16_t> map[3];
      for (std::size_t i = 0; i < entries; ++i) {
        for (int c = 0; c < 3; ++c) {
          // A palette shorter than the bit depth allows is filled up with zeros, since libtiff
          // reads a full table: at 8 bits it takes 256 entries a channel.
          map[c].push_back(3 * i + c < r.palette.size() ? r.palette[3 * i + c] : 0);
        }
      }
      TIFFSetField(tif_, TIFFTAG_COLORMAP, map[0].data(), map[1].data(), map[2].data());
    }
    if (r.resolutionUnit != 0) {
      TIFFSetField(tif_, TIFFTAG_RESOLUTIONUNIT,
                   r.resolutionUnit == 1   ? RESUNIT_NONE
                   : r.resolutionUnit == 3 ? RESUNIT_CENTIMETER
                                           : RESUNIT_INCH);
      TIFFSetField(tif_, TIFFTAG_XRESOLUTION, static_cast<float>(r.xResolution));
      TIFFSetField(tif_, TIFFTAG_YRESOLUTION, static_cast<float>(r.yResolution));
    }
    if (!r.icc.empty()) {
      TIFFSetField(tif_, TIFFTAG_ICCPROFILE, static_cast<std::uint32_t>(r.icc.size()),
                   r.icc.data());
    }
    if (!r.description.empty()) {
      TIFFSetField(tif_, TIFFTAG_IMAGEDESCRIPTION, r.description.c_str());
    }
    if (!r.software.empty()) {
      TIFFSetField(tif_, TIFFTAG_SOFTWARE, r.software.c_str());
    }
    tiled_ = t && t->tiled;
    if (tiled_) {
      unitWidth_ = t->tileWidth;
      unitHeight_ = t->tileHeight;
      TIFFSetField(tif_, TIFFTAG_TILEWIDTH, unitWidth_);
      TIFFSetField(tif_, TIFFTAG_TILELENGTH, unitHeight_);
    } else {
      unitWidth_ = width_;
      // The source's strips, or strips of about 64 KiB (JPEG: a multiple of 16 rows).
      std::uint32_t rows = t ? t->rowsPerStrip : 0;
      // Reached with no TIFF source, or with strips taller than the result. For 4000 pixels of
      // three 8-bit samples a row is 12000 bytes, so 65536 / 12000 gives 5 rows; a row wider than
      // 64 KiB still gets a strip of 1.
      if (rows == 0 || rows > height_) {
        const std::uint64_t rowBytes = (static_cast<std::uint64_t>(width_) * r.channels *
                                            static_cast<std::uint64_t>(r.bitsPerSample) +
                                        7) /
                                       8;
        rows = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(
            (std::uint64_t{64} << 10) / std::max<std::uint64_t>(rowBytes, 1), 1, height_));
      }
      // JPEG encodes in blocks of up to 16 rows, and only the last strip may break off inside one:
      // 5 rows become (5 + 15) / 16 * 16 = 16, or the height if that is less.
      if (compression == COMPRESSION_JPEG && rows % 16 != 0 && rows != height_) {
        rows = std::min(height_, (rows + 15) / 16 * 16);
      }
      unitHeight_ = std::min(rows, height_);
      TIFFSetField(tif_, TIFFTAG_ROWSPERSTRIP, unitHeight_);
    }
    if (compression == COMPRESSION_JPEG) {
      TIFFSetField(tif_, TIFFTAG_JPEGQUALITY, quality_);
    }
  }

  // The gathered rows, encoded as a row of units.
  void Flush() {
    const std::uint32_t y = written_;
    const std::size_t samplesPerPixel = source_.separatePlanes ? 1 : source_.channels;
    const int pixelBytes = source_.PixelBytes();
    for (int p = 0; p < planes_; ++p) {
      const unsigned char* rows = pending_[static_cast<std::size_t>(p)].data();
      for (std::uint32_t x = 0; x < width_; x += unitWidth_) {
        // Columns the image really has in this unit: at a width of 1000 and tiles of 256, the last
        // starts at 768 and has 232.
        const std::uint32_t w = std::min(unitWidth_, width_ - x);
        // The buffer is used again for each unit; clearing it makes the padding to the right and
        // below zero instead of leftovers from the unit before.
        std::fill(unit_.begin(), unit_.end(), 0);
        for (std::uint32_t r = 0; r < pendingRows_; ++r) {
          // The input is addressed in unpacked bytes across the whole image, the output in packed
          // bytes within one unit.
          const unsigned char* in = rows + r * rowBytes_ + static_cast<std::size_t>(x) * pixelBytes;
          unsigned char* out = unit_.data() + r * packedRowBytes_;
          if (source_.bitsPerSample < 8) {
            PackSamples(in, w * samplesPerPixel, source_.bitsPerSample, out);
          } else {
            std::memcpy(out, in, static_cast<std::size_t>(w) * pixelBytes);
          }
        }
        // A strip holds its rows only; a tile is whole, padded.
        const tmsize_t bytes =
            static_cast<tmsize_t>(tiled_ ? unit_.size() : packedRowBytes_ * pendingRows_);
        const std::uint16_t plane = static_cast<std::uint16_t>(p);
        const tmsize_t put = tiled_
                                 ? TIFFWriteEncodedTile(tif_, TIFFComputeTile(tif_, x, y, 0, plane),
                                                        unit_.data(), bytes)
                                 : TIFFWriteEncodedStrip(tif_, TIFFComputeStrip(tif_, y, plane),
                                                         unit_.data(), bytes);
        if (put < 0) {
          Failed();
        }
      }
    }
    // Moves on to the top of the next row of units, which the next Flush takes as its y.
    written_ += pendingRows_;
    pendingRows_ = 0;
  }

  // The caller's stream: flushed and written to, never closed here.
  std::FILE* file_;
  std::string name_;
  RasterInfo source_;
  std::uint32_t width_, height_;
  int quality_;
  // Receives libtiff's first message; libtiff and the sink hold its address, so it must stay in
  // place as long as tif_ is open.
  std::string error_;
  Sink sink_;
  std::FILE* temporary_ = nullptr;
  TIFF* tif_ = nullptr;
  bool tiled_ = false;
  std::uint32_t unitWidth_ = 0, unitHeight_ = 1;
  int planes_ = 1;
  std::size_t rowBytes_ = 0, packedRowBytes_ = 0;
  // One buffer a plane, each with room for a full row of units in unpacked rows.
  std::vector<std::vector<unsigned char>> pending_;
  std::uint32_t pendingRows_ = 0, written_ = 0;
  std::vector<unsigned char> unit_;
};

}  // namespace

// The stream must stay open until Finish has returned. Throws std::runtime_error if the output
// cannot be set up.
std::unique_ptr<Writer> OpenTiffWriter(std::FILE* file, const std::string& name,
                                       const RasterInfo& source, std::uint32_t width,
                                       std::uint32_t height, const WriteOptions& options) {
  return std::make_unique<TiffWriter>(file, name, source, width, height, options.quality);
}

}  // namespace qzxf_cli
