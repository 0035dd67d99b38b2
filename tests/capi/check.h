/* The C interface's test programs' small kit: a check that counts failures and says where, a
   seeded random source, a random rectangle and the exit code. Written in C99, as a C caller would.
   The seed follows the C++ tests' convention: QZXF_SEED=N fixes it, otherwise it is drawn from the
   clock; it is printed at the start and again on failure. A program's cases share one stream, so a
   failing case reruns with its program (which takes a second or less). */
#ifndef QZXF_TESTS_CAPI_CHECK_H_
#define QZXF_TESTS_CAPI_CHECK_H_

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "qzxform_c.h"

static int g_failures = 0;

#define CHECK(cond, ...)                                                         \
  do {                                                                           \
    if (!(cond)) {                                                               \
      ++g_failures;                                                              \
      if (g_failures <= 20) {                                                    \
        fprintf(stderr, "%s:%d: CHECK(%s) failed: ", __FILE__, __LINE__, #cond); \
        fprintf(stderr, __VA_ARGS__);                                            \
        fputc('\n', stderr);                                                     \
      }                                                                          \
    }                                                                            \
  } while (0)

/* splitmix64: small, fast and the same on every platform. */
static uint64_t g_rng;

static inline uint64_t rnd64(void) {
  uint64_t z = (g_rng += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

/* A value in [lo, hi], both included. */
static inline int64_t rnd_in(int64_t lo, int64_t hi) {
  return lo + (int64_t)(rnd64() % (uint64_t)(hi - lo + 1));
}

/* A non-empty rectangle inside w x h. */
static inline qzxf_rect random_rect(int32_t w, int32_t h) {
  qzxf_rect r;
  r.left = (int32_t)rnd_in(0, w - 1);
  r.right = (int32_t)rnd_in(r.left + 1, w);
  r.top = (int32_t)rnd_in(0, h - 1);
  r.bottom = (int32_t)rnd_in(r.top + 1, h);
  return r;
}

static uint64_t g_seed;

static inline void seed_from_env(const char* name) {
  const char* text = getenv("QZXF_SEED");
  g_seed = text != NULL && *text != '\0' ? strtoull(text, NULL, 0) : (uint64_t)time(NULL);
  printf("%s: QZXF_SEED=%llu\n", name, (unsigned long long)g_seed);
  g_rng = g_seed;
}

static inline int finish(const char* name) {
  if (g_failures != 0) {
    printf("%s: %d checks FAILED (rerun with QZXF_SEED=%llu)\n", name, g_failures,
           (unsigned long long)g_seed);
    return 1;
  }
  printf("%s: all checks passed\n", name);
  return 0;
}

#endif /* QZXF_TESTS_CAPI_CHECK_H_ */
