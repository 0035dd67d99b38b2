// tools/qzxf-stretch/tiff_writer.cpp
//
// The TIFF writer, through libtiff: the result is encoded a row of tiles or a strip at a time as
// its bands arrive (a row of tiles on several threads), a page for each page of the source. It
// keeps the source's layout (tiles of the same size, or strips of as many rows), compression
// (none, LZW, Deflate, ZSTD, LZMA, PackBits, JPEG, CCITT group 4 for 1-bit), predictor, planar
// configuration, photometric interpretation, sample format, extra samples, palette,
// resolution, ICC profile, description, software and the tags of tiff_io.h, unless the options
// say otherwise; from another format it gets Deflate, strips, the source's colour, alpha as
// unassociated alpha, and the same tags where it had them.
#include <fcntl.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "arguments.h"
#include "raster.h"
#include "samples.h"
#include "tiff_io.h"

namespace qzxf_cli {
namespace {

// The output as libtiff sees it: a descriptor written and read back with pwrite and pread (the
// directory is written last and may be read again), or for a stream a temporary file copied out
// at the end.
struct Sink {
  // The descriptor's own offset is not used by pread and pwrite, so the position libtiff believes
  // it is at lives in this struct, next to the end of what was written.
  int fd = -1;
  std::uint64_t at = 0;
  std::uint64_t size = 0;
  // libtiff's write callback can only report that it failed, so the cause is kept here for Failed
  // to put into words.
  int writeErrno = 0;
  std::string* error;
};

// At the end of the file this returns fewer bytes than asked, or none, and the position moves only
// by what was really read.
extern "C" tmsize_t SinkRead(thandle_t h, void* out, tmsize_t n) {
  Sink* s = static_cast<Sink*>(h);
  const ssize_t got = pread(s->fd, out, static_cast<std::size_t>(n), static_cast<off_t>(s->at));
  if (got > 0) {
    s->at += static_cast<std::uint64_t>(got);
  }
  return got;
}
// pwrite may take only part of the data, so it is called until all n bytes are out; libtiff then
// sees either the full count or -1.
extern "C" tmsize_t SinkWrite(thandle_t h, void* data, tmsize_t n) {
  Sink* s = static_cast<Sink*>(h);
  const unsigned char* p = static_cast<const unsigned char*>(data);
  tmsize_t done = 0;
  while (done < n) {
    const ssize_t put =
        pwrite(s->fd, p + done, static_cast<std::size_t>(n - done), static_cast<off_t>(s->at));
    if (put <= 0) {
      // A write that takes nothing sets no errno. It is counted as a full disk, which also keeps
      // the loop from running forever.
      s->writeErrno = put < 0 ? errno : ENOSPC;
      return -1;
    }
    done += put;
    s->at += static_cast<std::uint64_t>(put);
  }
  // libtiff goes back to fill in offsets it left open earlier. Such a write ends before the known
  // end and must not shrink the size that SEEK_END and SinkSize rely on.
  s->size = std::max(s->size, s->at);
  return done;
}
extern "C" toff_t SinkSeek(thandle_t h, toff_t offset, int whence) {
  Sink* s = static_cast<Sink*>(h);
  const std::uint64_t base = whence == SEEK_CUR ? s->at : whence == SEEK_END ? s->size : 0;
  // The offset is unsigned, so a step back arrives as a huge number and the sum wraps to the right
  // place: at 100, a step of -10 gives 90. Seeking past the end leaves the size alone until
  // something is written there.
  s->at = base + offset;
  return s->at;
}
extern "C" toff_t SinkSize(thandle_t h) {
  return static_cast<Sink*>(h)->size;
}

// A tile encoded on its own, by one thread: libtiff's codec run on a file in memory, whose one
// tile's bytes are then written raw into the result.
struct Memory {
  // The file's contents from byte 0, its header included; the vector's size serves as the file
  // size.
  std::vector<unsigned char> bytes;
  std::uint64_t at = 0;
};
// Reports end of file, since a file that holds one freshly encoded tile has nothing that needs
// reading back.
extern "C" tmsize_t MemoryRead(thandle_t, void*, tmsize_t) {
  return 0;
}
extern "C" tmsize_t MemoryWrite(thandle_t h, void* data, tmsize_t n) {
  Memory* m = static_cast<Memory*>(h);
  const std::size_t end = static_cast<std::size_t>(m->at) + static_cast<std::size_t>(n);
  // Grows only when the write ends past the current end, so going back over earlier bytes keeps
  // what follows them. With 8 bytes held, 4 bytes written at 4 end at 8 and change no size. A gap
  // left by a seek is filled with zeros by resize.
  if (m->bytes.size() < end) {
    m->bytes.resize(end);
  }
  std::memcpy(m->bytes.data() + m->at, data, static_cast<std::size_t>(n));
  m->at = end;
  return n;
}
extern "C" toff_t MemorySeek(thandle_t h, toff_t offset, int whence) {
  Memory* m = static_cast<Memory*>(h);
  const std::uint64_t base = whence == SEEK_CUR ? m->at : whence == SEEK_END ? m->bytes.size() : 0;
  m->at = base + offset;
  return m->at;
}
extern "C" toff_t MemorySize(thandle_t h) {
  return static_cast<Memory*>(h)->bytes.size();
}

// For a page, Plan chooses codec, predictor and layout, SetTags puts them into the open directory
// and Buffers sizes the memory to match; each relies on the one before. WriteRows then gathers
// rows and Flush encodes them. AddPage and AddLevel first close the directory before theirs, and
// Finish closes the last, so all rows of a page must be in before the next of these calls.
class TiffWriter : public Writer {
 public:
  TiffWriter(std::FILE* file, const std::string& name, const RasterInfo& source,
             std::uint32_t width, std::uint32_t height, const WriteOptions& options)
      : file_(file),
        name_(name),
        source_(source),
        width_(width),
        height_(height),
        options_(options) {
    sink_.error = &error_;
    // Whatever stdio still holds must reach the descriptor before its position is read, because
    // from here on the writes go around the stream's buffer.
    std::fflush(file);
    sink_.fd = fileno(file);
    // This fails on a pipe, and the negative result selects the temporary file below.
    const off_t start = lseek(sink_.fd, 0, SEEK_CUR);
    // Each page after the first links itself to the directory before, which libtiff reads back.
    const int access = fcntl(sink_.fd, F_GETFL);
    const bool writeOnly = access >= 0 && (access & O_ACCMODE) == O_WRONLY;
    if (start < 0 || (writeOnly && source.tiff && source.tiff->keptPages > 1)) {
      // Not seekable, or not readable: made in a temporary file first.
      temporary_ = std::tmpfile();
      if (!temporary_) {
        Fail(std::string("cannot make a temporary file: ") + std::strerror(errno));
      }
      sink_.fd = fileno(temporary_);
    } else {
      sink_.at = static_cast<std::uint64_t>(start);
      sink_.size = sink_.at;
    }
    // This has to come before the file is opened: MayPassClassicLimit computes from the codec and
    // unit size chosen here.
    Plan();
    // Classic or BigTIFF is settled in the header when the file is opened and cannot change once
    // pages are in it, which is why the size is estimated ahead, later pages included.
    tif_ = OpenTiff(&sink_, name.c_str(), options.bigTiff || MayPassClassicLimit() ? "w8" : "w",
                    SinkRead, SinkWrite, SinkSeek, SinkSize, &error_);
    try {
      if (!tif_) {
        Failed();
      }
      SetTags();
      // libtiff hangs the next subIfds directories written after this page beneath it instead of
      // chaining them as pages, so that many levels have to follow directly.
      if (options.subIfds > 0) {
        // Their offsets are filled in as libtiff writes them, after this page.
        const std::vector<toff_t> offsets(static_cast<std::size_t>(options.subIfds), 0);
        TIFFSetField(tif_, TIFFTAG_SUBIFD, static_cast<std::uint16_t>(options.subIfds),
                     offsets.data());
      }
    } catch (...) {
      // No destructor runs for a constructor that throws.
      if (tif_) {
        TIFFCleanup(tif_);
      }
      if (temporary_) {
        std::fclose(temporary_);
      }
      throw;
    }
    Buffers();
  }
  ~TiffWriter() override {
    // TIFFCleanup may still flush through sink_, so the handle is released before the temporary
    // file whose descriptor sink_ uses. After a completed Finish tif_ is null and this is skipped.
    if (tif_) {
      TIFFCleanup(tif_);
    }
    if (temporary_) {
      std::fclose(temporary_);
    }
  }

  // Takes one pointer per plane, each to rows of rowBytes_ bytes. The number of rows per call is
  // free and need not match the unit height.
  void WriteRows(const std::vector<const unsigned char*>& planes, std::uint32_t rows) override {
    for (std::uint32_t y = 0; y < rows; ++y) {
      for (int p = 0; p < planes_; ++p) {
        std::memcpy(pending_[static_cast<std::size_t>(p)].data() + pendingRows_ * rowBytes_,
                    planes[static_cast<std::size_t>(p)] + y * rowBytes_, rowBytes_);
      }
      // The second test catches the short last row of units. With 1000 rows in units of 256, Flush
      // runs after rows 256, 512 and 768, and then at 1000 with 232 rows pending.
      if (++pendingRows_ == unitHeight_ || written_ + pendingRows_ == height_) {
        Flush();
      }
    }
  }

  bool AddPage(const RasterInfo& source, std::uint32_t width, std::uint32_t height) override {
    // The finished page's directory goes out first, since the members and tags set below replace
    // the ones that describe it.
    if (!TIFFWriteDirectory(tif_)) {
      Failed();
    }
    source_ = source;
    width_ = width;
    height_ = height;
    written_ = 0;
    pendingRows_ = 0;
    // Plan sets a predictor only where one applies and never clears it, so the last page's would
    // otherwise carry over to this one.
    predictor_ = 0;
    Plan();
    SetTags();
    Buffers();
    return true;
  }

  // Adds a reduced level whose tiles were already encoded into a TIFF of their own. They are
  // copied raw, by tile number, so that file must have the tile size, codec and predictor that
  // Plan arrives at here. Nothing is decoded, so JPEG tiles lose no further quality. The row
  // buffers and counters are left as they were, so WriteRows may follow only after AddPage.
  bool AddLevel(const RasterInfo& source, std::uint32_t width, std::uint32_t height,
                std::FILE* tiles) override {
    if (!TIFFWriteDirectory(tif_)) {
      Failed();
    }
    source_ = source;
    width_ = width;
    height_ = height;
    predictor_ = 0;
    Plan();
    SetTags();
    TIFFSetField(tif_, TIFFTAG_SUBFILETYPE, FILETYPE_REDUCEDIMAGE);
    // The level is read through the descriptor, which does not see bytes still waiting in the
    // stream's buffer.
    std::fflush(tiles);
    Sink in;
    std::string error;
    in.error = &error;
    in.fd = fileno(tiles);
    const off_t size = lseek(in.fd, 0, SEEK_END);
    in.size = size > 0 ? static_cast<std::uint64_t>(size) : 0;
    TIFF* from = OpenTiff(&in, name_.c_str(), "r", SinkRead, SinkWrite, SinkSeek, SinkSize, &error);
    if (!from) {
      Fail("cannot read a reduced level back: " + error);
    }
    // Fail and Failed throw, and this releases the handle on those paths too. It is declared after
    // the Sink and the error text that the handle points to, so it goes before them. The stream
    // itself stays open for the caller.
    std::unique_ptr<TIFF, void (*)(TIFF*)> closer(from, TIFFCleanup);
    std::uint32_t count = 0;
    void* tables = nullptr;
    // JPEG tiles may leave their quantization and Huffman tables to this one tag. Without it in
    // the new directory the copied tiles could not be decoded.
    if (TIFFGetField(from, TIFFTAG_JPEGTABLES, &count, &tables) == 1) {
      TIFFSetField(tif_, TIFFTAG_JPEGTABLES, count, tables);
    }
    std::vector<unsigned char> bytes;
    for (std::uint32_t tile = 0, n = TIFFNumberOfTiles(from); tile < n; ++tile) {
      bytes.resize(static_cast<std::size_t>(TIFFGetStrileByteCount(from, tile)));
      const tmsize_t got =
          TIFFReadRawTile(from, tile, bytes.data(), static_cast<tmsize_t>(bytes.size()));
      if (got < 0) {
        Fail("cannot read a reduced level back: " + error);
      }
      if (TIFFWriteRawTile(tif_, tile, bytes.data(), got) < 0) {
        Failed();
      }
    }
    return true;
  }

  void Finish(const RasterInfo&) override {
    if (!TIFFWriteDirectory(tif_)) {
      Failed();
    }
    // Released before the copy below, so that anything libtiff still flushes is in the temporary
    // file by then. The null pointer keeps the destructor from releasing it a second time.
    TIFFCleanup(tif_);
    tif_ = nullptr;
    if (temporary_) {
      // Copied out to the stream.
      char chunk[65536];
      std::uint64_t at = 0;
      for (;;) {
        // Reads from byte 0 by explicit position, wherever the last write to the file ended.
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
      // Cleared so that a value left by an earlier call is not reported as the cause; if fflush
      // fails without setting one, EIO is named instead.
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
  // The system's reason comes first because it is the most exact, then libtiff's message, then a
  // general text when neither was recorded.
  [[noreturn]] void Failed() const {
    Fail("cannot write: " + (sink_.writeErrno ? std::string(std::strerror(sink_.writeErrno))
                             : error_.empty() ? std::string("libtiff failed")
                                              : error_));
  }

  // Called once for each directory, after Plan. The order matters to libtiff: the codec's own
  // tags, such as the predictor and the JPEG settings, are known only once the compression is set,
  // and the extra samples and colour map are taken against the sample count and depth set before
  // them.
  void SetTags() {
    const RasterInfo& r = source_;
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
        photometric = t ? t->photometric : PHOTOMETRIC_MINISBLACK;
        break;
      default:
        photometric = PHOTOMETRIC_RGB;
        break;
    }
    // Only the JPEG codec turns RGB rows into YCbCr by itself. Under any other codec the samples
    // are stored as they come, so the tag has to say RGB.
    if (r.colour == RasterInfo::kYCbCr && compression_ != COMPRESSION_JPEG) {
      photometric = PHOTOMETRIC_RGB;
    }
    TIFFSetField(tif_, TIFFTAG_PHOTOMETRIC, photometric);
    TIFFSetField(tif_, TIFFTAG_COMPRESSION, compression_);
    if (predictor_ > 1) {
      TIFFSetField(tif_, TIFFTAG_PREDICTOR, predictor_);
    }
    if (compression_ == COMPRESSION_JPEG) {
      if (photometric == PHOTOMETRIC_YCBCR) {
        if (t && t->subsampling.size() == 2) {
          TIFFSetField(tif_, TIFFTAG_YCBCRSUBSAMPLING, t->subsampling[0], t->subsampling[1]);
        }
        // Tells the codec that the rows it gets are RGB, so that it does the conversion and the
        // subsampling itself.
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
      // libtiff reads exactly this many entries from each of the three arrays, 256 for 8 bits, so
      // a shorter palette is filled up with zeros. The palette is stored as triples: the green of
      // entry 2 is at 3 * 2 + 1 = 7.
      const std::size_t entries = std::size_t{1} << r.bitsPerSample;
      std::vector<std::uint16_t> map[3];
      for (std::size_t i = 0; i < entries; ++i) {
        for (int c = 0; c < 3; ++c) {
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
      // Scaled, the physical size stays: more pixels to the inch.
      const bool scale = options_.scaleResolution;
      // A source 1000 pixels wide at 300 to the inch, written 2000 wide, gets 300 * 2000 / 1000 =
      // 600.
      TIFFSetField(tif_, TIFFTAG_XRESOLUTION,
                   static_cast<float>(scale ? r.xResolution * width_ / r.width : r.xResolution));
      TIFFSetField(tif_, TIFFTAG_YRESOLUTION,
                   static_cast<float>(scale ? r.yResolution * height_ / r.height : r.yResolution));
    }
    if (!r.icc.empty()) {
      TIFFSetField(tif_, TIFFTAG_ICCPROFILE, static_cast<std::uint32_t>(r.icc.size()),
                   r.icc.data());
    }
    // Carries both sizes and the mirroring, so that the description and the copied tags can be
    // fitted to the new image.
    const TiffGeometry geometry{r.width, r.height,         width_,
                                height_, options_.mirrorX, options_.mirrorY};
    std::string note;
    const std::string description =
        DescriptionFor(r.description, geometry, r.channels, !t || t->keptPages == t->pages, &note);
    // A note is only a message to the user; writing goes on with the description that was
    // returned.
    if (!note.empty()) {
      std::fprintf(stderr, "qzxf-stretch: %s: %s\n", name_.c_str(), note.c_str());
    }
    if (!description.empty()) {
      TIFFSetField(tif_, TIFFTAG_IMAGEDESCRIPTION, description.c_str());
    }
    if (!r.software.empty()) {
      TIFFSetField(tif_, TIFFTAG_SOFTWARE, r.software.c_str());
    }
    if (t && t->tags) {
      WriteTiffTags(tif_, *t->tags, geometry);
    }
    WriteTiffXmp(tif_, r.xmp);
    // Setting a tile size is what makes libtiff treat the directory as tiled, so strips must leave
    // both tile tags unset.
    if (tiled_) {
      TIFFSetField(tif_, TIFFTAG_TILEWIDTH, unitWidth_);
      TIFFSetField(tif_, TIFFTAG_TILELENGTH, unitHeight_);
    } else {
      TIFFSetField(tif_, TIFFTAG_ROWSPERSTRIP, unitHeight_);
    }
    if (compression_ == COMPRESSION_JPEG) {
      // A setting of the codec and not a tag in the file, so it has to be given again for each
      // directory.
      TIFFSetField(tif_, TIFFTAG_JPEGQUALITY, options_.quality);
    }
  }

  // The rows gathered until a row of units is complete, and one unit packed.
  void Buffers() {
    // Needs the unit size from Plan. Each plane gets a buffer for one row of units: 1000 pixels of
    // 3 bytes and 256 rows make 768,000 bytes.
    planes_ = source_.Planes();
    rowBytes_ = static_cast<std::size_t>(width_) * source_.PixelBytes();
    // Rows gather until a row of units is complete.
    pending_.resize(static_cast<std::size_t>(planes_));
    for (auto& p : pending_) {
      p.resize(rowBytes_ * unitHeight_);
    }
    const int bits = source_.bitsPerSample;
    const std::size_t samplesPerPixel = source_.separatePlanes ? 1 : source_.channels;
    // Bits are rounded up to whole bytes for each row: a 1-bit gray tile 100 pixels wide takes
    // (100 + 7) / 8 = 13 bytes. The unit's width counts here, not the image's, so a tile at the
    // right edge has room for its padding.
    packedRowBytes_ = (static_cast<std::size_t>(unitWidth_) * samplesPerPixel * bits + 7) / 8;
    unit_.resize(packedRowBytes_ * unitHeight_);
  }

  // The compression, predictor and layout, checked against the samples before anything is
  // written.
  void Plan() {
    // Codec first, then predictor, then layout, since the predictor depends on the codec and the
    // height of a strip can too.
    const RasterInfo& r = source_;
    const RasterInfo::Tiff* t = r.tiff.get();
    static const struct {
      const char* name;
      int code;
    } kCodecs[] = {{"none", COMPRESSION_NONE},
                   {"lzw", COMPRESSION_LZW},
                   {"deflate", COMPRESSION_ADOBE_DEFLATE},
                   {"zstd", COMPRESSION_ZSTD},
                   {"jpeg", COMPRESSION_JPEG},
                   {"packbits", COMPRESSION_PACKBITS}};
    compression_ = t ? t->compression : COMPRESSION_ADOBE_DEFLATE;
    // A name in the options wins over the source's codec; one that matches no entry leaves
    // compression_ as it was.
    for (const auto& codec : kCodecs) {
      if (options_.tiffCompression == codec.name) {
        compression_ = codec.code;
      }
    }
    // Codecs such as ZSTD and LZMA are optional when libtiff is built, so a source may use one
    // that this library cannot write.
    if (!TIFFIsCODECConfigured(static_cast<std::uint16_t>(compression_))) {
      Fail("libtiff here cannot write compression " + std::to_string(compression_));
    }
    // A lossy codec would also turn palette indexes into neighbouring numbers, which can stand for
    // quite different colours.
    if (compression_ == COMPRESSION_JPEG &&
        (r.bitsPerSample != 8 || r.sample != RasterInfo::kUnsigned ||
         r.colour == RasterInfo::kPalette)) {
      Fail("JPEG compression holds 8-bit unsigned samples without a palette, not those of " +
           r.Describe());
    }
    if ((compression_ == COMPRESSION_CCITTFAX3 || compression_ == COMPRESSION_CCITTFAX4) &&
        (r.bitsPerSample != 1 || r.channels != 1)) {
      Fail("CCITT compression holds 1-bit gray only, not " + r.Describe());
    }
    // The source's predictor where the codec takes one: horizontal differencing of 8 bits and
    // more, the floating-point one of floating-point samples.
    const int predictor = t ? t->predictor : 0;
    const bool predicts = compression_ == COMPRESSION_LZW ||
                          compression_ == COMPRESSION_ADOBE_DEFLATE ||
                          compression_ == COMPRESSION_DEFLATE || compression_ == COMPRESSION_ZSTD ||
                          compression_ == COMPRESSION_LZMA;
    // Otherwise predictor_ stays 0 and no predictor tag is written: a 1-bit source marked with
    // horizontal differencing, say, goes out without it.
    if (predicts && ((predictor == PREDICTOR_HORIZONTAL && r.bitsPerSample >= 8) ||
                     (predictor == PREDICTOR_FLOATINGPOINT && r.sample == RasterInfo::kFloat))) {
      predictor_ = predictor;
    }
    // A tile width in the options beats the request for strips, and that beats the source's
    // layout. Without a tile width, tiled_ can be true only when t is set, which the two lines
    // below count on.
    tiled_ = options_.tileWidth ? true : options_.strips ? false : t && t->tiled;
    if (tiled_) {
      unitWidth_ = options_.tileWidth ? options_.tileWidth : t->tileWidth;
      unitHeight_ = options_.tileWidth ? options_.tileHeight : t->tileHeight;
    } else {
      unitWidth_ = width_;
      // The source's strips, or strips of about 64 KiB (JPEG: a multiple of 16 rows).
      std::uint32_t rows = t && !t->tiled ? t->rowsPerStrip : 0;
      if (rows == 0 || rows > height_) {
        const std::uint64_t rowBytes = (static_cast<std::uint64_t>(width_) * r.channels *
                                            static_cast<std::uint64_t>(r.bitsPerSample) +
                                        7) /
                                       8;
        // For 1000 pixels of 8-bit RGB a row is 3000 bytes, so a strip gets 65536 / 3000 = 21
        // rows. A row longer than 64 KiB would give 0 and is raised to 1.
        rows = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(
            (std::uint64_t{64} << 10) / std::max<std::uint64_t>(rowBytes, 1), 1, height_));
      }
      // libtiff refuses JPEG strips that cut through a block row, which is 16 rows high with 2:1
      // vertical subsampling, unless one strip holds the whole image. The 21 rows above become 32.
      if (compression_ == COMPRESSION_JPEG && rows % 16 != 0 && rows != height_) {
        rows = std::min(height_, (rows + 15) / 16 * 16);
      }
      unitHeight_ = std::min(rows, height_);
    }
  }

  // Whether the file could pass a classic TIFF's 4 GiB: the codec's worst case on the whole
  // image (incompressible data grows under every codec), its units' offsets and the tags.
  bool MayPassClassicLimit() const {
    const RasterInfo& r = source_;
    const std::uint64_t samplesPerPixel = r.separatePlanes ? 1 : r.channels;
    // The same sum as packedRowBytes_, made again here because Buffers has not run when the
    // constructor asks.
    const std::uint64_t unitRowBytes =
        (std::uint64_t{unitWidth_} * samplesPerPixel * r.bitsPerSample + 7) / 8;
    // Part units count as whole ones: 1000 by 600 pixels in tiles of 256 make 4 * 3 = 12 for each
    // plane.
    const std::uint64_t units = (std::uint64_t{width_} + unitWidth_ - 1) / unitWidth_ *
                                ((std::uint64_t{height_} + unitHeight_ - 1) / unitHeight_) *
                                static_cast<std::uint64_t>(r.Planes());
    // A tile is written whole, its padding too.
    const std::uint64_t raw =
        units * unitRowBytes * (tiled_ ? unitHeight_ : std::min(unitHeight_, height_));
    const std::uint64_t worst = WorstCompressedBytes(compression_, raw, units, unitHeight_);
    // Eight bytes a unit cover a 4-byte offset and a 4-byte length; the added 1 MiB leaves room
    // for the remaining tags.
    std::uint64_t tags = r.icc.size() + r.description.size() + r.exif.size() + r.xmp.size() +
                         units * 8 + (std::uint64_t{1} << 20);
    double pages = 1;
    if (const RasterInfo::Tiff* t = r.tiff.get()) {
      if (t->tags) {
        tags += t->tags->iptc.size() + t->tags->photoshop.size() + t->tags->gdalMetadata.size() +
                t->tags->geoAscii.size();
      }
      // The later pages, taken to be stretched as this one: its worst case as many times over
      // as their samples are to its.
      const double first =
          static_cast<double>(r.width) * r.height * ((r.channels * r.bitsPerSample + 7) / 8);
      // If the kept pages hold three times the samples of this one, the estimate is tripled; it is
      // never taken below one page.
      if (t->keptPages > 1 && first > 0) {
        pages = std::max(1.0, static_cast<double>(t->keptBytes) / first);
      }
    }
    // Classic offsets are 32 bits wide. The product is compared as a double, so a large page count
    // cannot wrap it back under the limit.
    return static_cast<double>(worst + tags) * pages > 4294967295.0;
  }

  // The gathered rows, encoded as a row of units.
  void Flush() {
    if (EncodesSideBySide()) {
      FlushSideBySide();
      return;
    }
    // The rows already encoded give the image row at which this row of units begins.
    const std::uint32_t y = written_;
    const std::size_t samplesPerPixel = source_.separatePlanes ? 1 : source_.channels;
    const int pixelBytes = source_.PixelBytes();
    for (int p = 0; p < planes_; ++p) {
      const unsigned char* rows = pending_[static_cast<std::size_t>(p)].data();
      // For strips the unit is as wide as the image, so this runs once for each plane.
      for (std::uint32_t x = 0; x < width_; x += unitWidth_) {
        const std::uint32_t w = std::min(unitWidth_, width_ - x);
        // unit_ is used again for each unit. Cleared, the padding right of the image and below its
        // last row is zero instead of the remains of the tile before.
        std::fill(unit_.begin(), unit_.end(), 0);
        for (std::uint32_t r = 0; r < pendingRows_; ++r) {
          const unsigned char* in = rows + r * rowBytes_ + static_cast<std::size_t>(x) * pixelBytes;
          unsigned char* out = unit_.data() + r * packedRowBytes_;
          // Samples under 8 bits are gathered unpacked and are joined into bits only here, each
          // row starting on a new byte.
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
        // libtiff finds the unit's number from the pixel position; the plane counts only when
        // planes are stored separately.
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
    written_ += pendingRows_;
    pendingRows_ = 0;
  }

  // Tiles of codecs whose data stands alone (no tables shared in the directory) are encoded by
  // several threads at once, a row of tiles at a time.
  bool EncodesSideBySide() const {
    const int c = compression_;
    // A single tile in the row leaves nothing to share out, so it takes the plain path in Flush,
    // as do strips and the codecs not named here.
    return tiled_ && options_.threads > 1 && (width_ > unitWidth_ || planes_ > 1) &&
           (c == COMPRESSION_ADOBE_DEFLATE || c == COMPRESSION_DEFLATE || c == COMPRESSION_ZSTD ||
            c == COMPRESSION_LZW || c == COMPRESSION_LZMA || c == COMPRESSION_PACKBITS);
  }

  // Works in three steps: this thread cuts the gathered rows into padded tiles, several threads
  // encode them, each into its own slot, and this thread writes them. tif_ is touched only by this
  // thread, as a libtiff handle must not be used by two at once.
  void FlushSideBySide() {
    const std::uint32_t y = written_;
    const std::size_t samplesPerPixel = source_.separatePlanes ? 1 : source_.channels;
    const int pixelBytes = source_.PixelBytes();
    // Rounds up without the sum passing 32 bits: 1000 pixels in tiles of 256 give 999 / 256 + 1 =
    // 4.
    const std::uint32_t across = (width_ - 1) / unitWidth_ + 1;
    const std::size_t count = static_cast<std::size_t>(across) * planes_;
    std::vector<std::vector<unsigned char>> tiles(count);
    for (std::size_t i = 0; i < count; ++i) {
      // The tiles of one plane lie together, from left to right. With 4 across, index 6 is plane 6
      // / 4 = 1 and column 6 % 4 = 2, which starts at pixel 512.
      const std::uint32_t x = static_cast<std::uint32_t>(i % across) * unitWidth_;
      const unsigned char* rows = pending_[i / across].data();
      const std::uint32_t w = std::min(unitWidth_, width_ - x);
      tiles[i].assign(unit_.size(), 0);
      for (std::uint32_t r = 0; r < pendingRows_; ++r) {
        const unsigned char* in = rows + r * rowBytes_ + static_cast<std::size_t>(x) * pixelBytes;
        unsigned char* out = tiles[i].data() + r * packedRowBytes_;
        if (source_.bitsPerSample < 8) {
          PackSamples(in, w * samplesPerPixel, source_.bitsPerSample, out);
        } else {
          std::memcpy(out, in, static_cast<std::size_t>(w) * pixelBytes);
        }
      }
    }
    // One text for each tile, so the threads share no string and need no lock. Errors are handed
    // over this way because an exception that leaves a std::thread ends the process.
    std::vector<std::string> failures(count);
    std::atomic<std::size_t> next{0};
    auto work = [&] {
      // fetch_add gives each index to one thread only, and a thread that finishes early simply
      // takes the next tile.
      for (std::size_t i; (i = next.fetch_add(1)) < count;) {
        tiles[i] = EncodeAlone(tiles[i], &failures[i]);
      }
    };
    std::vector<std::thread> threads;
    // One less, because this thread works too: 4 tiles with 8 threads allowed start 3 helpers.
    const std::size_t helpers = std::min<std::size_t>(count, options_.threads) - 1;
    for (std::size_t t = 0; t < helpers; ++t) {
      threads.emplace_back(work);
    }
    work();
    for (std::thread& t : threads) {
      t.join();
    }
    // Written by index after all threads have joined, so the order of the tiles in the file does
    // not depend on which was encoded first.
    for (std::size_t i = 0; i < count; ++i) {
      if (!failures[i].empty()) {
        Fail("cannot encode a tile: " + failures[i]);
      }
      const std::uint32_t x = static_cast<std::uint32_t>(i % across) * unitWidth_;
      const std::uint32_t tile =
          TIFFComputeTile(tif_, x, y, 0, static_cast<std::uint16_t>(i / across));
      if (TIFFWriteRawTile(tif_, tile, tiles[i].data(), static_cast<tmsize_t>(tiles[i].size())) <
          0) {
        Failed();
      }
    }
    written_ += pendingRows_;
    pendingRows_ = 0;
  }

  // One packed tile's bytes as the result's codec and predictor encode them.
  std::vector<unsigned char> EncodeAlone(const std::vector<unsigned char>& tile,
                                         std::string* failure) const {
    // Each call has its own file and handle and only reads the writer's members, so several can
    // run at once.
    Memory memory;
    // Opened for writing without a byte order, like the result itself, so both use the machine's
    // own and the encoded samples fit there unchanged.
    TIFF* t = OpenTiff(&memory, name_.c_str(), "w", MemoryRead, MemoryWrite, MemorySeek, MemorySize,
                       failure);
    if (!t) {
      return {};
    }
    const RasterInfo& r = source_;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, unitWidth_);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, unitHeight_);
    TIFFSetField(t, TIFFTAG_TILEWIDTH, unitWidth_);
    TIFFSetField(t, TIFFTAG_TILELENGTH, unitHeight_);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, r.bitsPerSample);
    // A tile of a separate plane is described as an image of one sample. This matters to
    // horizontal differencing, which subtracts the same sample of the pixel before and so steps by
    // this count.
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, r.separatePlanes ? 1 : r.channels);
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT,
                 r.sample == RasterInfo::kSigned  ? SAMPLEFORMAT_INT
                 : r.sample == RasterInfo::kFloat ? SAMPLEFORMAT_IEEEFP
                                                  : SAMPLEFORMAT_UINT);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // The codecs that come this way do not look at the colour, so one value serves for every
    // source.
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_COMPRESSION, compression_);
    if (predictor_ > 1) {
      TIFFSetField(t, TIFFTAG_PREDICTOR, predictor_);
    }
    std::vector<unsigned char> encoded;
    if (TIFFWriteEncodedTile(t, 0, const_cast<unsigned char*>(tile.data()),
                             static_cast<tmsize_t>(tile.size())) >= 0) {
      // The tile lies behind the file's header, so its place is asked for. Only its bytes are
      // taken, and only if the whole range is within what was written.
      const std::uint64_t at = TIFFGetStrileOffset(t, 0);
      const std::uint64_t n = TIFFGetStrileByteCount(t, 0);
      if (at + n <= memory.bytes.size()) {
        encoded.assign(memory.bytes.begin() + static_cast<std::ptrdiff_t>(at),
                       memory.bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
      }
    }
    // The caller looks only at the failure text, so an empty result has to leave one even when
    // libtiff said nothing.
    if (encoded.empty() && failure->empty()) {
      *failure = "libtiff failed";
    }
    // This may still write to the memory file, which lives until the function returns; the tile's
    // bytes were copied out before.
    TIFFCleanup(t);
    return encoded;
  }

  // Borrowed from the caller: it is written to and flushed here, but not closed.
  std::FILE* file_;
  std::string name_;
  // Describes the page being written and is replaced by AddPage and AddLevel. Its width and height
  // are the source's; width_ and height_ are the result's.
  RasterInfo source_;
  std::uint32_t width_, height_;
  WriteOptions options_;
  std::string error_;
  // The open handle keeps the address of this member, so the writer must stay where it was built
  // for as long as tif_ is open.
  Sink sink_;
  std::FILE* temporary_ = nullptr;
  TIFF* tif_ = nullptr;
  bool tiled_ = false;
  int compression_ = COMPRESSION_NONE;
  int predictor_ = 0;
  // For strips the width is the image's and the height is the rows in a strip.
  std::uint32_t unitWidth_ = 0, unitHeight_ = 1;
  int planes_ = 1;
  std::size_t rowBytes_ = 0, packedRowBytes_ = 0;
  std::vector<std::vector<unsigned char>> pending_;
  // Rows gathered but not yet encoded, and rows already encoded. Together they count the rows
  // received for the page, and the last Flush comes when they reach height_.
  std::uint32_t pendingRows_ = 0, written_ = 0;
  std::vector<unsigned char> unit_;
};

}  // namespace

std::unique_ptr<Writer> OpenTiffWriter(std::FILE* file, const std::string& name,
                                       const RasterInfo& source, std::uint32_t width,
                                       std::uint32_t height, const WriteOptions& options) {
  // The constructor does the planning and opens the file, so samples the codec cannot hold, or a
  // file that cannot be opened, end in an exception here instead of a null pointer.
  return std::make_unique<TiffWriter>(file, name, source, width, height, options);
}

}  // namespace qzxf_cli
