/* Every status of the C interface with its text and message: each invalid argument of the
   stretch reported before a byte is written, with a message that names the argument and its
   value; the factor's statuses; texts for known and unknown codes; and the message kept per
   thread, also by threads that end (QZXF_ERR_CANCELLED, QZXF_ERR_CALLBACK and QZXF_ERR_NO_MEMORY
   are met in stretch_c_test.c). */
#if defined(_WIN32)
#include <process.h>
#include <windows.h>
#else
/* Feature-test macros take effect only if they are defined before the first system header, so this
   line must stay above every include. */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#endif
#include <math.h>

#include "capi/check.h"
#include "qzxform_c.h"

/* The call under test is an argument here, so it has finished before the body reads
   qzxf_last_error(), and the message is the one that call left. Put no other library call between
   the two, or its failure could replace the text being checked. The function name must open the
   message; the needle may stand anywhere in it. */
static void expect(int status, int wanted, const char* function, const char* needle,
                   const char* what) {
  const char* m = qzxf_last_error();
  CHECK(status == wanted, "%s: status %d (%s), wanted %d", what, status, qzxf_status_text(status),
        wanted);
  CHECK(strncmp(m, function, strlen(function)) == 0 && strstr(m, needle) != NULL,
        "%s: message '%s' does not start with '%s' and hold '%s'", what, m, function, needle);
}

/* ---- The stretch's argument errors ------------------------------------------------------- */

enum { SW = 8, SH = 6, DW = 5, DH = 4, PB = 3 };
/* Source rows are packed at 24 bytes; destination rows are 15 bytes of pixels and 2 of padding, 17
   in all. The arrays are later compared whole, so a write into the padding is noticed too. */
static unsigned char g_src[SH][SW * PB], g_dst[DH][DW * PB + 2], g_dst2[DH][DW * PB + 2];
static void* g_src_planes[2] = {g_src, g_src};
static void* g_dst_planes[2] = {g_dst, g_dst2};
static void* g_null_plane[1] = {NULL};

/* Gives the tiled cases a non-NULL acquire. It reports failure, so if the stretch called it before
   checking its arguments, the case would not end with the wanted QZXF_ERR_INVALID_ARGUMENT. */
static int QZXF_CALL no_tile(void* context, int32_t plane, int32_t column, int32_t row,
                             qzxf_tile* tile) {
  (void)context;
  (void)plane;
  (void)column;
  (void)row;
  (void)tile;
  return 1;
}

/* The field what is both the label in failure messages and the key that selects the change made to
   the valid arguments. A new row needs a matching strcmp branch in the loop; without one the
   arguments stay valid and the wanted error does not come. */
typedef struct Case {
  const char* what;
  int wanted;
  const char* needle;
} Case;

static void stretch_argument_errors(void) {
  static const Case cases[] = {
      {"src NULL", QZXF_ERR_INVALID_ARGUMENT, "src is NULL"},
      {"dst NULL", QZXF_ERR_INVALID_ARGUMENT, "dst is NULL"},
      {"src width 0", QZXF_ERR_INVALID_ARGUMENT, "src size 0x6 is empty"},
      {"dst height -3", QZXF_ERR_INVALID_ARGUMENT, "dst size 5x-3 is empty"},
      {"pixel bytes 0", QZXF_ERR_INVALID_ARGUMENT, "src->pixel_bytes 0"},
      {"plane count 0", QZXF_ERR_INVALID_ARGUMENT, "dst->plane_count 0"},
      {"planes NULL", QZXF_ERR_INVALID_ARGUMENT, "src->planes is NULL"},
      {"plane 0 NULL", QZXF_ERR_INVALID_ARGUMENT, "dst plane 0: null pixel pointer"},
      {"stride short", QZXF_ERR_INVALID_ARGUMENT, "src plane 0: stride -23 is smaller"},
      {"src rect empty", QZXF_ERR_INVALID_ARGUMENT, "src_rect (2, 2, 2, 5) is empty"},
      {"dst rect outside", QZXF_ERR_INVALID_ARGUMENT,
       "dst_rect (0, 0, 6, 4) is not inside the 5x4 dst"},
      {"flags", QZXF_ERR_INVALID_ARGUMENT, "flags 4 has bits"},
      {"threads", QZXF_ERR_INVALID_ARGUMENT, "threads -2 must be"},
      {"pixel bytes differ", QZXF_ERR_DIFFERENT_FORMATS,
       "src pixels of 3 bytes differ from dst pixels of 4 bytes"},
      {"planes differ", QZXF_ERR_DIFFERENT_FORMATS, "src has 1 planes, dst 2"},
      {"no source", QZXF_ERR_INVALID_ARGUMENT, "src and tiled_src are both NULL"},
      {"two sources", QZXF_ERR_INVALID_ARGUMENT, "src and tiled_src are both given"},
      {"no acquire", QZXF_ERR_INVALID_ARGUMENT, "tiled_src->acquire is NULL"},
      {"tile size", QZXF_ERR_INVALID_ARGUMENT, "tiled_src plane 0: tile size 0x4"},
  };
  size_t i;
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    /* All arguments are rebuilt as valid ones on each pass, so a case differs from a good call
       only by its own change and nothing carries over to the next. */
    qzxf_image s = {SW, SH, PB, 1, g_src_planes, SW * PB};
    qzxf_image d = {DW, DH, PB, 1, g_dst_planes, DW * PB + 2};
    qzxf_tiled_image t = {SW, SH, PB, 1, 4, 4, no_tile, NULL, NULL};
    qzxf_rect sr = {0, 0, SW, SH}, dr = {0, 0, DW, DH};
    const qzxf_image* sp = &s;
    const qzxf_image* dp = &d;
    const qzxf_tiled_image* tp = NULL;
    unsigned flags = QZXF_MIRROR_X;
    int threads = 2, status;
    const char* function = "qzxf_stretch_ex";
    const char* w = cases[i].what;
    memset(g_dst, 0x33, sizeof g_dst);
    memset(g_dst2, 0x33, sizeof g_dst2);
    if (!strcmp(w, "src NULL"))
      sp = NULL;
    if (!strcmp(w, "dst NULL"))
      dp = NULL;
    if (!strcmp(w, "src width 0"))
      s.width = 0;
    if (!strcmp(w, "dst height -3"))
      d.height = -3;
    if (!strcmp(w, "pixel bytes 0"))
      s.pixel_bytes = 0;
    if (!strcmp(w, "plane count 0"))
      d.plane_count = 0;
    if (!strcmp(w, "planes NULL"))
      s.planes = NULL;
    if (!strcmp(w, "plane 0 NULL"))
      d.planes = g_null_plane;
    /* Negative strides are legal for bottom-up images, so the size is what counts: 8 * 3 - 1 = 23
       bytes, one short of a 24-byte row. */
    if (!strcmp(w, "stride short"))
      s.stride = -(SW * PB - 1);
    /* Left and right are both 2, so the width is 0 while the height, 5 - 2 = 3, is fine: one empty
       axis is enough. */
    if (!strcmp(w, "src rect empty"))
      sr = (qzxf_rect){2, 2, 2, 5};
    if (!strcmp(w, "dst rect outside"))
      dr = (qzxf_rect){0, 0, 6, 4};
    if (!strcmp(w, "flags"))
      flags = 4;
    if (!strcmp(w, "threads"))
      threads = -2;
    /* The width drops to 3 so that a row takes 3 * 4 = 12 bytes and fits the 17-byte stride. At
       width 5 it would need 20, and the stride would be wrong as well as the format. */
    if (!strcmp(w, "pixel bytes differ"))
      d.pixel_bytes = 4, d.width = 3;
    /* g_dst_planes holds two valid planes, so the count is the only thing that differs. */
    if (!strcmp(w, "planes differ"))
      d.plane_count = 2;
    if (!strcmp(w, "no source"))
      sp = NULL;
    if (!strcmp(w, "two sources"))
      tp = &t;
    if (!strcmp(w, "no acquire"))
      sp = NULL, tp = &t, t.acquire = NULL;
    if (!strcmp(w, "tile size"))
      sp = NULL, tp = &t, t.tile_width = 0;
    /* Strided cases at even indexes go through qzxf_stretch and the rest through qzxf_stretch_ex,
       so both entry points are covered. The order of the table therefore matters: "src NULL" sits
       at index 0 and reaches qzxf_stretch, which says "src is NULL". At an odd index it would pass
       two NULL sources to qzxf_stretch_ex, the very call of "no source", whose message is
       different. */
    if (tp == NULL && strcmp(w, "no source") != 0 && i % 2 == 0) {
      function = "qzxf_stretch";
      status = qzxf_stretch(sp, &sr, dp, &dr, flags, threads);
    } else {
      status = qzxf_stretch_ex(sp, tp, &sr, dp, &dr, flags, threads, NULL, NULL);
    }
    expect(status, cases[i].wanted, function, cases[i].needle, w);
    {
      unsigned char fresh[DH][DW * PB + 2];
      memset(fresh, 0x33, sizeof fresh);
      CHECK(!memcmp(g_dst, fresh, sizeof fresh) && !memcmp(g_dst2, fresh, sizeof fresh),
            "%s: the destination was written", w);
    }
  }
}

/* ---- The factor's statuses --------------------------------------------------------------- */

static void factor_errors(void) {
  /* The den of big fits 32 unsigned bits but exceeds 2147483647. An anum of 0 makes flat a
     constant map, which has no inverse. */
  qzxf_factor f = {1, 1, 1}, big = {1, 1, 3000000000u}, flat = {0, 5, 1}, out;
  const qzxf_factor kept = {7, 8, 9};
  int32_t v = 3;
  qzxf_range r = {1, 2};
  double a;
  out = kept;
  expect(qzxf_factor_from_ranges(&out, 5, 5, 0, 1), QZXF_ERR_ZERO_DIVIDE, "qzxf_factor_from_ranges",
         "s0 5, s1 5, d0 0, d1 1", "empty source range");
  CHECK(out.anum == 7 && out.bnum == 8 && out.den == 9, "a failed construction changed *f");
  expect(qzxf_factor_from_ranges(&out, 0, 1, 7, 7), QZXF_ERR_ZERO_DIVIDE, "qzxf_factor_from_ranges",
         "d0 7, d1 7", "empty destination range");
  expect(qzxf_factor_from_double(&out, NAN, 1.0), QZXF_ERR_OVERFLOW, "qzxf_factor_from_double",
         "scale nan, offset 1", "a scale that is not a number");
  expect(qzxf_factor_from_double(&out, 1.0, 3e9), QZXF_ERR_OVERFLOW, "qzxf_factor_from_double",
         "offset 3e+09", "an offset beyond 32 bits");
  expect(qzxf_factor_get(&big, &a, NULL), QZXF_ERR_OVERFLOW, "qzxf_factor_get",
         "f = (1, 1, 3000000000)", "a den above 2^31 - 1");
  expect(qzxf_factor_map(&big, &v, QZXF_NEAREST), QZXF_ERR_OVERFLOW, "qzxf_factor_map",
         "f = (1, 1, 3000000000)", "mapping with a den above 2^31 - 1");
  CHECK(v == 3, "a failed mapping changed its argument to %d", (int)v);
  expect(qzxf_factor_map_range_back(&flat, &r, QZXF_CENTER), QZXF_ERR_ZERO_DIVIDE,
         "qzxf_factor_map_range_back", "f = (0, 5, 1)", "mapping back with anum 0");
  CHECK(r.start == 1 && r.end == 2, "a failed range mapping changed the range");
  expect(qzxf_factor_invert(&out, &flat), QZXF_ERR_ZERO_DIVIDE, "qzxf_factor_invert",
         "f = (0, 5, 1)", "inverting a constant map");
  expect(qzxf_factor_compose(&out, &f, &big), QZXF_ERR_OVERFLOW, "qzxf_factor_compose",
         "l = (1, 1, 1), r = (1, 1, 3000000000)", "composing with a den above 2^31 - 1");
  /* 0x50 is 80, the decimal form in which the message shows it. */
  expect(qzxf_factor_map(&f, &v, 0x50), QZXF_ERR_INVALID_ARGUMENT, "qzxf_factor_map",
         "mode 80 is none of", "an unknown mode");
  expect(qzxf_factor_map(&f, NULL, QZXF_CENTER), QZXF_ERR_INVALID_ARGUMENT, "qzxf_factor_map",
         "the value is NULL", "a NULL value");
  expect(qzxf_factor_shift(NULL, 1, NULL), QZXF_ERR_INVALID_ARGUMENT, "qzxf_factor_shift",
         "f is NULL", "a NULL factor");
  expect(qzxf_factor_compose(&out, NULL, &f), QZXF_ERR_INVALID_ARGUMENT, "qzxf_factor_compose",
         "l is NULL", "a NULL left factor");
}

static void texts(void) {
  /* The last entry is the lowest int, written as a difference because 2147483648 itself does not
     fit an int. */
  static const int unknown[] = {-1, 9, 1000, -2147483647 - 1};
  int s, t;
  size_t i;
  /* Relies on the status codes being consecutive, with QZXF_ERR_INTERNAL the highest; a code added
     after it would escape these checks. */
  for (s = QZXF_OK; s <= QZXF_ERR_INTERNAL; ++s) {
    CHECK(qzxf_status_text(s) != NULL && strlen(qzxf_status_text(s)) > 0, "status %d", s);
    for (t = QZXF_OK; t < s; ++t)
      CHECK(strcmp(qzxf_status_text(s), qzxf_status_text(t)) != 0, "statuses %d and %d", s, t);
    CHECK(strcmp(qzxf_status_text(s), "unknown status") != 0, "status %d is unknown", s);
  }
  for (i = 0; i < sizeof unknown / sizeof unknown[0]; ++i)
    CHECK(qzxf_status_text(unknown[i]) != NULL &&
              strcmp(qzxf_status_text(unknown[i]), "unknown status") == 0,
          "status %d", unknown[i]);
  CHECK(qzxf_version() == QZXF_VERSION, "library %u, header %d", qzxf_version(), QZXF_VERSION);
}

/* ---- One message per thread -------------------------------------------------------------- */

enum { THREADS = 8 };
/* Each thread writes only its own slot and the main thread reads after joining, so no lock is
   needed. */
static int g_thread_ok[THREADS];

static void thread_body(int i) {
  qzxf_image s = {SW, SH, PB, 1, g_src_planes, SW * PB};
  qzxf_image d = {DW, DH, PB, 1, g_dst_planes, DW * PB + 2};
  char needle[32];
  /* A new thread must start with an empty message, although the main thread has already set one
     and earlier waves have left theirs behind. */
  int round, ok = qzxf_last_error()[0] == '\0';
  sprintf(needle, "threads %d ", -100 - i);
  for (round = 0; round < 200; ++round) {
    /* The thread count is different for each thread, for example -103 for i = 3, so a message from
       another thread cannot match the needle. All threads share the same destination planes, which
       works because the refused calls write nothing. Failures gather in ok and are reported by the
       main thread. */
    ok &= qzxf_stretch(&s, NULL, &d, NULL, 0, -100 - i) == QZXF_ERR_INVALID_ARGUMENT;
    ok &= strstr(qzxf_last_error(), needle) != NULL;
  }
  g_thread_ok[i] = ok;
}

#if defined(_WIN32)
static unsigned __stdcall thread_main(void* arg) {
  thread_body((int)(intptr_t)arg);
  return 0;
}
#else
static void* thread_main(void* arg) {
  thread_body((int)(intptr_t)arg);
  return NULL;
}
#endif

static void messages_per_thread(void) {
  qzxf_image s = {SW, SH, PB, 1, g_src_planes, SW * PB};
  qzxf_image d = {DW, DH, PB, 1, g_dst_planes, DW * PB + 2};
  int i, wave;
  /* Sets the main thread's own message before any thread starts; it must survive all the waves. */
  CHECK(qzxf_stretch(&s, NULL, &d, NULL, 0, -1) == QZXF_ERR_INVALID_ARGUMENT, "threads -1");
  /* Several waves of threads that each set and read their own message, then end. */
  for (wave = 0; wave < 4; ++wave) {
#if defined(_WIN32)
    HANDLE h[THREADS];
    for (i = 0; i < THREADS; ++i)
      h[i] = (HANDLE)_beginthreadex(NULL, 0, thread_main, (void*)(intptr_t)i, 0, NULL);
    for (i = 0; i < THREADS; ++i) {
      WaitForSingleObject(h[i], INFINITE);
      CloseHandle(h[i]);
    }
#else
    pthread_t t[THREADS];
    for (i = 0; i < THREADS; ++i)
      pthread_create(&t[i], NULL, thread_main, (void*)(intptr_t)i);
    /* Joining comes before the results are read, and only after the whole wave has started, so its
       threads can overlap. */
    for (i = 0; i < THREADS; ++i)
      pthread_join(t[i], NULL);
#endif
    for (i = 0; i < THREADS; ++i)
      CHECK(g_thread_ok[i], "wave %d, thread %d saw another thread's message", wave, i);
  }
  /* The space after -1 matters: without it the needle would also match "threads -100" from a
     worker thread. */
  CHECK(strstr(qzxf_last_error(), "threads -1 ") != NULL, "the main thread's message became '%s'",
        qzxf_last_error());
  /* A call that succeeds leaves the last failure's message. */
  CHECK(qzxf_stretch(&s, NULL, &d, NULL, 0, 1) == QZXF_OK, "%s", qzxf_last_error());
  CHECK(strstr(qzxf_last_error(), "threads -1 ") != NULL, "message '%s'", qzxf_last_error());
}

int main(void) {
  seed_from_env("status_c_test");
  texts();
  stretch_argument_errors();
  factor_errors();
  messages_per_thread();
  return finish("status_c_test");
}
