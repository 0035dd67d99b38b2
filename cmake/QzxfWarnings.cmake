# Warning and floating-point flags shared by every target of the project, C and C++.
#
# Double arithmetic must round at every step: no fused multiply-add contraction anywhere, and on
# 32-bit x86 SSE2 rather than the x87's extended precision. The library adds the SSE2 flags itself
# wherever the compiler targets 32-bit x86, so no toolchain file has to know; a build that still
# evaluates doubles in a wider type stops at src/rational/double_check.cpp.
include(CheckCXXSourceCompiles)
check_cxx_source_compiles("
#if !defined(__i386__) || defined(__x86_64__)
#error not 32-bit x86
#endif
int main() { return 0; }" QZXF_TARGET_X86_32)

function(qzxf_set_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4 /fp:precise)
    if(QZXF_WERROR)
      target_compile_options(${target} PRIVATE /WX)
    endif()
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow
                                             $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>
                                             -ffp-contract=off)
    if(QZXF_TARGET_X86_32)
      target_compile_options(${target} PRIVATE -msse2 -mfpmath=sse)
    endif()
    if(QZXF_WERROR)
      target_compile_options(${target} PRIVATE -Werror)
    endif()
  endif()
endfunction()
