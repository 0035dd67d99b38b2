/* The C stretch against the plain per-pixel rule: random strided and tiled sources (tiles served
   by callbacks, padded or cut at the edges, some stored bottom-up), random rectangles, mirrors,
   pixel sizes, planes and thread counts; then progress and cancellation, failing tile callbacks,
   and a table that cannot be allocated. Every buffer is compared whole, so a byte written
   outside the destination rectangle counts as a failure. */
#if !defined(_WIN32)
#define _POSIX_C_SOURCE 200809L
#include <sys/resource.h>
#endif

#include "capi/check.h"
#include "qzxform_c.h"

#define MAX_PLANES 3

/* Planes of strided rows, each in its own allocation. */
typedef struct Planes {
  int32_t width, height, pixel_bytes, plane_count;
  ptrdiff_t stride;
  size_t bytes; /* of each allocation */
  unsigned char* alloc[MAX_PLANES];
  void* row0[MAX_PLANES];
} Planes;

static void planes_make(Planes* p, int32_t w, int32_t h, int32_t pb, int32_t n, int pad,
                        int bottom_up) {
  const ptrdiff_t step = (ptrdiff_t)w * pb + pad;
  int i;
  size_t k;
  p->width = w;
  p->height = h;
  p->pixel_bytes = pb;
  p->plane_count = n;
  p->bytes = (size_t)step * (size_t)h;
  p->stride = bottom_up ? -step : step;
  for (i = 0; i < n; ++i) {
    p->alloc[i] = (unsigned char*)malloc(p->bytes);
    for (k = 0; k < p->bytes; ++k)
      p->alloc[i][k] = (unsigned char)rnd64();
    p->row0[i] = bottom_up ? p->alloc[i] + (size_t)step * (size_t)(h - 1) : p->alloc[i];
  }
}

static void planes_free(Planes* p) {
  int i;
  for (i = 0; i < p->plane_count; ++i)
    free(p->alloc[i]);
}

static unsigned char* pixel(const Planes* p, int i, int32_t x, int32_t y) {
  return (unsigned char*)p->row0[i] + (ptrdiff_t)y * p->stride + (ptrdiff_t)x * p->pixel_bytes;
}

static qzxf_image image_of(const Planes* p) {
  qzxf_image im;
  im.width = p->width;
  im.height = p->height;
  im.pixel_bytes = p->pixel_bytes;
  im.plane_count = p->plane_count;
  im.planes = p->row0;
  im.stride = p->stride;
  return im;
}

/* The source column (or row) of destination column x: the cell under the image of its centre,
   counted from the far edge on a mirrored axis. */
static int32_t source_of(int64_t x, int64_t s0, int64_t s1, int64_t dn, int mirror) {
  const int64_t num = (2 * x + 1) * (s1 - s0), q = 2 * dn;
  return (int32_t)(mirror ? s1 - (num + q - 1) / q : s0 + num / q);
}

/* expected = dst with the rule applied inside dr. */
static void apply_rule(const Planes* src, qzxf_rect sr, Planes* expected, qzxf_rect dr,
                       unsigned flags) {
  int32_t x, y;
  int i;
  for (i = 0; i < src->plane_count; ++i)
    for (y = dr.top; y < dr.bottom; ++y)
      for (x = dr.left; x < dr.right; ++x) {
        const int32_t sx = source_of(x - dr.left, sr.left, sr.right, dr.right - dr.left,
                                     (flags & QZXF_MIRROR_X) != 0);
        const int32_t sy = source_of(y - dr.top, sr.top, sr.bottom, dr.bottom - dr.top,
                                     (flags & QZXF_MIRROR_Y) != 0);
        memcpy(pixel(expected, i, x, y), pixel(src, i, sx, sy), (size_t)src->pixel_bytes);
      }
}

static int same_planes(const Planes* a, const Planes* b) {
  int i;
  for (i = 0; i < a->plane_count; ++i)
    if (memcmp(a->alloc[i], b->alloc[i], a->bytes) != 0)
      return 0;
  return 1;
}

static void planes_copy(Planes* to, const Planes* from) {
  int i;
  *to = *from;
  for (i = 0; i < from->plane_count; ++i) {
    to->alloc[i] = (unsigned char*)malloc(from->bytes);
    memcpy(to->alloc[i], from->alloc[i], from->bytes);
    to->row0[i] = to->alloc[i] + ((unsigned char*)from->row0[i] - from->alloc[i]);
  }
}

/* ---- A tiled copy of a source, served by callbacks ---------------------------------------- */

typedef struct Tiles {
  const Planes* truth;
  int32_t tile_width, tile_height, across, down;
  unsigned char** alloc; /* plane_count * across * down tiles */
  qzxf_tile* tiles;
  long balance;  /* acquisitions not yet released */
  long acquired; /* acquisitions in all */
  long fail_at;  /* the acquisition that fails (counted from 1), 0 for none */
  int fail_code; /* what it returns; 0 hands out a tile with null pixels instead */
} Tiles;

static void tiles_make(Tiles* t, const Planes* truth, int32_t tw, int32_t th) {
  const int32_t pb = truth->pixel_bytes;
  const size_t count = (size_t)truth->plane_count * (size_t)((truth->width - 1) / tw + 1) *
                       (size_t)((truth->height - 1) / th + 1);
  int32_t i, c, r, y;
  size_t k = 0;
  memset(t, 0, sizeof *t);
  t->truth = truth;
  t->tile_width = tw;
  t->tile_height = th;
  t->across = (truth->width - 1) / tw + 1;
  t->down = (truth->height - 1) / th + 1;
  t->alloc = (unsigned char**)malloc(count * sizeof *t->alloc);
  t->tiles = (qzxf_tile*)malloc(count * sizeof *t->tiles);
  for (i = 0; i < truth->plane_count; ++i)
    for (r = 0; r < t->down; ++r)
      for (c = 0; c < t->across; ++c, ++k) {
        /* Edge tiles are stored cut to the image or padded to the full tile size. */
        const int32_t w =
            rnd_in(0, 1) ? tw : (tw < truth->width - c * tw ? tw : truth->width - c * tw);
        const int32_t h = th < truth->height - r * th ? th : truth->height - r * th;
        const ptrdiff_t step = (ptrdiff_t)w * pb + (ptrdiff_t)rnd_in(0, 1) * rnd_in(1, 9);
        const int bottom_up = rnd_in(0, 3) == 0;
        t->alloc[k] = (unsigned char*)malloc((size_t)step * (size_t)h);
        memset(t->alloc[k], 0xEE, (size_t)step * (size_t)h);
        t->tiles[k].pixels = bottom_up ? t->alloc[k] + (size_t)step * (size_t)(h - 1) : t->alloc[k];
        t->tiles[k].stride = bottom_up ? -step : step;
        for (y = 0; y < h; ++y) {
          const int32_t iw = truth->width - c * tw < tw ? truth->width - c * tw : tw;
          memcpy((unsigned char*)t->tiles[k].pixels + (ptrdiff_t)y * t->tiles[k].stride,
                 pixel(truth, i, c * tw, r * th + y), (size_t)iw * (size_t)pb);
        }
      }
}

static void tiles_free(Tiles* t) {
  const size_t count = (size_t)t->truth->plane_count * (size_t)t->across * (size_t)t->down;
  size_t k;
  for (k = 0; k < count; ++k)
    free(t->alloc[k]);
  free(t->alloc);
  free(t->tiles);
}

static int QZXF_CALL acquire(void* context, int32_t plane, int32_t column, int32_t row,
                             qzxf_tile* tile) {
  Tiles* t = (Tiles*)context;
  const long n = __atomic_add_fetch(&t->acquired, 1, __ATOMIC_RELAXED);
  if (plane < 0 || plane >= t->truth->plane_count || column < 0 || column >= t->across || row < 0 ||
      row >= t->down)
    return -1;
  if (n == t->fail_at) {
    if (t->fail_code != 0)
      return t->fail_code;
    tile->pixels = NULL;
    tile->stride = 0;
  } else {
    *tile = t->tiles[((size_t)plane * (size_t)t->down + (size_t)row) * (size_t)t->across +
                     (size_t)column];
  }
  __atomic_add_fetch(&t->balance, 1, __ATOMIC_RELAXED);
  return 0;
}

static void QZXF_CALL release(void* context, int32_t plane, int32_t column, int32_t row) {
  Tiles* t = (Tiles*)context;
  (void)plane;
  (void)column;
  (void)row;
  __atomic_sub_fetch(&t->balance, 1, __ATOMIC_RELAXED);
}

static qzxf_tiled_image tiled_of(Tiles* t) {
  qzxf_tiled_image ti;
  ti.width = t->truth->width;
  ti.height = t->truth->height;
  ti.pixel_bytes = t->truth->pixel_bytes;
  ti.plane_count = t->truth->plane_count;
  ti.tile_width = t->tile_width;
  ti.tile_height = t->tile_height;
  ti.acquire = acquire;
  ti.release = release;
  ti.context = t;
  return ti;
}

/* ---- Cases ------------------------------------------------------------------------------- */

static void random_cases(int count) {
  static const int thread_counts[] = {1, 1, 2, 3, 5, 0};
  int n;
  for (n = 0; n < count; ++n) {
    const int32_t pb = (int32_t)rnd_in(1, 7), planes = (int32_t)rnd_in(1, MAX_PLANES);
    const unsigned flags = (unsigned)rnd_in(0, 3);
    const int threads = thread_counts[rnd_in(0, 5)];
    const int tiled = rnd_in(0, 1) != 0, whole = rnd_in(0, 7) == 0;
    Planes src, dst, expected;
    Tiles tiles;
    qzxf_rect sr, dr;
    qzxf_image s, d;
    qzxf_tiled_image ts;
    int status;
    planes_make(&src, (int32_t)rnd_in(1, 40), (int32_t)rnd_in(1, 40), pb, planes,
                (int)rnd_in(0, 1) * (int)rnd_in(1, 5), rnd_in(0, 2) == 0);
    planes_make(&dst, (int32_t)rnd_in(1, 50), (int32_t)rnd_in(1, 50), pb, planes,
                (int)rnd_in(0, 1) * (int)rnd_in(1, 5), rnd_in(0, 2) == 0);
    sr = random_rect(src.width, src.height);
    dr = random_rect(dst.width, dst.height);
    if (whole) {
      sr.left = sr.top = dr.left = dr.top = 0;
      sr.right = src.width;
      sr.bottom = src.height;
      dr.right = dst.width;
      dr.bottom = dst.height;
    }
    planes_copy(&expected, &dst);
    apply_rule(&src, sr, &expected, dr, flags);
    s = image_of(&src);
    d = image_of(&dst);
    if (tiled) {
      tiles_make(&tiles, &src, (int32_t)rnd_in(1, 16), (int32_t)rnd_in(1, 16));
      ts = tiled_of(&tiles);
      status = qzxf_stretch_ex(NULL, &ts, whole ? NULL : &sr, &d, whole ? NULL : &dr, flags,
                               threads, NULL, NULL);
      CHECK(tiles.balance == 0, "case %d: %ld tiles not released", n, tiles.balance);
      tiles_free(&tiles);
    } else {
      status = qzxf_stretch(&s, whole ? NULL : &sr, &d, whole ? NULL : &dr, flags, threads);
    }
    CHECK(status == QZXF_OK, "case %d: status %d: %s", n, status, qzxf_last_error());
    CHECK(
        same_planes(&dst, &expected),
        "case %d: %s source %dx%d rect (%d, %d, %d, %d) -> %dx%d rect (%d, %d, %d, %d), %d bytes, "
        "%d planes, flags %u, threads %d, strides %ld / %ld",
        n, tiled ? "tiled" : "strided", src.width, src.height, sr.left, sr.top, sr.right, sr.bottom,
        dst.width, dst.height, dr.left, dr.top, dr.right, dr.bottom, pb, planes, flags, threads,
        (long)src.stride, (long)dst.stride);
    planes_free(&src);
    planes_free(&dst);
    planes_free(&expected);
  }
}

/* Progress: nondecreasing fractions ending with 1 on the calling thread; a nonzero return stops
   the stretch with QZXF_ERR_CANCELLED. */
typedef struct Progress {
  int calls;
  double last;
  int ordered;
  int stop_at; /* the call that returns nonzero, 0 for none */
} Progress;

static int QZXF_CALL on_progress(void* context, double done) {
  Progress* p = (Progress*)context;
  ++p->calls;
  if (done < p->last || done <= 0.0 || done > 1.0)
    p->ordered = 0;
  p->last = done;
  return p->calls == p->stop_at;
}

static void progress_and_cancel(void) {
  static const int thread_counts[] = {1, 4};
  int k, stop;
  for (k = 0; k < 2; ++k)
    for (stop = 0; stop <= 1; ++stop) {
      Planes src, dst, expected;
      qzxf_image s, d;
      Progress p = {0, 0.0, 1, 0};
      int status;
      p.stop_at = stop;
      planes_make(&src, 61, 47, 3, 1, 0, 0);
      planes_make(&dst, 130, 200, 3, 1, 2, 0);
      planes_copy(&expected, &dst);
      s = image_of(&src);
      d = image_of(&dst);
      status = qzxf_stretch_ex(&s, NULL, NULL, &d, NULL, 0, thread_counts[k], on_progress, &p);
      if (stop && p.last == 1.0) {
        /* The other threads finished every row before the first report: nothing to stop. */
        CHECK(thread_counts[k] > 1 && status == QZXF_OK, "threads %d: status %d", thread_counts[k],
              status);
      } else if (stop) {
        CHECK(status == QZXF_ERR_CANCELLED, "threads %d: status %d", thread_counts[k], status);
        CHECK(strstr(qzxf_last_error(), "cancelled") != NULL, "message '%s'", qzxf_last_error());
        CHECK(p.calls == 1, "%d progress calls after the stop", p.calls);
      } else {
        qzxf_rect all = {0, 0, 0, 0};
        all.right = 61;
        all.bottom = 47;
        apply_rule(&src, all, &expected, (qzxf_rect){0, 0, 130, 200}, 0);
        CHECK(status == QZXF_OK, "threads %d: status %d: %s", thread_counts[k], status,
              qzxf_last_error());
        CHECK(same_planes(&dst, &expected), "threads %d: wrong pixels with progress",
              thread_counts[k]);
        /* The calling thread reports its own bands; on several threads others may take all
           but the last. */
        CHECK(p.calls > (thread_counts[k] == 1) && p.ordered && p.last == 1.0,
              "threads %d: %d calls, ordered %d, last %g", thread_counts[k], p.calls, p.ordered,
              p.last);
      }
      planes_free(&src);
      planes_free(&dst);
      planes_free(&expected);
    }
}

/* A failing acquisition, early or late, stops the stretch with QZXF_ERR_CALLBACK on one thread
   or several; every tile acquired is released, and the message says what went wrong. */
static void failing_callbacks(void) {
  static const int thread_counts[] = {1, 4};
  int k, which, code;
  for (k = 0; k < 2; ++k)
    for (which = 0; which < 3; ++which)
      for (code = 0; code <= 7; code += 7) {
        Planes src, dst;
        Tiles tiles;
        qzxf_tiled_image ts;
        qzxf_image d;
        int status;
        planes_make(&src, 100, 90, 4, 2, 0, 0);
        planes_make(&dst, 77, 120, 4, 2, 0, 0);
        tiles_make(&tiles, &src, 16, 8);
        /* Late: one thread acquires each of the 2 * 7 * 12 tiles once. */
        tiles.fail_at = which == 0 ? 1 : which == 1 ? 40 : 160;
        tiles.fail_code = code;
        ts = tiled_of(&tiles);
        d = image_of(&dst);
        status =
            qzxf_stretch_ex(NULL, &ts, NULL, &d, NULL, QZXF_MIRROR_Y, thread_counts[k], NULL, NULL);
        CHECK(status == QZXF_ERR_CALLBACK, "threads %d, failing acquisition %ld: status %d",
              thread_counts[k], tiles.fail_at, status);
        CHECK(strstr(qzxf_last_error(), code ? "returned 7" : "null pixel pointer") != NULL,
              "message '%s'", qzxf_last_error());
        CHECK(tiles.balance == 0, "threads %d: %ld tiles not released", thread_counts[k],
              tiles.balance);
        tiles_free(&tiles);
        planes_free(&src);
        planes_free(&dst);
      }
}

/* A destination 2^31 - 1 pixels wide needs a coordinate table of as many entries. In a 32-bit
   process that cannot exist; in a 64-bit one the address space is limited first. The failure
   must come back as QZXF_ERR_NO_MEMORY before a byte is written. Sanitizers end the process on a
   failed allocation instead of failing it, so there the 32-bit case alone runs. */
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define SANITIZED 1
#endif
#endif

#if !defined(_WIN32) && !defined(SANITIZED)
/* Limits the address space to what the process uses now and 1 GiB more; returns the old limit. */
static int limit_address_space(struct rlimit* old) {
  struct rlimit lim;
  unsigned long pages = 0;
  FILE* statm = fopen("/proc/self/statm", "r");
  if (statm == NULL)
    return 0;
  if (fscanf(statm, "%lu", &pages) != 1)
    pages = 0;
  fclose(statm);
  if (pages == 0 || getrlimit(RLIMIT_AS, old) != 0)
    return 0;
  lim = *old;
  lim.rlim_cur = (rlim_t)pages * 4096u + ((rlim_t)1 << 30);
  return setrlimit(RLIMIT_AS, &lim) == 0;
}
#endif

static void table_that_cannot_be_allocated(void) {
  unsigned char one[4] = {1, 2, 3, 4}, row[16];
  void* src_planes[1];
  void* dst_planes[1];
  qzxf_image s = {1, 1, 1, 1, NULL, 1}, d = {2147483647, 1, 1, 1, NULL, 2147483647};
  int status;
#if !defined(_WIN32) && !defined(SANITIZED)
  struct rlimit old;
  const int limited = sizeof(void*) > 4;
  if (limited && !limit_address_space(&old)) {
    CHECK(0, "cannot limit the address space");
    return;
  }
#else
  if (sizeof(void*) > 4) {
    printf("out-of-memory case skipped: a 64-bit process whose address space is not limited\n");
    return;
  }
#endif
  memset(row, 0x5A, sizeof row);
  src_planes[0] = one;
  dst_planes[0] = row;
  s.planes = src_planes;
  d.planes = dst_planes;
  status = qzxf_stretch(&s, NULL, &d, NULL, 0, 1);
#if !defined(_WIN32) && !defined(SANITIZED)
  if (limited)
    setrlimit(RLIMIT_AS, &old);
#endif
  CHECK(status == QZXF_ERR_NO_MEMORY, "status %d: %s", status, qzxf_last_error());
  CHECK(strstr(qzxf_last_error(), "out of memory") != NULL, "message '%s'", qzxf_last_error());
  CHECK(row[0] == 0x5A && row[15] == 0x5A, "the destination was written");
}

/* ---- Windows of a whole stretch ------------------------------------------------------------ */

/* The whole stretched once, then cut into four windows at a random column and row, each written
   by qzxf_stretch_window into planes of its own: every window's pixels are the whole's, and
   qzxf_window_source gives the bounds of the source cells the rule takes for it. A NULL window
   is the whole; a zero whole size, a NULL out and unknown flags are refused. */
static void windows(int cases) {
  int n;
  for (n = 0; n < cases; ++n) {
    const int32_t pb = (int32_t)rnd_in(1, 6), planes = (int32_t)rnd_in(1, 2);
    const int32_t sw = (int32_t)rnd_in(1, 40), sh = (int32_t)rnd_in(1, 30);
    const int32_t ww = (int32_t)rnd_in(2, 50), wh = (int32_t)rnd_in(2, 40);
    const int32_t cx = (int32_t)rnd_in(1, ww - 1), cy = (int32_t)rnd_in(1, wh - 1);
    const unsigned flags = (unsigned)rnd_in(0, 3);
    const int threads = (int)rnd_in(0, 3);
    qzxf_rect sr;
    Planes src, whole;
    qzxf_image in, all;
    int q, i;
    int32_t y;
    planes_make(&src, sw, sh, pb, planes, (int)rnd_in(0, 3), rnd_in(0, 3) == 0);
    planes_make(&whole, ww, wh, pb, planes, 0, 0);
    sr.left = (int32_t)rnd_in(0, sw - 1);
    sr.top = (int32_t)rnd_in(0, sh - 1);
    sr.right = (int32_t)rnd_in(sr.left + 1, sw);
    sr.bottom = (int32_t)rnd_in(sr.top + 1, sh);
    in = image_of(&src);
    all = image_of(&whole);
    CHECK(qzxf_stretch(&in, &sr, &all, NULL, flags, 1) == QZXF_OK, "case %d: %s", n,
          qzxf_last_error());
    for (q = 0; q < 5; ++q) {
      /* Quarters 0..3 and, as 4, the whole through a NULL window. */
      qzxf_rect w;
      Planes part;
      qzxf_image out;
      int status;
      w.left = q == 1 || q == 3 ? cx : 0;
      w.right = q == 0 || q == 2 ? cx : ww;
      w.top = q >= 2 && q < 4 ? cy : 0;
      w.bottom = q < 2 ? cy : wh;
      planes_make(&part, w.right - w.left, w.bottom - w.top, pb, planes, (int)rnd_in(0, 2),
                  rnd_in(0, 3) == 0);
      out = image_of(&part);
      status = qzxf_stretch_window(&in, NULL, &sr, ww, wh, q == 4 ? NULL : &w, &out, flags, threads,
                                   NULL, NULL);
      CHECK(status == QZXF_OK, "case %d window %d: status %d: %s", n, q, status, qzxf_last_error());
      {
        const int mx = (flags & QZXF_MIRROR_X) != 0, my = (flags & QZXF_MIRROR_Y) != 0;
        const int32_t x0 = source_of(w.left, sr.left, sr.right, ww, mx);
        const int32_t x1 = source_of(w.right - 1, sr.left, sr.right, ww, mx);
        const int32_t y0 = source_of(w.top, sr.top, sr.bottom, wh, my);
        const int32_t y1 = source_of(w.bottom - 1, sr.top, sr.bottom, wh, my);
        qzxf_rect reads = {0, 0, 0, 0};
        status = qzxf_window_source(&sr, ww, wh, q == 4 ? NULL : &w, flags, &reads);
        CHECK(status == QZXF_OK, "case %d window %d: source status %d: %s", n, q, status,
              qzxf_last_error());
        CHECK(reads.left == (mx ? x1 : x0) && reads.right == (mx ? x0 : x1) + 1 &&
                  reads.top == (my ? y1 : y0) && reads.bottom == (my ? y0 : y1) + 1,
              "case %d window %d: the source (%d, %d, %d, %d)", n, q, (int)reads.left,
              (int)reads.top, (int)reads.right, (int)reads.bottom);
      }
      for (i = 0; i < planes; ++i)
        for (y = w.top; y < w.bottom; ++y)
          CHECK(memcmp(pixel(&part, i, 0, y - w.top), pixel(&whole, i, w.left, y),
                       (size_t)(w.right - w.left) * (size_t)pb) == 0,
                "case %d window %d plane %d row %d differs from the whole", n, q, i, (int)y);
      planes_free(&part);
    }
    planes_free(&src);
    planes_free(&whole);
  }
  {
    unsigned char px[4] = {0, 0, 0, 0};
    void* plane[1];
    qzxf_image one;
    plane[0] = px;
    one.width = 2;
    one.height = 2;
    one.pixel_bytes = 1;
    one.plane_count = 1;
    one.planes = plane;
    one.stride = 2;
    CHECK(qzxf_stretch_window(&one, NULL, NULL, 0, 2, NULL, &one, 0, 1, NULL, NULL) ==
              QZXF_ERR_INVALID_ARGUMENT,
          "a zero whole width: %s", qzxf_last_error());
    CHECK(strstr(qzxf_last_error(), "0x2") != NULL, "message '%s'", qzxf_last_error());
  }
  {
    const qzxf_rect sr = {0, 0, 4, 4}, outside = {0, 0, 9, 2};
    qzxf_rect reads = {7, 7, 7, 7};
    CHECK(qzxf_window_source(&sr, 8, 8, &outside, 0, &reads) == QZXF_ERR_INVALID_ARGUMENT &&
              strstr(qzxf_last_error(), "window (0, 0, 9, 2) is not inside the 8x8 whole") != NULL,
          "a window outside the whole: %s", qzxf_last_error());
    CHECK(reads.left == 7 && reads.bottom == 7, "out was written on a failure");
    CHECK(qzxf_window_source(&sr, 8, 8, NULL, 4, &reads) == QZXF_ERR_INVALID_ARGUMENT,
          "flags 4: %s", qzxf_last_error());
    CHECK(qzxf_window_source(&sr, 8, 8, NULL, 0, NULL) == QZXF_ERR_INVALID_ARGUMENT &&
              strstr(qzxf_last_error(), "out is NULL") != NULL,
          "a NULL out: %s", qzxf_last_error());
  }
}

/* ---- Channels of interleaved pixels ------------------------------------------------------ */

/* qzxf_stretch_planes reads channels of an interleaved source in place, each its own plane, and
   writes as many channels of an interleaved destination: the other channels stay as they were,
   byte for byte. */
static void channels(int cases) {
  int n;
  for (n = 0; n < cases; ++n) {
    const int32_t pb = (int32_t)rnd_in(1, 3);
    const int32_t sc = (int32_t)rnd_in(2, 4), dc = (int32_t)rnd_in(2, 4); /* channels */
    const int32_t sw = (int32_t)rnd_in(1, 40), sh = (int32_t)rnd_in(1, 30);
    const int32_t dw = (int32_t)rnd_in(1, 50), dh = (int32_t)rnd_in(1, 40);
    const int32_t from = (int32_t)rnd_in(0, sc - 1), to = (int32_t)rnd_in(0, dc - 1);
    /* Plane i is source channel (from + i) % sc and destination channel (to + i) % dc. */
    const int32_t planes = (int32_t)rnd_in(1, sc < dc ? sc : dc);
    const unsigned flags = (unsigned)rnd_in(0, 3);
    const ptrdiff_t sstride = (ptrdiff_t)sw * sc * pb + (ptrdiff_t)rnd_in(0, 3);
    const ptrdiff_t dstride = (ptrdiff_t)dw * dc * pb + (ptrdiff_t)rnd_in(0, 3);
    unsigned char* in = (unsigned char*)malloc((size_t)sstride * (size_t)sh);
    unsigned char* out = (unsigned char*)malloc((size_t)dstride * (size_t)dh);
    unsigned char* want = (unsigned char*)malloc((size_t)dstride * (size_t)dh);
    qzxf_plane sp[4], dp[4];
    qzxf_planes_image si, di;
    size_t k;
    int32_t x, y, i;
    int status;
    for (k = 0; k < (size_t)sstride * (size_t)sh; ++k)
      in[k] = (unsigned char)rnd64();
    for (k = 0; k < (size_t)dstride * (size_t)dh; ++k)
      out[k] = want[k] = (unsigned char)rnd64();
    for (i = 0; i < planes; ++i) {
      const int32_t fc = (from + i) % sc, tc = (to + i) % dc;
      for (y = 0; y < dh; ++y)
        for (x = 0; x < dw; ++x) {
          const int32_t fx = source_of(x, 0, sw, dw, (flags & QZXF_MIRROR_X) != 0);
          const int32_t fy = source_of(y, 0, sh, dh, (flags & QZXF_MIRROR_Y) != 0);
          memcpy(want + y * dstride + ((ptrdiff_t)x * dc + tc) * pb,
                 in + fy * sstride + ((ptrdiff_t)fx * sc + fc) * pb, (size_t)pb);
        }
      sp[i].row0 = in + (ptrdiff_t)fc * pb;
      sp[i].stride = sstride;
      sp[i].pixel_pitch = (ptrdiff_t)sc * pb;
      dp[i].row0 = out + (ptrdiff_t)tc * pb;
      dp[i].stride = dstride;
      dp[i].pixel_pitch = (ptrdiff_t)dc * pb;
    }
    si.width = sw;
    si.height = sh;
    si.pixel_bytes = pb;
    si.plane_count = planes;
    si.planes = sp;
    di = si;
    di.width = dw;
    di.height = dh;
    di.planes = dp;
    status = qzxf_stretch_planes(&si, NULL, NULL, &di, NULL, flags, (int)rnd_in(1, 3), NULL, NULL);
    CHECK(status == QZXF_OK, "channels case %d: status %d: %s", n, status, qzxf_last_error());
    CHECK(memcmp(out, want, (size_t)dstride * (size_t)dh) == 0, "channels case %d differs", n);
    free(in);
    free(out);
    free(want);
  }
  {
    /* A pitch smaller than the pixel is refused. */
    unsigned char px[8] = {0};
    qzxf_plane p;
    qzxf_planes_image im;
    p.row0 = px;
    p.stride = 8;
    p.pixel_pitch = 1;
    im.width = 4;
    im.height = 1;
    im.pixel_bytes = 2;
    im.plane_count = 1;
    im.planes = &p;
    CHECK(qzxf_stretch_planes(&im, NULL, NULL, &im, NULL, 0, 1, NULL, NULL) ==
              QZXF_ERR_INVALID_ARGUMENT,
          "pitch 1: %s", qzxf_last_error());
    CHECK(strstr(qzxf_last_error(), "src plane 0: pixel pitch 1 is smaller") != NULL,
          "message '%s'", qzxf_last_error());
  }
}

int main(void) {
  seed_from_env("stretch_c_test");
  random_cases(400);
  progress_and_cancel();
  failing_callbacks();
  table_that_cannot_be_allocated();
  windows(100);
  channels(100);
  return finish("stretch_c_test");
}
