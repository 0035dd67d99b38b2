// qzxform/platform.h
//
// The one place that knows about the platform. It fixes the integer widths of the library's
// signatures and records (every `long` of the library is a signed 32-bit integer, every
// `unsigned long` an unsigned 32-bit one), declares the rectangle and point records where the
// platform has none, and defines the export macro QZXF_API. No other file of the library tests
// the platform.
//
// On 32-bit Windows `long` is already 32 bits wide and the records come from the system's
// headers, so callers' existing code that passes `long` variables and RECT/POINT values compiles
// unchanged. Elsewhere `long` may be 64 bits wide and fixed-width types take its place.

#ifndef QZXFORM_PLATFORM_H_
#define QZXFORM_PLATFORM_H_

#include <climits>
#include <cstdint>

#if defined(_WIN32)
// tagRECT and tagPOINT. With mingw-w64, <windef.h> is the lightest header that declares them and
// compiles on its own (it brings <minwindef.h> and <winnt.h> itself, and defines no min/max macros
// in C++). Microsoft's SDK supports only <windows.h> as the header to include; it is included lean
// and without the min/max macros, which would break std::min and std::max in callers' code. The
// two switches are undone afterwards where the caller had not set them.
#if defined(__MINGW32__)
#include <windef.h>
#else
#if !defined(WIN32_LEAN_AND_MEAN)
#define WIN32_LEAN_AND_MEAN
#define QZXF_UNDEF_WIN32_LEAN_AND_MEAN
#endif
#if !defined(NOMINMAX)
#define NOMINMAX
#define QZXF_UNDEF_NOMINMAX
#endif
#include <windows.h>
#if defined(QZXF_UNDEF_WIN32_LEAN_AND_MEAN)
#undef WIN32_LEAN_AND_MEAN
#undef QZXF_UNDEF_WIN32_LEAN_AND_MEAN
#endif
#if defined(QZXF_UNDEF_NOMINMAX)
#undef NOMINMAX
#undef QZXF_UNDEF_NOMINMAX
#endif
#endif
#endif

// QZXF_API marks what the shared library exports: dllexport while building the DLL, dllimport
// when using it, default visibility on ELF (the library is built with hidden visibility, so only
// marked classes and functions are visible). QZXF_STATIC selects a static build.
#if defined(QZXF_STATIC)
#define QZXF_API
#elif defined(_WIN32)
#if defined(QZXF_BUILDING)
#define QZXF_API __declspec(dllexport)
#else
#define QZXF_API __declspec(dllimport)
#endif
#else
#define QZXF_API __attribute__((visibility("default")))
#endif

#if defined(_WIN32)
// The platform's own long: 32 bits on every Windows target.
typedef long qzxf_long;
typedef unsigned long qzxf_ulong;
#else
typedef std::int32_t qzxf_long;
typedef std::uint32_t qzxf_ulong;

// The platform's rectangle and point records, declared here because the platform lacks them.
// A rectangle is half-open: right and bottom lie outside it.
struct tagRECT {
  qzxf_long left;
  qzxf_long top;
  qzxf_long right;
  qzxf_long bottom;
};

struct tagPOINT {
  qzxf_long x;
  qzxf_long y;
};
#endif

static_assert(sizeof(qzxf_long) == 4 && static_cast<qzxf_long>(-1) < 0,
              "qzxf_long must be a signed 32-bit integer");
static_assert(sizeof(qzxf_ulong) == 4 && static_cast<qzxf_ulong>(-1) > 0,
              "qzxf_ulong must be an unsigned 32-bit integer");
static_assert(sizeof(int) == 4 && INT_MAX == 2147483647, "int must be 32 bits wide");
static_assert(sizeof(tagRECT) == 16 && sizeof(tagPOINT) == 8, "the records hold 32-bit fields");

#endif  // QZXFORM_PLATFORM_H_
