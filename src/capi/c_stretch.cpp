// The C interface's stretch: the plain image records become qzxf::Image descriptions, a tiled
// source's callbacks a qzxf::TileSource, and the one-call stretch's plan, in the C names of the
// arguments, checks them and does the work.
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

#include "capi/c_call.h"
#include "capi/c_stretch.h"
#include "image/plan.h"
#include "int_helpers.h"
#include "qzxform/image.h"

namespace {

using qzxf::detail::Fail;
using qzxf::detail::NeedPointer;
using qzxf::detail::Text;

// MakePlan and FindWindowSource get these names for their messages, so that a failure speaks of
// the C arguments. The entries are matched by position, so their order must follow the fields of
// ArgumentNames.
const qzxf::detail::ArgumentNames kNames = {
    "src", "dst", "src_rect", "dst_rect", "window", "whole_width x whole_height", "threads"};
// Differs from kNames in the first entry only, so that a problem with a tiled source is reported
// under tiled_src.
const qzxf::detail::ArgumentNames kTiledNames = {
    "tiled_src", "dst", "src_rect", "dst_rect", "window", "whole_width x whole_height", "threads"};

// The fields that both kinds of image have must allow reading the rest.
void CheckShape(const char* name, int32_t width, int32_t height, int32_t pixelBytes,
                int32_t planeCount) {
  // Runs before the image is built and before the plane array is read. A count below 1 would make
  // the callers' loops add no plane at all. A width of 0 and a height of 20 under the name "src"
  // gives "src size 0x20 is empty" and the rule.
  if (width < 1 || height < 1)
    Fail(QZXF_ERR_INVALID_ARGUMENT, std::string(name) + " size " + Text(width) + "x" +
                                        Text(height) +
                                        " is empty: width and height must be at least 1");
  if (pixelBytes < 1)
    Fail(QZXF_ERR_INVALID_ARGUMENT,
         std::string(name) + "->pixel_bytes " + Text(pixelBytes) + " must be at least 1");
  if (planeCount < 1)
    Fail(QZXF_ERR_INVALID_ARGUMENT,
         std::string(name) + "->plane_count " + Text(planeCount) + " must be at least 1");
}

// Describes the caller's pixels by pointer, so they must stay in place until the stretch returns.
// planes must hold at least plane_count entries, since the loop reads that many, and the one
// stride serves them all.
qzxf::Image ImageOf(const qzxf_image& c, const char* name) {
  CheckShape(name, c.width, c.height, c.pixel_bytes, c.plane_count);
  if (c.planes == nullptr)
    Fail(QZXF_ERR_INVALID_ARGUMENT, std::string(name) + "->planes is NULL");
  qzxf::Image image(c.width, c.height, c.pixel_bytes);
  for (int32_t i = 0; i < c.plane_count; ++i)
    image.AddPlane(c.planes[i], c.stride);
  return image;
}

// Unlike qzxf_image, each plane here brings its own first row, stride and pixel pitch, so planes
// of one image may be laid out differently in memory.
qzxf::Image ImageOf(const qzxf_planes_image& c, const char* name) {
  CheckShape(name, c.width, c.height, c.pixel_bytes, c.plane_count);
  if (c.planes == nullptr)
    Fail(QZXF_ERR_INVALID_ARGUMENT, std::string(name) + "->planes is NULL");
  qzxf::Image image(c.width, c.height, c.pixel_bytes);
  for (int32_t i = 0; i < c.plane_count; ++i)
    image.AddPlane(c.planes[i].row0, c.planes[i].stride, c.planes[i].pixel_pitch);
  return image;
}

// The caller's callbacks as a tile source. A failing acquisition is a tile fault, which
// reaches the caller as QZXF_ERR_CALLBACK.
class CallbackTiles : public qzxf::TileSource {
 public:
  // Keeps its own copy of the record, callbacks and context pointer included. What context points
  // to still belongs to the caller and must outlive the stretch.
  explicit CallbackTiles(const qzxf_tiled_image& c) : c_(c) {}

  qzxf::Tile AcquireTile(int plane, int column, int row) override {
    // Starts as null and 0, so the fields have defined values even if the callback returns 0
    // without setting them.
    qzxf_tile t{nullptr, 0};
    const int rc = c_.acquire(c_.context, plane, column, row, &t);
    // Any nonzero result counts as failure, and t is then not used. A callback that returns 5 for
    // plane 0, column 2, row 1 gives "the acquire callback returned 5 for tile (2, 1) of plane 0".
    if (rc != 0)
      throw qzxf::TileError("the acquire callback returned " + Text(rc) + " for tile (" +
                            Text(column) + ", " + Text(row) + ") of plane " + Text(plane));
    qzxf::Tile tile;
    tile.pixels = t.pixels;
    tile.stride = t.stride;
    return tile;
  }
  // Release is optional, for callers whose tiles need no cleanup. As the method is noexcept, an
  // exception that escapes a callback written in C++ ends the process.
  void ReleaseTile(int plane, int column, int row) noexcept override {
    if (c_.release != nullptr)
      c_.release(c_.context, plane, column, row);
  }

 private:
  qzxf_tiled_image c_;
};

// The planes share one tile source and are told apart by the plane number passed to AcquireTile.
// The image refers to tiles, which must therefore live longer than the image.
qzxf::Image ImageOf(const qzxf_tiled_image& c, CallbackTiles& tiles, const char* name) {
  CheckShape(name, c.width, c.height, c.pixel_bytes, c.plane_count);
  if (c.acquire == nullptr)
    Fail(QZXF_ERR_INVALID_ARGUMENT, std::string(name) + "->acquire is NULL");
  qzxf::Image image(c.width, c.height, c.pixel_bytes);
  for (int32_t i = 0; i < c.plane_count; ++i)
    image.AddTiledPlane(c.tile_width, c.tile_height, tiles);
  return image;
}

// Unknown bits are refused, not ignored, so a caller that asks for something this library cannot
// do gets an error and not a result without it.
void CheckFlags(unsigned flags) {
  if ((flags & ~static_cast<unsigned>(QZXF_MIRROR_X | QZXF_MIRROR_Y)) != 0)
    Fail(QZXF_ERR_INVALID_ARGUMENT,
         "flags " + Text(flags) + " has bits other than QZXF_MIRROR_X and QZXF_MIRROR_Y");
}

// No rectangle means the whole image: 640 by 480 gives 0, 0, 640, 480, with right and bottom one
// past the last pixel. A given rectangle is copied unchecked; judging it is left to MakePlan.
tagRECT RectOr(const qzxf_rect* r, const qzxf::Image& image) {
  if (r == nullptr)
    return tagRECT{0, 0, image.width(), image.height()};
  return tagRECT{r->left, r->top, r->right, r->bottom};
}

// What the stretches take besides the rectangles: the window's whole size and rectangle are set
// only for qzxf_stretch_window.
struct Window {
  // A flag of its own is needed because rect may be NULL in a window stretch too, where it means
  // the whole size.
  bool given = false;
  int32_t wholeWidth = 0;
  int32_t wholeHeight = 0;
  const qzxf_rect* rect = nullptr;
};

// Both kinds of plain image record: qzxf_image and qzxf_planes_image. On `workers` when it is
// not null, else on `threads` threads of the call's own.
template <class Record>
void Stretch(const Record* src, const qzxf_tiled_image* tiledSrc, const qzxf_rect* srcRect,
             const Record* dst, const qzxf_rect* dstRect, const Window& window, unsigned flags,
             int threads, qzxf::Workers* workers, qzxf_progress_fn progress,
             void* progressContext) {
  // Exactly one of the two sources must be given. The checks run in a fixed order, and the first
  // that fails decides the message.
  if (src == nullptr && tiledSrc == nullptr)
    Fail(QZXF_ERR_INVALID_ARGUMENT, "src and tiled_src are both NULL");
  if (src != nullptr && tiledSrc != nullptr)
    Fail(QZXF_ERR_INVALID_ARGUMENT, "src and tiled_src are both given; pass one of them");
  NeedPointer(dst, "dst");
  CheckFlags(flags);

  // Declared before the image so that it is destroyed after it. With a plain source it holds an
  // empty record whose acquire is null, and no plane refers to it.
  CallbackTiles tiles(tiledSrc != nullptr ? *tiledSrc : qzxf_tiled_image());
  const qzxf::Image in =
      src != nullptr ? ImageOf(*src, "src") : ImageOf(*tiledSrc, tiles, "tiled_src");
  const qzxf::Image out = ImageOf(*dst, "dst");

  qzxf::detail::Request q;
  // The request holds pointers to in and out, not copies, so both must stay alive while it is
  // used.
  q.source = &in;
  q.destination = &out;
  q.sourceRect = RectOr(srcRect, in);
  q.mirrorX = (flags & QZXF_MIRROR_X) != 0;
  q.mirrorY = (flags & QZXF_MIRROR_Y) != 0;
  q.threads = threads;
  // A window stretch states its place in a whole picture instead of a destination rectangle, so
  // dstRect is not looked at in this branch. A whole size of 1000 by 800 with no window rectangle
  // gives the window 0, 0, 1000, 800.
  if (window.given) {
    q.isWindow = true;
    q.wholeWidth = window.wholeWidth;
    q.wholeHeight = window.wholeHeight;
    const qzxf_rect* w = window.rect;
    q.window = w != nullptr ? tagRECT{w->left, w->top, w->right, w->bottom}
                            : tagRECT{0, 0, window.wholeWidth, window.wholeHeight};
  } else {
    q.destinationRect = RectOr(dstRect, out);
  }
  qzxf::detail::Plan plan;
  qzxf::detail::PlanFailure failure;
  // The plan reports a problem through its return value, not by throwing. Only differing formats
  // have a status of their own; every other problem becomes an invalid argument, with the plan's
  // message moved into the failure.
  if (!qzxf::detail::MakePlan(q, src != nullptr ? kNames : kTiledNames, plan, failure))
    Fail(failure.problem == qzxf::detail::Problem::kDifferentFormats ? QZXF_ERR_DIFFERENT_FORMATS
                                                                     : QZXF_ERR_INVALID_ARGUMENT,
         std::move(failure.message));
  // Stays empty when the caller gave no progress function.
  std::function<bool(double)> report;
  if (progress != nullptr)
    report = [progress, progressContext](double done) {
      // The meaning is turned around here: the C callback returns 0 to go on, while report returns
      // true for that.
      return progress(progressContext, done) == 0;
    };
  // Reached only when the arguments have passed every check above. The images, the tile source and
  // the progress callback are all used during this call, so it must finish before this function's
  // locals go.
  qzxf::detail::RunPlan(plan, in, out, report, workers);
}

// The settings of a parameter record, checked: NULL gives the defaults.
struct Settings {
  // These are the values that a call with NULL params gets: no mirroring, one thread, no pool and
  // no progress callback.
  unsigned flags = 0;
  int threads = 1;
  qzxf::Workers* workers = nullptr;
  qzxf_progress_fn progress = nullptr;
  void* progressContext = nullptr;
};

// A record longer than the library knows comes from a later header; this many bytes at most.
constexpr uint32_t kLongestParams = 4096;

Settings SettingsOf(const qzxf_stretch_params* params) {
  Settings s;
  if (params == nullptr)
    return s;
  const uint32_t known = sizeof(qzxf_stretch_params);
  // A smaller record might lack fields that are read below. The upper limit keeps a size that was
  // never set, and so holds a random large number, from sending the loop below far past the
  // record.
  if (params->size < known || params->size > kLongestParams)
    Fail(QZXF_ERR_INVALID_ARGUMENT,
         "params->size " + Text(params->size) + " is not the size of a qzxf_stretch_params (" +
             Text(known) + " bytes in this version; set it to sizeof(qzxf_stretch_params))");
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(params);
  // A longer record is accepted only while its extra bytes are zero, meaning that the newer fields
  // are unused. If this library knew 40 bytes and size were 48, bytes 40 to 47 would be checked.
  // The bytes must therefore be zeroed by the caller, padding included.
  for (uint32_t k = known; k < params->size; ++k)
    if (bytes[k] != 0)
      Fail(QZXF_ERR_INVALID_ARGUMENT,
           "params sets byte " + Text(k) + ", beyond the " + Text(known) +
               " bytes that this version of the library knows; it cannot do what it asks");
  s.flags = params->flags;
  s.threads = params->threads;
  // Borrows the pool inside the caller's handle. Nothing here owns it, so the handle must not be
  // destroyed while the stretch runs.
  s.workers = params->workers != nullptr ? &params->workers->pool : nullptr;
  s.progress = params->progress;
  s.progressContext = params->progress_context;
  return s;
}

}  // namespace

// Gives other C entry points the plain stretch without a window. It has no Call of its own and
// lets exceptions through, so its callers must run it inside one.
void qzxf::detail::StretchFromC(const qzxf_image* src, const qzxf_tiled_image* tiledSrc,
                                const qzxf_rect* srcRect, const qzxf_image* dst,
                                const qzxf_rect* dstRect, unsigned flags, int threads,
                                qzxf::Workers* workers, qzxf_progress_fn progress,
                                void* progressContext) {
  Stretch(src, tiledSrc, srcRect, dst, dstRect, Window(), flags, threads, workers, progress,
          progressContext);
}

extern "C" {

int QZXF_CALL qzxf_stretch(const qzxf_image* src, const qzxf_rect* src_rect, const qzxf_image* dst,
                           const qzxf_rect* dst_rect, unsigned flags, int threads) {
  return qzxf::detail::Call("qzxf_stretch", [&] {
    // Checked here first, because Stretch would otherwise complain of src and tiled_src, and this
    // function has no tiled_src.
    NeedPointer(src, "src");
    Stretch(src, nullptr, src_rect, dst, dst_rect, Window(), flags, threads, nullptr, nullptr,
            nullptr);
  });
}

// Takes either kind of source, and Stretch checks that exactly one is set. The thread setting
// applies to this call alone, as no pool is passed.
int QZXF_CALL qzxf_stretch_ex(const qzxf_image* src, const qzxf_tiled_image* tiled_src,
                              const qzxf_rect* src_rect, const qzxf_image* dst,
                              const qzxf_rect* dst_rect, unsigned flags, int threads,
                              qzxf_progress_fn progress, void* progress_context) {
  return qzxf::detail::Call("qzxf_stretch_ex", [&] {
    Stretch(src, tiled_src, src_rect, dst, dst_rect, Window(), flags, threads, nullptr, progress,
            progress_context);
  });
}

// Stretch is instantiated here for qzxf_planes_image. Source and destination share that record
// type, while a tiled source uses the same record as in the other functions.
int QZXF_CALL qzxf_stretch_planes(const qzxf_planes_image* src, const qzxf_tiled_image* tiled_src,
                                  const qzxf_rect* src_rect, const qzxf_planes_image* dst,
                                  const qzxf_rect* dst_rect, unsigned flags, int threads,
                                  qzxf_progress_fn progress, void* progress_context) {
  return qzxf::detail::Call("qzxf_stretch_planes", [&] {
    Stretch(src, tiled_src, src_rect, dst, dst_rect, Window(), flags, threads, nullptr, progress,
            progress_context);
  });
}

int QZXF_CALL qzxf_stretch_window(const qzxf_image* src, const qzxf_tiled_image* tiled_src,
                                  const qzxf_rect* src_rect, int32_t whole_width,
                                  int32_t whole_height, const qzxf_rect* window,
                                  const qzxf_image* dst, unsigned flags, int threads,
                                  qzxf_progress_fn progress, void* progress_context) {
  return qzxf::detail::Call("qzxf_stretch_window", [&] {
    Window w;
    w.given = true;
    w.wholeWidth = whole_width;
    w.wholeHeight = whole_height;
    w.rect = window;
    // The null is the destination rectangle, which a window stretch does not use: the image dst
    // takes the window's place.
    Stretch(src, tiled_src, src_rect, dst, nullptr, w, flags, threads, nullptr, progress,
            progress_context);
  });
}

// Answers which part of the source a window would read, without needing an image. A caller can use
// it to load just that part before the stretch.
int QZXF_CALL qzxf_window_source(const qzxf_rect* src_rect, int32_t whole_width,
                                 int32_t whole_height, const qzxf_rect* window, unsigned flags,
                                 qzxf_rect* out) {
  return qzxf::detail::Call("qzxf_window_source", [&] {
    NeedPointer(src_rect, "src_rect");
    NeedPointer(out, "out");
    CheckFlags(flags);
    // The same default as in Stretch, so that a NULL window means the whole size in both.
    const tagRECT w = window != nullptr
                          ? tagRECT{window->left, window->top, window->right, window->bottom}
                          : tagRECT{0, 0, whole_width, whole_height};
    tagRECT reads;
    qzxf::detail::PlanFailure failure;
    // The result goes to a local first and *out is set only on success. As src_rect and window are
    // copied before that, out may point to either of them.
    if (!qzxf::detail::FindWindowSource(
            tagRECT{src_rect->left, src_rect->top, src_rect->right, src_rect->bottom}, whole_width,
            whole_height, w, (flags & QZXF_MIRROR_X) != 0, (flags & QZXF_MIRROR_Y) != 0, kNames,
            reads, failure))
      Fail(QZXF_ERR_INVALID_ARGUMENT, std::move(failure.message));
    *out = qzxf_rect{reads.left, reads.top, reads.right, reads.bottom};
  });
}

int QZXF_CALL qzxf_stretch_with(const qzxf_image* src, const qzxf_tiled_image* tiled_src,
                                const qzxf_rect* src_rect, const qzxf_image* dst,
                                const qzxf_rect* dst_rect, const qzxf_stretch_params* params) {
  return qzxf::detail::Call("qzxf_stretch_with", [&] {
    // Read inside the Call body, so that a bad record becomes a status, and before Stretch, so
    // that its faults are reported ahead of those of the images.
    const Settings s = SettingsOf(params);
    Stretch(src, tiled_src, src_rect, dst, dst_rect, Window(), s.flags, s.threads, s.workers,
            s.progress, s.progressContext);
  });
}

int QZXF_CALL qzxf_stretch_planes_with(const qzxf_planes_image* src,
                                       const qzxf_tiled_image* tiled_src, const qzxf_rect* src_rect,
                                       const qzxf_planes_image* dst, const qzxf_rect* dst_rect,
                                       const qzxf_stretch_params* params) {
  // As in qzxf_stretch_with, a NULL params is allowed and gives the defaults.
  return qzxf::detail::Call("qzxf_stretch_planes_with", [&] {
    const Settings s = SettingsOf(params);
    Stretch(src, tiled_src, src_rect, dst, dst_rect, Window(), s.flags, s.threads, s.workers,
            s.progress, s.progressContext);
  });
}

int QZXF_CALL qzxf_stretch_window_with(const qzxf_image* src, const qzxf_tiled_image* tiled_src,
                                       const qzxf_rect* src_rect, int32_t whole_width,
                                       int32_t whole_height, const qzxf_rect* window,
                                       const qzxf_image* dst, const qzxf_stretch_params* params) {
  // Brings the two extras together: the record supplies flags, threads, pool and progress, and
  // Window supplies the whole size and the part wanted. given must be set, or Stretch would ignore
  // the other fields of w.
  return qzxf::detail::Call("qzxf_stretch_window_with", [&] {
    const Settings s = SettingsOf(params);
    Window w;
    w.given = true;
    w.wholeWidth = whole_width;
    w.wholeHeight = whole_height;
    w.rect = window;
    Stretch(src, tiled_src, src_rect, dst, nullptr, w, s.flags, s.threads, s.workers, s.progress,
            s.progressContext);
  });
}

}  // extern "C"
