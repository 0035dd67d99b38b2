// The C interface's stretch: the plain image records become qzxf::Image descriptions, a tiled
// source's callbacks a qzxf::TileSource, and the one-call qzxf::Stretch does the work.
#include <stdexcept>
#include <string>

#include "capi/c_call.h"
#include "capi/c_stretch.h"
#include "qzxform/image.h"

namespace {

using qzxf::detail::Fail;
using qzxf::detail::NeedPointer;

std::string Int(long long v) {
  return std::to_string(v);
}

// The fields that both kinds of image have must allow reading the rest.
void CheckShape(const char* name, int32_t width, int32_t height, int32_t pixelBytes,
                int32_t planeCount) {
  if (width < 1 || height < 1)
    Fail(QZXF_ERR_INVALID_ARGUMENT, std::string(name) + " size " + Int(width) + "x" + Int(height) +
                                        " is empty: width and height must be at least 1");
  if (pixelBytes < 1)
    Fail(QZXF_ERR_INVALID_ARGUMENT,
         std::string(name) + "->pixel_bytes " + Int(pixelBytes) + " must be at least 1");
  if (planeCount < 1)
    Fail(QZXF_ERR_INVALID_ARGUMENT,
         std::string(name) + "->plane_count " + Int(planeCount) + " must be at least 1");
}

qzxf::Image Describe(const qzxf_image& c, const char* name) {
  CheckShape(name, c.width, c.height, c.pixel_bytes, c.plane_count);
  if (c.planes == nullptr)
    Fail(QZXF_ERR_INVALID_ARGUMENT, std::string(name) + "->planes is NULL");
  qzxf::Image image(c.width, c.height, c.pixel_bytes);
  for (int32_t i = 0; i < c.plane_count; ++i)
    image.AddPlane(c.planes[i], c.stride);
  image.Check(name);
  return image;
}

// The caller's callbacks as a tile source. A failing acquisition becomes a std::runtime_error,
// which reaches the caller as QZXF_ERR_CALLBACK.
class CallbackTiles : public qzxf::TileSource {
 public:
  explicit CallbackTiles(const qzxf_tiled_image& c) : c_(c) {}

  qzxf::Tile AcquireTile(int plane, int column, int row) override {
    qzxf_tile t{nullptr, 0};
    const int rc = c_.acquire(c_.context, plane, column, row, &t);
    if (rc != 0)
      throw std::runtime_error("the acquire callback returned " + Int(rc) + " for tile (" +
                               Int(column) + ", " + Int(row) + ") of plane " + Int(plane));
    qzxf::Tile tile;
    tile.pixels = t.pixels;
    tile.stride = t.stride;
    return tile;
  }
  void ReleaseTile(int plane, int column, int row) noexcept override {
    if (c_.release != nullptr)
      c_.release(c_.context, plane, column, row);
  }

 private:
  qzxf_tiled_image c_;
};

qzxf::Image Describe(const qzxf_tiled_image& c, CallbackTiles& tiles, const char* name) {
  CheckShape(name, c.width, c.height, c.pixel_bytes, c.plane_count);
  if (c.acquire == nullptr)
    Fail(QZXF_ERR_INVALID_ARGUMENT, std::string(name) + "->acquire is NULL");
  qzxf::Image image(c.width, c.height, c.pixel_bytes);
  for (int32_t i = 0; i < c.plane_count; ++i)
    image.AddTiledPlane(c.tile_width, c.tile_height, tiles);
  image.Check(name);
  return image;
}

tagRECT RectOr(const qzxf_rect* r, const qzxf::Image& image) {
  if (r == nullptr)
    return tagRECT{0, 0, image.width(), image.height()};
  return tagRECT{r->left, r->top, r->right, r->bottom};
}

}  // namespace

void qzxf::detail::StretchFromC(const qzxf_image* src, const qzxf_tiled_image* tiledSrc,
                                const qzxf_rect* srcRect, const qzxf_image* dst,
                                const qzxf_rect* dstRect, unsigned flags, int threads,
                                qzxf::Workers* workers, qzxf_progress_fn progress,
                                void* progressContext) {
  if (src == nullptr && tiledSrc == nullptr)
    Fail(QZXF_ERR_INVALID_ARGUMENT, "src and tiled_src are both NULL");
  if (src != nullptr && tiledSrc != nullptr)
    Fail(QZXF_ERR_INVALID_ARGUMENT, "src and tiled_src are both given; pass one of them");
  NeedPointer(dst, "dst");
  if ((flags & ~static_cast<unsigned>(QZXF_MIRROR_X | QZXF_MIRROR_Y)) != 0)
    Fail(QZXF_ERR_INVALID_ARGUMENT,
         "flags " + Int(flags) + " has bits other than QZXF_MIRROR_X and QZXF_MIRROR_Y");
  if (threads < 0)
    Fail(QZXF_ERR_INVALID_ARGUMENT,
         "threads " + Int(threads) + " must be 0 (the hardware's count) or more");

  CallbackTiles tiles(tiledSrc != nullptr ? *tiledSrc : qzxf_tiled_image());
  const qzxf::Image in =
      src != nullptr ? Describe(*src, "src") : Describe(*tiledSrc, tiles, "tiled_src");
  const qzxf::Image out = Describe(*dst, "dst");
  if (in.pixelBytes() != out.pixelBytes() || in.planeCount() != out.planeCount())
    Fail(QZXF_ERR_DIFFERENT_FORMATS, "the source has " + Int(in.planeCount()) + " planes of " +
                                         Int(in.pixelBytes()) + "-byte pixels, the destination " +
                                         Int(out.planeCount()) + " of " + Int(out.pixelBytes()));

  qzxf::StretchOptions options;
  options.mirrorX = (flags & QZXF_MIRROR_X) != 0;
  options.mirrorY = (flags & QZXF_MIRROR_Y) != 0;
  options.threads = threads;
  options.workers = workers;
  if (progress != nullptr)
    options.progress = [progress, progressContext](double done) {
      return progress(progressContext, done) == 0;
    };
  qzxf::Stretch(in, RectOr(srcRect, in), out, RectOr(dstRect, out), options);
}

extern "C" {

int QZXF_CALL qzxf_stretch(const qzxf_image* src, const qzxf_rect* src_rect, const qzxf_image* dst,
                           const qzxf_rect* dst_rect, unsigned flags, int threads) {
  return qzxf::detail::Call("qzxf_stretch", [&] {
    NeedPointer(src, "src");
    qzxf::detail::StretchFromC(src, nullptr, src_rect, dst, dst_rect, flags, threads, nullptr,
                               nullptr, nullptr);
  });
}

int QZXF_CALL qzxf_stretch_ex(const qzxf_image* src, const qzxf_tiled_image* tiled_src,
                              const qzxf_rect* src_rect, const qzxf_image* dst,
                              const qzxf_rect* dst_rect, unsigned flags, int threads,
                              qzxf_progress_fn progress, void* progress_context) {
  return qzxf::detail::Call("qzxf_stretch_ex", [&] {
    qzxf::detail::StretchFromC(src, tiled_src, src_rect, dst, dst_rect, flags, threads, nullptr,
                               progress, progress_context);
  });
}

}  // extern "C"
