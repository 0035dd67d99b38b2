# The floating-point flags of every target of the project, C and C++: qzxf_set_floating_point().
#
# Double arithmetic must round at every step: no fused multiply-add contraction anywhere, and on
# 32-bit x86 SSE2 rather than the x87's extended precision. The project adds the SSE2 flags itself
# wherever the compiler targets 32-bit x86, so no toolchain file has to know; a build that still
# evaluates doubles in a wider type stops at src/rational/double_check.cpp.
include(CheckCXXSourceCompiles)
check_cxx_source_compiles("
#if !defined(__i386__) || defined(__x86_64__)
#error not 32-bit x86
#endif
int main() { return 0; }" QZXF_TARGET_X86_32)

function(qzxf_set_floating_point target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /fp:precise)
  else()
    target_compile_options(${target} PRIVATE -ffp-contract=off)
    if(QZXF_TARGET_X86_32)
      target_compile_options(${target} PRIVATE -msse2 -mfpmath=sse)
    endif()
  endif()
endfunction()
