// tools/qzxf-stretch/png_format.cpp
//
// PNG behind the Reader and Writer interface, on png_io.h. A PNG read and written again keeps
// every chunk png_io keeps; from another format, the PNG gets the colour type and depth of the
// source, its palette, pHYs from the resolution, iCCP from the ICC profile, tEXt Description and
// Software, and eXIf. Rows are decoded in order into a RowStore as the bands need them.
#include <zlib.h>

#include <cstring>
#include <stdexcept>

#include "arguments.h"
#include "raster.h"
#include "row_store.h"
#include "samples.h"

namespace qzxf_cli {
namespace {

// Turns PNG files into the program's RasterInfo terms and back, and moves pixel rows between the
// PNG codec and the resampler's bands. The reader parses the header when constructed; Source then
// starts row decoding, Prepare decodes forward as bands ask for rows, and Finish reads what is
// left, including the chunks after the image data. The PngInfo behind RasterInfo::png is shared by
// the copies of a RasterInfo, so chunks found that late still reach the writer. The writer emits
// the header and leading chunks on construction, so only the trailing ones wait for its Finish.
constexpr int kPngHaveIhdr = 0x01;  // libpng's chunk locations: before PLTE
constexpr int kPngHavePlte = 0x02;  // after PLTE, before the image data

std::uint32_t Big32(const unsigned char* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
void PutBig32(std::vector<unsigned char>& out, std::uint32_t v) {
  out.insert(out.end(), {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                         static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)});
}

// The zlib stream of an iCCP chunk, inflated; empty if it is broken.
std::vector<unsigned char> Inflate(const unsigned char* data, std::size_t size) {
  std::vector<unsigned char> out;
  z_stream z;
  std::memset(&z, 0, sizeof z);
  if (inflateInit(&z) != Z_OK) {
    return out;
  }
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(size);
  unsigned char buffer[16384];
  int status = Z_OK;
  // The cap of 64 MiB bounds a small chunk that expands enormously. Hitting it leaves the status
  // at Z_OK, and truncated input ends in an error status, so both fail the Z_STREAM_END test below
  // and give an empty result, not a partial profile.
  while (status == Z_OK && out.size() < (std::size_t{64} << 20)) {
    z.next_out = buffer;
    z.avail_out = sizeof buffer;
    status = inflate(&z, Z_NO_FLUSH);
    out.insert(out.end(), buffer, buffer + (sizeof buffer - z.avail_out));
  }
  inflateEnd(&z);
  if (status != Z_STREAM_END) {
    out.clear();
  }
  return out;
}

std::vector<unsigned char> Deflate(const std::vector<unsigned char>& data) {
  // compressBound is the worst case for this input, so the buffer suffices; compress2 then
  // replaces size with the real length, to which the vector is cut.
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::vector<unsigned char> out(size);
  if (compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), 9) != Z_OK) {
    throw std::runtime_error("cannot compress the ICC profile");
  }
  out.resize(size);
  return out;
}

// The common terms of a PNG's header and chunks.
RasterInfo FromPng(const PngInfo& p) {
  RasterInfo r;
  r.format = "PNG";
  r.width = p.width;
  r.height = p.height;
  r.channels = p.Channels();
  r.bitsPerSample = p.bitDepth;
  r.alpha = p.colorType == 4 || p.colorType == 6;
  r.colour = p.colorType == 3                       ? RasterInfo::kPalette
             : p.colorType == 2 || p.colorType == 6 ? RasterInfo::kRgb
                                                    : RasterInfo::kGray;
  for (unsigned char v : p.palette) {
    // Multiplying by 257 repeats the byte in both halves, so 0xFF becomes 0xFFFF and 0x80 becomes
    // 0x8080. ToPng's shift by 8 gets the original byte back.
    r.palette.push_back(static_cast<std::uint16_t>(v * 257));
  }
  for (const PngChunk& c : p.chunks) {
    const std::string name(c.name, 4);
    const std::vector<unsigned char>& d = c.data;
    if (name == "pHYs" && d.size() == 9) {
      // Unit byte 1 means pixels a metre, kept here as unit 3, pixels a centimetre: 2835 a metre
      // becomes 28.35. Any other unit byte keeps the bare ratio as unit 1.
      r.resolutionUnit = d[8] == 1 ? 3 : 1;
      const double scale = d[8] == 1 ? 0.01 : 1;
      r.xResolution = Big32(d.data()) * scale;
      r.yResolution = Big32(d.data() + 4) * scale;
    } else if (name == "iCCP") {
      const auto end = std::find(d.begin(), d.end(), 0);
      if (end != d.end() && end + 2 <= d.end()) {
        // The data is a name, its zero byte and a compression method byte; the zlib stream starts
        // two bytes after the end of the name.
        const std::size_t at = static_cast<std::size_t>(end - d.begin()) + 2;
        r.icc = Inflate(d.data() + at, d.size() - at);
      }
    } else if (name == "tEXt") {
      const auto end = std::find(d.begin(), d.end(), 0);
      const std::string key(d.begin(), end);
      // Without a zero byte the whole chunk is the key and the text is empty. When a key occurs
      // twice, the later chunk wins.
      const std::string text(end == d.end() ? end : end + 1, d.end());
      if (key == "Description") {
        r.description = text;
      } else if (key == "Software") {
        r.software = text;
      }
    } else if (name == "eXIf") {
      r.exif = d;
    }
  }
  r.png = std::make_shared<PngInfo>(p);
  return r;
}

// A PNG header and chunks for an image of another format; CannotHold has accepted it.
PngInfo ToPng(const RasterInfo& r) {
  PngInfo p;
  p.bitDepth = r.bitsPerSample;
  p.colorType = r.colour == RasterInfo::kPalette ? 3
                : r.colour == RasterInfo::kRgb || r.colour == RasterInfo::kYCbCr
                    ? (r.alpha ? 6 : 2)
                    : (r.alpha ? 4 : 0);
  for (std::size_t i = 0; i < r.palette.size() && i < 3 * 256; ++i) {
    p.palette.push_back(static_cast<unsigned char>(r.palette[i] >> 8));
  }
  // The location decides whether libpng writes the chunk before or after the palette; iCCP has to
  // precede PLTE.
  auto add = [&](const char* name, std::vector<unsigned char> data, int location) {
    PngChunk c;
    std::memcpy(c.name, name, 4);
    c.data = std::move(data);
    c.location = location;
    p.chunks.push_back(std::move(c));
  };
  if (!r.icc.empty()) {
    // Profile name, its terminator, then compression method 0 (deflate): the prefix that FromPng
    // skips.
    std::vector<unsigned char> data = {'I', 'C', 'C', ' ', 'P', 'r', 'o', 'f', 'i', 'l', 'e', 0, 0};
    const std::vector<unsigned char> packed = Deflate(r.icc);
    data.insert(data.end(), packed.begin(), packed.end());
    add("iCCP", std::move(data), kPngHaveIhdr);
  }
  if (r.resolutionUnit != 0 && r.xResolution > 0 && r.yResolution > 0) {
    // Pixels a metre, or with no unit the ratio alone.
    const double perMetre = r.resolutionUnit == 2 ? 100 / 2.54 : r.resolutionUnit == 3 ? 100 : 1;
    std::vector<unsigned char> data;
    // Adding 0.5 rounds to nearest: 300 an inch times 39.37 is about 11811.02, stored as 11811.
    PutBig32(data, static_cast<std::uint32_t>(r.xResolution * perMetre + 0.5));
    PutBig32(data, static_cast<std::uint32_t>(r.yResolution * perMetre + 0.5));
    data.push_back(r.resolutionUnit == 1 ? 0 : 1);
    add("pHYs", std::move(data), kPngHavePlte);
  }
  for (const auto& [key, text] :
       {std::pair<const char*, const std::string*>{"Description", &r.description},
        {"Software", &r.software}}) {
    if (!text->empty()) {
      // The extra 1 copies the key's terminating zero, which separates key and text in tEXt.
      std::vector<unsigned char> data(key, key + std::strlen(key) + 1);
      data.insert(data.end(), text->begin(), text->end());
      add("tEXt", std::move(data), kPngHavePlte);
    }
  }
  if (!r.exif.empty()) {
    add("eXIf", r.exif, kPngHavePlte);
  }
  return p;
}

// Source has to run before Prepare and Finish: it starts libpng's row decoding, learns the number
// of passes and sizes the buffers. Rows come strictly in order, with decoded_ as the next one to
// read.
class PngFormatReader : public Reader {
 public:
  PngFormatReader(const std::string& path, std::FILE* file)
      : path_(path), reader_(path, file), header_(&reader_.ReadInfo()) {
    info_ = FromPng(*header_);
  }
  const RasterInfo& info() const override { return info_; }

  void CheckClaims() override {
    const PngInfo& p = *info_.png;
    const std::int64_t sw = p.width, sh = p.height;
    // The bytes that the file's data must decode to, at the least: rows of packed samples after
    // a filter byte each, or with interlacing (rows of several passes) the samples alone.
    const int bitsPerPixel = p.Channels() * p.bitDepth;
    const std::int64_t packedBytes = p.interlaced
                                         ? SaturatingProduct(sw * bitsPerPixel, sh) / 8
                                         : SaturatingProduct(1 + (sw * bitsPerPixel + 7) / 8, sh);
    // Only interlaced images above 8 MiB are buffered. For other streams the limit stays unknown
    // (-1) and the check below is skipped; a short file then shows up while rows are read.
    if (p.interlaced && reader_.MaxDecodedBytes() < 0 && packedBytes > (std::int64_t{8} << 20)) {
      reader_.ReadAll();  // a stream: its size must be known before every row is allocated
    }
    const std::int64_t canHold = reader_.MaxDecodedBytes();
    // With 1000 bytes left the limit is 1032 * 1001 = 1033032 bytes, so a claimed 2000x2000 RGB
    // image of 8 bits, (1 + 6000) * 2000 = 12002000 bytes, is refused.
    if (canHold >= 0 && packedBytes > canHold) {
      throw std::runtime_error(Name() + ": truncated or corrupt PNG: the header claims " +
                               std::to_string(sw) + "x" + std::to_string(sh) + " pixels (" +
                               Bytes(packedBytes) +
                               " of image data), more than the rest of the file can hold (" +
                               Bytes(canHold) + " at the most)");
    }
  }

  std::int64_t HeldBytes(std::int64_t rows) const override {
    // Samples below 8 bits are unpacked to a byte each, so memory is counted by PixelBytes, not by
    // the packed size in the file.
    const std::int64_t rowBytes = SaturatingProduct(info_.width, info_.PixelBytes());
    // An interlaced file's last pass touches every row: all of them are held.
    return info_.png->interlaced ? SaturatingProduct(rowBytes, info_.height)
                                 : SaturatingProduct(rowBytes, rows + 2) + kSlabBytes * 2;
  }

  qzxf::Image Source(int blockWidth, int blockHeight) override {
    const std::size_t rowBytes = static_cast<std::size_t>(info_.width) * info_.PixelBytes();
    reader_.StartRows();
    // With several passes one slab spans the whole image, since each pass returns to the rows.
    store_.reset(new RowStore(info_.height, rowBytes,
                              reader_.Passes() > 1 ? rowBytes * info_.height : kSlabBytes,
                              info_.PixelBytes(), blockWidth, blockHeight));
    scratch_.resize(rowBytes);
    return store_->Describe(static_cast<int>(info_.width), info_.PixelBytes());
  }

  // Makes rows up to but excluding end available. With decoded_ at 100, keep at 120 and end at
  // 200, rows 100 to 119 go to scratch_ and 120 to 199 into the store. An end at or below decoded_
  // reads nothing.
  void Prepare(std::uint32_t, std::uint32_t end, std::uint32_t keep) override {
    if (reader_.Passes() > 1) {
      // The first call decodes the entire image; later calls find it done.
      if (decoded_ == 0) {
        // Passes that skip a pixel leave it as it was: start from zeros, as libpng would.
        for (std::uint32_t y = 0; y < info_.height; ++y) {
          std::memset(store_->Row(y), 0, scratch_.size());
        }
        for (int pass = 0; pass < reader_.Passes(); ++pass) {
          for (std::uint32_t y = 0; y < info_.height; ++y) {
            reader_.ReadRow(store_->Row(y));
          }
        }
        reader_.EndRows();
        // Byte order changes only after the last pass, because passes add big-endian pixels to the
        // same rows; swapping in between would swap earlier pixels again.
        for (std::uint32_t y = 0; y < info_.height; ++y) {
          ToHostOrder(store_->Row(y));
        }
        decoded_ = info_.height;
        // EndRows has already consumed the trailing chunks, so Finish must not read them again.
        ended_ = true;
      }
      return;
    }
    store_->DropBefore(keep);
    for (; decoded_ < end; ++decoded_) {
      // Rows no band needs are decoded and forgotten.
      unsigned char* row = decoded_ < keep ? scratch_.data() : store_->Row(decoded_);
      reader_.ReadRow(row);
      ToHostOrder(row);
    }
  }

  void Finish() override {
    if (!ended_) {
      // The chunks after the image data can be reached only through the remaining rows, even if no
      // band wants them.
      for (; decoded_ < info_.height; ++decoded_) {
        reader_.ReadRow(scratch_.data());
      }
      reader_.EndRows();
      ended_ = true;
    }
    store_.reset();
    // Now with the chunks after the image data.
    *info_.png = *header_;
  }

 private:
  static constexpr std::size_t kSlabBytes = std::size_t{1} << 20;

  std::string Name() const { return path_ == "-" ? "standard input" : path_; }
  void ToHostOrder(unsigned char* row) const {
    if (info_.bitsPerSample == 16) {
      SwapBigEndian16(row, static_cast<std::size_t>(info_.width) * info_.channels);
    }
  }

  std::string path_;
  PngReader reader_;
  // Points into reader_, whose chunk list grows in EndRows. reader_ must therefore stay declared
  // before this member.
  const PngInfo* header_;
  RasterInfo info_;
  std::unique_ptr<RowStore> store_;
  std::vector<unsigned char> scratch_;
  std::uint32_t decoded_ = 0;
  bool ended_ = false;
};

class PngFormatWriter : public Writer {
 public:
  PngFormatWriter(std::FILE* file, const std::string& name, const RasterInfo& source,
                  std::uint32_t width, std::uint32_t height)
      : source_(source), out_(source.png ? *source.png : ToPng(source)) {
    out_.width = width;
    out_.height = height;
    out_.interlaced = false;
    // The constructor writes the header at once and keeps a pointer to out_, so the new size must
    // be set first and out_ must outlive the writer.
    writer_.reset(new PngWriter(file, name, out_));
    row_.resize(static_cast<std::size_t>(width) * out_.PixelBytes());
  }

  void WriteRows(const std::vector<const unsigned char*>& planes, std::uint32_t rows) override {
    const std::size_t samples = static_cast<std::size_t>(out_.width) * source_.channels;
    for (std::uint32_t y = 0; y < rows; ++y) {
      InterleaveRow(source_, planes, y, out_.width, row_.data());
      // PNG gray has zero as black, so these samples are inverted; the step of 2 passes over
      // alpha. row_ is refilled for each row, so the changes leave the planes alone.
      if (source_.colour == RasterInfo::kGrayMinIsWhite) {
        InvertSamples(row_.data(), samples, source_.bitsPerSample, source_.alpha ? 2 : 1);
      }
      if (out_.bitDepth == 16) {
        SwapBigEndian16(row_.data(), samples);
      }
      writer_->WriteRow(row_.data());
    }
  }

  void Finish(const RasterInfo& source) override {
    // Needs the source as it stands after the reader's Finish. PngWriter picks out the chunks
    // located after the image data; the others went out with the header.
    writer_->Finish(source.png ? source.png->chunks : std::vector<PngChunk>());
  }

 private:
  RasterInfo source_;
  PngInfo out_;
  std::unique_ptr<PngWriter> writer_;
  std::vector<unsigned char> row_;
};

}  // namespace

// A null file makes PngReader open the path itself, or use standard input for "-"; a file passed
// in is not closed by it.
std::unique_ptr<Reader> OpenPngReader(const std::string& path, std::FILE* file) {
  return std::make_unique<PngFormatReader>(path, file);
}

std::unique_ptr<Writer> OpenPngWriter(std::FILE* file, const std::string& name,
                                      const RasterInfo& source, std::uint32_t width,
                                      std::uint32_t height) {
  return std::make_unique<PngFormatWriter>(file, name, source, width, height);
}

}  // namespace qzxf_cli
