/* The C pool of workers, as a C caller uses it: pools of several sizes made, used and
   destroyed; each stretch on a pool (random sizes, pixel sizes, mirrors, rectangles) against the
   plain per-pixel rule, the whole destination compared, so a byte written outside the rectangle
   counts; progress on a pool rising to 1, a stop; the calls with a parameter record, the planes
   and window calls among them, on a pool and not; and the argument errors. */
#include "capi/check.h"
#include "qzxform_c.h"

/* destination index v of n maps to source index SourceCell(v) of s: the centre rule. */
static int64_t source_cell(int64_t v, int64_t n, int64_t s, int mirrored) {
  const int64_t c = (2 * v + 1) * s; /* the centre times 2n */
  const int64_t f = c / (2 * n);     /* floor, c > 0 */
  if (!mirrored)
    return f;
  /* s - ceil(c / 2n) on a mirrored axis */
  return s - (c % (2 * n) == 0 ? f : f + 1);
}

typedef struct Image {
  int32_t w, h, pb;
  unsigned char* px;
} Image;

static Image image_make(int32_t w, int32_t h, int32_t pb) {
  Image im;
  size_t k, n = (size_t)w * (size_t)h * (size_t)pb;
  im.w = w;
  im.h = h;
  im.pb = pb;
  im.px = (unsigned char*)malloc(n);
  for (k = 0; k < n; ++k)
    im.px[k] = (unsigned char)rnd64();
  return im;
}

static qzxf_image describe(Image* im, void** plane) {
  qzxf_image c;
  *plane = im->px;
  c.width = im->w;
  c.height = im->h;
  c.pixel_bytes = im->pb;
  c.plane_count = 1;
  c.planes = plane;
  c.stride = (ptrdiff_t)im->w * im->pb;
  return c;
}

/* The rule applied to a copy of dst's pixels in rectangle r of dst from rectangle sr of src. */
static unsigned char* reference(const Image* src, const qzxf_rect* sr, const Image* dst,
                                const qzxf_rect* r, unsigned flags) {
  const size_t n = (size_t)dst->w * (size_t)dst->h * (size_t)dst->pb;
  unsigned char* out = (unsigned char*)malloc(n);
  const int64_t sw = sr->right - sr->left, sh = sr->bottom - sr->top;
  const int64_t dw = r->right - r->left, dh = r->bottom - r->top;
  int64_t x, y;
  memcpy(out, dst->px, n);
  for (y = 0; y < dh; ++y) {
    const int64_t sy = sr->top + source_cell(y, dh, sh, (flags & QZXF_MIRROR_Y) != 0);
    for (x = 0; x < dw; ++x) {
      const int64_t sx = sr->left + source_cell(x, dw, sw, (flags & QZXF_MIRROR_X) != 0);
      memcpy(out + ((size_t)(r->top + y) * (size_t)dst->w + (size_t)(r->left + x)) * dst->pb,
             src->px + ((size_t)sy * (size_t)src->w + (size_t)sx) * src->pb, (size_t)src->pb);
    }
  }
  return out;
}

/* context: {last report, 1 once a report did not rise, reports, the report that stops (0: none)}
 */
static int QZXF_CALL progress_count(void* context, double done) {
  double* last = (double*)context;
  if (done <= last[0])
    last[1] = 1; /* not rising */
  last[0] = done;
  last[2] += 1;
  return last[3] > 0 && last[2] >= last[3]; /* stop at the last[3]-th report */
}

/* The parameter record's calls on `pool`: qzxf_stretch_with, qzxf_stretch_planes_with (each
   image as one plane of packed pixels) and qzxf_stretch_window_with (a random window of a whole
   stretch against the same cut of the whole rule), each against the rule. */
static void stretch_with_params(qzxf_workers* pool, int threads, int k) {
  const int32_t pb = (int32_t)rnd_in(1, 4);
  Image src = image_make((int32_t)rnd_in(1, 300), (int32_t)rnd_in(1, 300), pb);
  Image dst = image_make((int32_t)rnd_in(100, 400), (int32_t)rnd_in(100, 500), pb);
  const qzxf_rect sr = random_rect(src.w, src.h), dr = {0, 0, dst.w, dst.h};
  qzxf_stretch_params params = QZXF_STRETCH_PARAMS_INIT;
  double p[4] = {-1, 0, 0, 0};
  unsigned char* want;
  const size_t n = (size_t)dst.w * (size_t)dst.h * (size_t)pb;
  void *sp, *dp;
  const qzxf_image s = describe(&src, &sp), d = describe(&dst, &dp);
  const qzxf_plane splane = {src.px, s.stride, 0}, dplane = {dst.px, d.stride, pb};
  const qzxf_planes_image ps = {src.w, src.h, pb, 1, &splane}, pd = {dst.w, dst.h, pb, 1, &dplane};
  int status;
  params.flags = (uint32_t)rnd_in(0, 3);
  params.threads = k % 3 == 0 ? 0 : (int32_t)rnd_in(1, 9);
  params.workers = k % 4 == 3 ? NULL : pool; /* now and then the call's own threads */
  params.progress = k % 2 == 0 ? progress_count : NULL;
  params.progress_context = p;
  want = reference(&src, &sr, &dst, &dr, params.flags);

  status = qzxf_stretch_with(&s, NULL, &sr, &d, NULL, &params);
  CHECK(status == QZXF_OK && memcmp(dst.px, want, n) == 0,
        "pool of %d, case %d: qzxf_stretch_with status %d (%s) or wrong pixels", threads, k, status,
        qzxf_last_error());
  if (params.progress != NULL)
    CHECK(p[0] == 1 && p[1] == 0, "pool of %d, case %d: last report %g", threads, k, p[0]);

  memset(dst.px, 0, n);
  status = qzxf_stretch_planes_with(&ps, NULL, &sr, &pd, NULL, &params);
  CHECK(status == QZXF_OK && memcmp(dst.px, want, n) == 0,
        "pool of %d, case %d: qzxf_stretch_planes_with status %d (%s) or wrong pixels", threads, k,
        status, qzxf_last_error());

  {
    /* The whole stretch is dst's size; the window goes to a destination of its own size. */
    const qzxf_rect w = random_rect(dst.w, dst.h);
    Image part = image_make(w.right - w.left, w.bottom - w.top, pb);
    void* pp;
    const qzxf_image pi = describe(&part, &pp);
    int32_t y, mismatched = 0;
    status = qzxf_stretch_window_with(&s, NULL, &sr, dst.w, dst.h, &w, &pi, &params);
    for (y = 0; y < part.h; ++y)
      mismatched |= memcmp(part.px + (size_t)y * (size_t)part.w * (size_t)pb,
                           want + ((size_t)(w.top + y) * (size_t)dst.w + (size_t)w.left) * pb,
                           (size_t)part.w * (size_t)pb) != 0;
    CHECK(status == QZXF_OK && !mismatched,
          "pool of %d, case %d: qzxf_stretch_window_with status %d (%s) or wrong pixels", threads,
          k, status, qzxf_last_error());
    free(part.px);
  }
  free(want);
  free(src.px);
  free(dst.px);
}

/* A parameter record that cannot work: too short, or longer with a byte set that this version
   does not know; a longer one of zeros and no record at all work. */
static void params_errors(void) {
  Image src = image_make(20, 10, 1), dst = image_make(30, 40, 1);
  void *sp, *dp;
  const qzxf_image s = describe(&src, &sp), d = describe(&dst, &dp);
  struct {
    qzxf_stretch_params params;
    unsigned char later[16];
  } longer;
  qzxf_stretch_params params = QZXF_STRETCH_PARAMS_INIT;
  params.size = 8;
  CHECK(qzxf_stretch_with(&s, NULL, NULL, &d, NULL, &params) == QZXF_ERR_INVALID_ARGUMENT,
        "size 8");
  CHECK(strstr(qzxf_last_error(), "params->size 8 ") != NULL, "message '%s'", qzxf_last_error());
  memset(&longer, 0, sizeof longer);
  longer.params.size = (uint32_t)sizeof longer;
  longer.params.threads = 1;
  CHECK(qzxf_stretch_with(&s, NULL, NULL, &d, NULL, &longer.params) == QZXF_OK,
        "a longer record of zeros: %s", qzxf_last_error());
  longer.later[3] = 1;
  CHECK(qzxf_stretch_window_with(&s, NULL, NULL, 30, 40, NULL, &d, &longer.params) ==
            QZXF_ERR_INVALID_ARGUMENT,
        "a later field set");
  CHECK(strstr(qzxf_last_error(), "beyond the") != NULL, "message '%s'", qzxf_last_error());
  CHECK(qzxf_stretch_with(&s, NULL, NULL, &d, NULL, NULL) == QZXF_OK, "no record: %s",
        qzxf_last_error());
  params = (qzxf_stretch_params)QZXF_STRETCH_PARAMS_INIT;
  params.flags = 8;
  CHECK(qzxf_stretch_with(&s, NULL, NULL, &d, NULL, &params) == QZXF_ERR_INVALID_ARGUMENT,
        "flags 8");
  free(src.px);
  free(dst.px);
}

int main(void) {
  int round, k;
  seed_from_env("workers_c_test");

  CHECK(qzxf_workers_create(-1) == NULL, "a pool of -1 threads");
  CHECK(strstr(qzxf_last_error(), "threads -1 ") != NULL, "message '%s'", qzxf_last_error());
  qzxf_workers_destroy(NULL);
  params_errors();

  for (round = 0; round < 4; ++round) {
    const int threads = round == 0 ? 0 : round == 1 ? 1 : round == 2 ? 3 : 8;
    qzxf_workers* pool = qzxf_workers_create(threads);
    CHECK(pool != NULL, "a pool of %d: %s", threads, qzxf_last_error());
    if (pool == NULL)
      continue;
    for (k = 0; k < 12; ++k) {
      const int32_t pb = (int32_t)rnd_in(1, 5);
      Image src = image_make((int32_t)rnd_in(1, 400), (int32_t)rnd_in(1, 400), pb);
      Image dst = image_make((int32_t)rnd_in(100, 500), (int32_t)rnd_in(100, 600), pb);
      const int whole = k % 3 == 0;
      const qzxf_rect sr = whole ? (qzxf_rect){0, 0, src.w, src.h} : random_rect(src.w, src.h);
      const qzxf_rect dr = whole ? (qzxf_rect){0, 0, dst.w, dst.h} : random_rect(dst.w, dst.h);
      const unsigned flags = (unsigned)rnd_in(0, 3);
      unsigned char* want = reference(&src, &sr, &dst, &dr, flags);
      void *sp, *dp;
      const qzxf_image s = describe(&src, &sp), d = describe(&dst, &dp);
      double p[4] = {-1, 0, 0, 0};
      const int with_progress = k % 2 == 1;
      const int status = qzxf_stretch_on(pool, &s, NULL, whole ? NULL : &sr, &d, whole ? NULL : &dr,
                                         flags, with_progress ? progress_count : NULL, p);
      CHECK(status == QZXF_OK, "pool of %d, case %d: status %d: %s", threads, k, status,
            qzxf_last_error());
      CHECK(memcmp(dst.px, want, (size_t)dst.w * (size_t)dst.h * (size_t)pb) == 0,
            "pool of %d, case %d: %dx%d -> %dx%d, %d B, flags %u: wrong pixels", threads, k, src.w,
            src.h, dst.w, dst.h, pb, flags);
      if (with_progress)
        CHECK(p[0] == 1 && p[1] == 0, "pool of %d, case %d: last report %g, rising %d", threads, k,
              p[0], p[1] == 0);
      free(want);
      free(src.px);
      free(dst.px);
      stretch_with_params(pool, threads, k);
    }
    {
      /* A stop at the first report: cancelled, unless every row was already written. */
      Image src = image_make(200, 200, 4), dst = image_make(300, 900, 4);
      void *sp, *dp;
      const qzxf_image s = describe(&src, &sp), d = describe(&dst, &dp);
      double p[4] = {-1, 0, 0, 1};
      const int status = qzxf_stretch_on(pool, &s, NULL, NULL, &d, NULL, 0, progress_count, p);
      CHECK(status == QZXF_ERR_CANCELLED || (status == QZXF_OK && p[0] == 1),
            "pool of %d: a stop gave status %d", threads, status);
      CHECK(qzxf_stretch_on(NULL, &s, NULL, NULL, &d, NULL, 0, NULL, NULL) ==
                QZXF_ERR_INVALID_ARGUMENT,
            "no pool");
      CHECK(strstr(qzxf_last_error(), "workers is NULL") != NULL, "message '%s'",
            qzxf_last_error());
      CHECK(qzxf_stretch_on(pool, &s, NULL, NULL, &d, NULL, 4, NULL, NULL) ==
                QZXF_ERR_INVALID_ARGUMENT,
            "flags 4");
      free(src.px);
      free(dst.px);
    }
    qzxf_workers_destroy(pool);
  }
  return finish("workers_c_test");
}
