// Internal: the platform tests of the library's own code, in one place beside the public
// qzxform/platform.h (which fixes the types of the signatures and is the only public platform
// header). Each macro names a capability, so that the code using it tests that capability and
// no compiler, processor or system:
//
//   QZXF_UNDER_SANITIZER        built with AddressSanitizer, MemorySanitizer or ThreadSanitizer,
//                               which must see every heap block's own allocation and release
//   QZXF_HAVE_INITIAL_EXEC_TLS  thread-local storage one thread-pointer access away (ELF with GCC
//                               or clang; not Windows, where a DLL's thread-local objects with
//                               destructors go through emulation); QZXF_TLS_INITIAL_EXEC asks
//                               for that model
//   QZXF_HAVE_SSE2              SSE2 is in the build's baseline (x86-64, or 32-bit x86 built for
//                               it): <emmintrin.h> may be used anywhere
//   QZXF_HAVE_TARGET_SSSE3      SSSE3 code can be compiled for single functions
//                               (QZXF_TARGET_SSSE3) and the processor asked for it at run time
//                               (QzxfCpuHasSsse3)
//   QZXF_ALWAYS_INLINE, QZXF_NOINLINE   inlining forced or forbidden where the compiler can
//   QZXF_PREFETCH(p)            a hint that the cache line of p will be read soon, or nothing
#ifndef QZXFORM_SRC_PLATFORM_INTERNAL_H_
#define QZXFORM_SRC_PLATFORM_INTERNAL_H_

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) || \
    __has_feature(thread_sanitizer)
#define QZXF_UNDER_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QZXF_UNDER_SANITIZER 1
#endif

#if (defined(__GNUC__) || defined(__clang__)) && defined(__ELF__) && !defined(_WIN32)
#define QZXF_HAVE_INITIAL_EXEC_TLS 1
#define QZXF_TLS_INITIAL_EXEC __attribute__((tls_model("initial-exec")))
#endif

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#define QZXF_HAVE_SSE2 1
#endif

#if defined(QZXF_HAVE_SSE2) && (defined(__GNUC__) || defined(__clang__))
#define QZXF_HAVE_TARGET_SSSE3 1
#define QZXF_TARGET_SSSE3 __attribute__((target("ssse3")))
#include <cpuid.h>
// Whether the processor runs SSSE3 code (cpuid leaf 1, ECX).
inline bool QzxfCpuHasSsse3() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  return __get_cpuid(1, &a, &b, &c, &d) && (c & bit_SSSE3) != 0;
}
#endif

#if defined(__GNUC__) || defined(__clang__)
#define QZXF_ALWAYS_INLINE __attribute__((always_inline)) inline
#define QZXF_NOINLINE __attribute__((noinline))
#define QZXF_PREFETCH(p) __builtin_prefetch(p)
#else
#define QZXF_ALWAYS_INLINE inline
#define QZXF_NOINLINE
#define QZXF_PREFETCH(p) static_cast<void>(p)
#endif

#endif  // QZXFORM_SRC_PLATFORM_INTERNAL_H_
