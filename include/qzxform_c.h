/* qzxform_c.h
 *
 * The library's C interface: plain structs and functions with the prefix qzxf_, for programs in
 * C and for every language that calls C (ctypes, P/Invoke, Delphi). It offers the one-call
 * stretch of caller-owned pixels, from strided rows or from tiles that a callback serves, with
 * progress and cancellation, and the exact one-dimensional factor of the C++ interface as a plain
 * record. The header is C99, compiles as C++ too and includes only C headers.
 *
 * Every function returns QZXF_OK (0) or one of the status codes below, and never lets a C++
 * exception out. After a failure, qzxf_last_error() gives the failing thread a message that names
 * the argument and its value. On 32-bit Windows every function and callback is __cdecl, and the
 * DLL exports the functions under their plain names.
 *
 *   qzxf_image in = {640, 480, 3, 1, in_planes, 640 * 3};
 *   qzxf_image out = {320, 240, 3, 1, out_planes, 320 * 3};
 *   if (qzxf_stretch(&in, NULL, &out, NULL, 0, 1) != QZXF_OK)
 *     fprintf(stderr, "%s\n", qzxf_last_error());
 *
 * docs/stretch.md explains which source pixel a destination pixel takes, docs/rounding.md the
 * rounding modes of the factor.
 */

#ifndef QZXFORM_C_H_
#define QZXFORM_C_H_

#include <stddef.h>
#include <stdint.h>

/* The version of the library that this header belongs to; qzxf_version() gives the one of the
   library that a program runs with. */
#define QZXF_VERSION_MAJOR 0
#define QZXF_VERSION_MINOR 1
#define QZXF_VERSION_PATCH 0
#define QZXF_VERSION (QZXF_VERSION_MAJOR * 10000 + QZXF_VERSION_MINOR * 100 + QZXF_VERSION_PATCH)

/* QZXF_C_API marks the exported functions (dllexport while the DLL is built, dllimport for its
   callers, default visibility on ELF; QZXF_STATIC for a static build). QZXF_CALL is the calling
   convention of functions and callbacks: cdecl on 32-bit Windows whatever the caller's default. */
#if defined(QZXF_STATIC)
#define QZXF_C_API
#elif defined(_WIN32)
#if defined(QZXF_BUILDING)
#define QZXF_C_API __declspec(dllexport)
#else
#define QZXF_C_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define QZXF_C_API __attribute__((visibility("default")))
#else
#define QZXF_C_API
#endif

#if defined(_WIN32) && !defined(_WIN64)
#define QZXF_CALL __cdecl
#else
#define QZXF_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes. */
enum { QZXF_OK = 0 };
enum {
  QZXF_ERR_INVALID_ARGUMENT = 1,  /* an argument cannot work: a null pointer, size, stride,
                                     rectangle, flags, thread count or mode */
  QZXF_ERR_DIFFERENT_FORMATS = 2, /* source and destination differ in pixel bytes or planes */
  QZXF_ERR_NO_MEMORY = 3,         /* memory could not be had (for the stretch's tables, say) */
  QZXF_ERR_CANCELLED = 4,         /* the progress callback asked to stop */
  QZXF_ERR_CALLBACK = 5,          /* a tile callback failed or handed out an unusable tile */
  QZXF_ERR_ZERO_DIVIDE = 6,       /* a factor from a range whose ends are equal, or a mapping or
                                     inversion with no divisor (xfzerodivide) */
  QZXF_ERR_OVERFLOW = 7,          /* a factor's den above 2^31 - 1 read as a number, or a value that
                                     does not fit 32 bits (xfol_castoverflow) */
  QZXF_ERR_INTERNAL = 8           /* a fault of the library itself; should never be seen */
};
/* The library's other error classes cannot reach a C caller: the stretch checks its arguments
   before the engine could throw them, and the inversion takes no numerator. */

/* A short English description of a status; never NULL, also for unknown values. */
QZXF_C_API const char* QZXF_CALL qzxf_status_text(int status);
/* The message of the last call on this thread that failed, "" if none has. It names the argument
   and its value. It stays valid until this thread's next failing call and is this thread's own. */
QZXF_C_API const char* QZXF_CALL qzxf_last_error(void);
/* QZXF_VERSION of the library that runs. */
QZXF_C_API unsigned QZXF_CALL qzxf_version(void);

/* ---- Stretch ------------------------------------------------------------------------------ */

/* clang-format off */
typedef struct qzxf_rect { int32_t left, top, right, bottom; } qzxf_rect;  /* half-open */
/* clang-format on */

typedef struct qzxf_image {
  int32_t width;       /* pixels per row, >= 1 */
  int32_t height;      /* rows, >= 1 */
  int32_t pixel_bytes; /* bytes per pixel, the same in every plane, >= 1 */
  int32_t plane_count; /* >= 1 */
  void* const* planes; /* plane_count pointers, each to the first byte of row 0 */
  ptrdiff_t stride;    /* bytes from one row to the next in every plane; may be negative;
                          |stride| >= width * pixel_bytes */
} qzxf_image;

enum { QZXF_MIRROR_X = 1, QZXF_MIRROR_Y = 2 };

/* Each pixel of dst_rect (NULL: all of dst) receives the pixel of src_rect (NULL: all of src)
   under the image of its centre; a mirror flag swaps that axis. The source is only read.
   threads: 1 the calling thread, N > 1 up to N threads, 0 the hardware's count; a call uses no
   more than its work can feed (a thread for each 8 MB written and read, at least 4 below 128 MB;
   see qzxf_stretch_on).
   Returns QZXF_OK or a nonzero status; an invalid argument is reported before anything is
   written. In place (src and dst sharing memory) the result is that of stretching a copy of the
   source, for every thread count: the source pixels read are copied first. Memory that tile
   callbacks hand out must not be shared with the other image. */
QZXF_C_API int QZXF_CALL qzxf_stretch(const qzxf_image* src, const qzxf_rect* src_rect,
                                      const qzxf_image* dst, const qzxf_rect* dst_rect,
                                      unsigned flags, int threads);

/* One tile: its top-left pixel and the bytes from one of its rows to the next (negative for a
   tile stored bottom-up). A tile on the right or bottom edge may be padded to the full tile size
   or cut to the image; only pixels inside the image are read. */
typedef struct qzxf_tile {
  void* pixels;
  ptrdiff_t stride;
} qzxf_tile;

/* Fills *tile with the tile at (column, row) of the grid of `plane` (column 0 at the image's left
   edge) and returns 0, or returns nonzero when it cannot: the stretch then stops with
   QZXF_ERR_CALLBACK. The tile must stay valid until it is released. */
typedef int(QZXF_CALL* qzxf_acquire_tile_fn)(void* context, int32_t plane, int32_t column,
                                             int32_t row, qzxf_tile* tile);
/* Called once for every acquisition that returned 0, when the library is done with that tile. */
typedef void(QZXF_CALL* qzxf_release_tile_fn)(void* context, int32_t plane, int32_t column,
                                              int32_t row);

/* A source whose tiles are asked for on demand, so that a caller can decode tiles lazily. The
   same tile may be acquired again before it is released; a source that decodes should count and
   cache. With threads != 1 both callbacks may be called from several threads at once, also for
   the same tile. Neither may throw or jump out of the library (longjmp). */
typedef struct qzxf_tiled_image {
  int32_t width;                /* pixels per row, >= 1 */
  int32_t height;               /* rows, >= 1 */
  int32_t pixel_bytes;          /* >= 1 */
  int32_t plane_count;          /* >= 1 */
  int32_t tile_width;           /* >= 1; the tiles form a grid from the image's top-left corner */
  int32_t tile_height;          /* >= 1 */
  qzxf_acquire_tile_fn acquire; /* not NULL */
  qzxf_release_tile_fn release; /* NULL: nothing to release */
  void* context;                /* passed to both */
} qzxf_tiled_image;

/* Called on the calling thread between bands of rows (never per pixel) with the fraction of rows
   done, rising in steps of at most 1/64 and ending with one report of 1. Returning nonzero stops the stretch with QZXF_ERR_CANCELLED once every
   thread has stopped; the rows written so far stay written. */
typedef int(QZXF_CALL* qzxf_progress_fn)(void* context, double done);

/* qzxf_stretch with a source of either kind and an optional progress callback. Exactly one of
   src and tiled_src is not NULL; progress may be NULL. */
QZXF_C_API int QZXF_CALL qzxf_stretch_ex(const qzxf_image* src, const qzxf_tiled_image* tiled_src,
                                         const qzxf_rect* src_rect, const qzxf_image* dst,
                                         const qzxf_rect* dst_rect, unsigned flags, int threads,
                                         qzxf_progress_fn progress, void* progress_context);

/* One plane of rows with its own stride and pixel pitch. */
typedef struct qzxf_plane {
  void* row0;            /* the first byte of row 0 */
  ptrdiff_t stride;      /* bytes from one row to the next; may be negative */
  ptrdiff_t pixel_pitch; /* bytes from one pixel to the next: 0 (or pixel_bytes) for packed
                            pixels, more for one channel of interleaved pixels;
                            |stride| >= (width - 1) * pitch + pixel_bytes */
} qzxf_plane;

/* An image whose planes each have their own stride and pixel pitch (qzxf_image keeps one stride
   for every plane and packed pixels, and its layout stays as it is). */
typedef struct qzxf_planes_image {
  int32_t width;            /* pixels per row, >= 1 */
  int32_t height;           /* rows, >= 1 */
  int32_t pixel_bytes;      /* bytes per pixel, the same in every plane, >= 1 */
  int32_t plane_count;      /* >= 1 */
  const qzxf_plane* planes; /* plane_count planes */
} qzxf_planes_image;

/* qzxf_stretch_ex between images of qzxf_planes_image: exactly one of src and tiled_src is not
   NULL. One channel of an interleaved image is read or written in place:
     qzxf_plane green = {rgb + 1, width * 3, 3};  (the second byte of each 3-byte pixel) */
QZXF_C_API int QZXF_CALL qzxf_stretch_planes(const qzxf_planes_image* src,
                                             const qzxf_tiled_image* tiled_src,
                                             const qzxf_rect* src_rect,
                                             const qzxf_planes_image* dst,
                                             const qzxf_rect* dst_rect, unsigned flags, int threads,
                                             qzxf_progress_fn progress, void* progress_context);

/* The pixels window = [left, right) x [top, bottom) of the stretch of src_rect (NULL: all of the
   source) onto a destination rectangle of whole_width x whole_height pixels (window coordinates
   counted from that rectangle's top-left corner; window NULL: the whole), written into dst with
   the window's top-left pixel at dst's pixel (0, 0). Every pixel is the one the whole stretch
   gives there, so windows that tile the whole give exactly the whole stretch, mirrors included.
   Only the source pixels that the window takes need to lie inside the source: src_rect may reach
   outside it (its width and height at most 2^31 - 1). dst must hold at least the window's size;
   its other pixels are not touched. Same statuses as qzxf_stretch_ex. */
QZXF_C_API int QZXF_CALL qzxf_stretch_window(const qzxf_image* src,
                                             const qzxf_tiled_image* tiled_src,
                                             const qzxf_rect* src_rect, int32_t whole_width,
                                             int32_t whole_height, const qzxf_rect* window,
                                             const qzxf_image* dst, unsigned flags, int threads,
                                             qzxf_progress_fn progress, void* progress_context);

/* Sets *out to the smallest rectangle, in src_rect's coordinates, that holds every source pixel
   qzxf_stretch_window reads for `window` (NULL: the whole) of the stretch of src_rect onto
   whole_width x whole_height, mirrored by `flags` (QZXF_MIRROR_X, QZXF_MIRROR_Y): the part of a
   large source that a caller must hand over for that window. src_rect and out must not be NULL.
   QZXF_ERR_INVALID_ARGUMENT, *out untouched, where qzxf_stretch_window would refuse these
   arguments. */
QZXF_C_API int QZXF_CALL qzxf_window_source(const qzxf_rect* src_rect, int32_t whole_width,
                                            int32_t whole_height, const qzxf_rect* window,
                                            unsigned flags, qzxf_rect* out);

/* ---- Pool of workers ---------------------------------------------------------------------- */

/* A pool of threads that the caller makes once and hands to any number of stretches. A stretch
   on its own threads starts and joins them in every call, which costs more than a small stretch
   takes; a pool's threads stay, spin a moment after each job and then sleep, so that threads pay
   on small images too. Several threads may stretch on one pool at once, each call writing the
   bytes it writes on one thread. The library keeps no pool of its own: once the caller has
   destroyed its pools, no thread of the library is left (before a fork or an unload). */
typedef struct qzxf_workers qzxf_workers;

/* A pool of `threads` threads in all, the calling thread of each stretch among them (so the pool
   starts threads - 1 of its own; more than 1024 count as 1024); 0: the hardware's count. NULL
   with qzxf_last_error set when threads cannot be had (QZXF_ERR_NO_MEMORY) or threads < 0. */
QZXF_C_API qzxf_workers* QZXF_CALL qzxf_workers_create(int threads);

/* Joins the pool's threads and frees it. NULL allowed. A stretch still running on it is waited
   for (from another thread than the stretch's: from its own progress callback, never returns).
   In a child of fork, which has none of the pool's threads, it frees the pool without joining. */
QZXF_C_API void QZXF_CALL qzxf_workers_destroy(qzxf_workers* workers);

/* qzxf_stretch_ex on the pool's threads, as many of them as are free and the job can feed (a
   thread for each 256 KB of destination); the same statuses, and QZXF_ERR_INVALID_ARGUMENT when
   workers is NULL. qzxf_stretch_with runs every kind of stretch on a pool. */
QZXF_C_API int QZXF_CALL qzxf_stretch_on(qzxf_workers* workers, const qzxf_image* src,
                                         const qzxf_tiled_image* tiled_src,
                                         const qzxf_rect* src_rect, const qzxf_image* dst,
                                         const qzxf_rect* dst_rect, unsigned flags,
                                         qzxf_progress_fn progress, void* progress_context);

/* ---- Stretch with parameters ---------------------------------------------------------- */

/* What a stretch takes besides its images and rectangles, in one record that can grow: every
   stretch of the calls below runs with these, on a pool or not. Set size to sizeof the record
   (QZXF_STRETCH_PARAMS_INIT does); the library reads what the size covers and refuses a record
   shorter than this first version, or a longer one (from a later header) whose fields unknown
   to it are not all zero, so that no later setting is silently ignored. A NULL record means the
   defaults: no flags, the calling thread alone, no progress. */
typedef struct qzxf_stretch_params {
  uint32_t size;             /* sizeof(qzxf_stretch_params) */
  uint32_t flags;            /* QZXF_MIRROR_X, QZXF_MIRROR_Y */
  int32_t threads;           /* without workers: as qzxf_stretch's (1 the calling thread, N up to N,
                                0 the hardware's count); with workers: 0 or 1 all of the pool's
                                threads, N > 1 at most N of them */
  qzxf_workers* workers;     /* a pool to run on; NULL: the call's own threads */
  qzxf_progress_fn progress; /* NULL: no progress */
  void* progress_context;    /* passed to progress */
} qzxf_stretch_params;

/* The defaults, for `qzxf_stretch_params params = QZXF_STRETCH_PARAMS_INIT;`. */
#define QZXF_STRETCH_PARAMS_INIT {sizeof(qzxf_stretch_params), 0, 1, NULL, NULL, NULL}

/* qzxf_stretch_ex, qzxf_stretch_planes and qzxf_stretch_window with their flags, threads, pool
   and progress taken from *params (NULL: the defaults). The same statuses, and
   QZXF_ERR_INVALID_ARGUMENT for a record whose size or fields cannot work. */
QZXF_C_API int QZXF_CALL qzxf_stretch_with(const qzxf_image* src, const qzxf_tiled_image* tiled_src,
                                           const qzxf_rect* src_rect, const qzxf_image* dst,
                                           const qzxf_rect* dst_rect,
                                           const qzxf_stretch_params* params);
QZXF_C_API int QZXF_CALL qzxf_stretch_planes_with(const qzxf_planes_image* src,
                                                  const qzxf_tiled_image* tiled_src,
                                                  const qzxf_rect* src_rect,
                                                  const qzxf_planes_image* dst,
                                                  const qzxf_rect* dst_rect,
                                                  const qzxf_stretch_params* params);
QZXF_C_API int QZXF_CALL qzxf_stretch_window_with(const qzxf_image* src,
                                                  const qzxf_tiled_image* tiled_src,
                                                  const qzxf_rect* src_rect, int32_t whole_width,
                                                  int32_t whole_height, const qzxf_rect* window,
                                                  const qzxf_image* dst,
                                                  const qzxf_stretch_params* params);

/* ---- Factor ------------------------------------------------------------------------------- */

/* The exact affine map f(x) = (anum * x + bnum) / den from a source axis to a destination axis,
   and its inverse g(y) = (den * y - bnum) / anum. Built by the functions below it is in lowest
   terms with den >= 1, so two factors stand for the same map exactly when their fields are
   equal. Where an exact step would overflow 32 bits the map is approximated from doubles, with a
   denominator chosen from the smaller of the magnitudes of scale and offset. The fields may also
   be set by hand; a function that reads den as a number fails with QZXF_ERR_OVERFLOW above
   2^31 - 1. */
typedef struct qzxf_factor {
  int32_t anum;
  int32_t bnum;
  uint32_t den;
} qzxf_factor;

typedef struct qzxf_range {
  int32_t start, end;
} qzxf_range;
typedef struct qzxf_range_real {
  double start, end;
} qzxf_range_real;

/* The rounding modes of the integer mappings. A coordinate: NEAREST rounds f(v) to the nearest
   integer, a tie going up; CENTER maps the centre of cell [v, v + 1) and takes the floor. OUTWARD
   maps a coordinate as NEAREST and ORDERED as CENTER. A range: NEAREST and CENTER map each end
   alone; OUTWARD maps both ends as reals, the start rounded down and the end up; ORDERED does so
   too and swaps the ends where the map reverses them. */
enum { QZXF_NEAREST = 0x10, QZXF_CENTER = 0x20, QZXF_OUTWARD = 0x30, QZXF_OUTWARD_ORDERED = 0x40 };

/* *f becomes the map taking s0 to d0 and s1 to d1, so [s0, s1) onto [d0, d1).
   QZXF_ERR_ZERO_DIVIDE when s0 == s1 or d0 == d1. */
QZXF_C_API int QZXF_CALL qzxf_factor_from_ranges(qzxf_factor* f, int32_t s0, int32_t s1, int32_t d0,
                                                 int32_t d1);
/* *f becomes the approximation of x -> scale * x + offset. QZXF_ERR_OVERFLOW when a value is not
   finite or lies outside [-2^31, 2^31 - 1]. */
QZXF_C_API int QZXF_CALL qzxf_factor_from_double(qzxf_factor* f, double scale, double offset);
/* *scale = anum / den, *offset = bnum / den (either pointer may be NULL). */
QZXF_C_API int QZXF_CALL qzxf_factor_get(const qzxf_factor* f, double* scale, double* offset);

/* The mappings change only their argument, and leave it unchanged on failure. The integer
   forms keep the low 32 bits of the exact result; QZXF_ERR_ZERO_DIVIDE when den (forwards) or
   anum (backwards) is 0. */
QZXF_C_API int QZXF_CALL qzxf_factor_map(const qzxf_factor* f, int32_t* v, int mode);
QZXF_C_API int QZXF_CALL qzxf_factor_map_back(const qzxf_factor* f, int32_t* v, int mode);
QZXF_C_API int QZXF_CALL qzxf_factor_map_range(const qzxf_factor* f, qzxf_range* r, int mode);
QZXF_C_API int QZXF_CALL qzxf_factor_map_range_back(const qzxf_factor* f, qzxf_range* r, int mode);
/* In double arithmetic, rounded at each step; a range's ends are never swapped. */
QZXF_C_API int QZXF_CALL qzxf_factor_map_real(const qzxf_factor* f, double* v);
QZXF_C_API int QZXF_CALL qzxf_factor_map_real_back(const qzxf_factor* f, double* v);
QZXF_C_API int QZXF_CALL qzxf_factor_map_range_real(const qzxf_factor* f, qzxf_range_real* r);
QZXF_C_API int QZXF_CALL qzxf_factor_map_range_real_back(const qzxf_factor* f, qzxf_range_real* r);

/* *out becomes x -> l(r(x)), r applied first; out may be l or r. */
QZXF_C_API int QZXF_CALL qzxf_factor_compose(qzxf_factor* out, const qzxf_factor* l,
                                             const qzxf_factor* r);
/* *out becomes the inverse map of *f; out may be f. QZXF_ERR_ZERO_DIVIDE when anum is 0. */
QZXF_C_API int QZXF_CALL qzxf_factor_invert(qzxf_factor* out, const qzxf_factor* f);
/* *f becomes x -> f(x - n); *exact (may be NULL) is 1 when the result is exact, 0 when it was
   approximated. */
QZXF_C_API int QZXF_CALL qzxf_factor_shift(qzxf_factor* f, int32_t n, int* exact);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QZXFORM_C_H_ */
