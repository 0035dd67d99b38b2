// The library's doubles must round to 64 bits at every step, as the factor's approximations and
// the real mappings are specified, whatever compiler builds it. Where the compiler evaluates
// doubles in a wider type (the x87's extended precision on 32-bit x86 without SSE2), the build
// stops here rather than giving other results than every other build. The library's CMake adds
// -msse2 -mfpmath=sse on 32-bit x86; other build systems must do the same.
#include <cfloat>

#if !defined(FLT_EVAL_METHOD) || FLT_EVAL_METHOD != 0
#error \
    "Qzxform needs doubles evaluated as doubles (FLT_EVAL_METHOD 0): on 32-bit x86 build with -msse2 -mfpmath=sse"
#endif

namespace qzxf::detail {
// Something to compile, so that the translation unit is not empty.
extern const int kDoublesRoundToDouble = 1;
}  // namespace qzxf::detail
