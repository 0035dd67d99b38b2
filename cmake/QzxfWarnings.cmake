# Warning and floating-point flags shared by every target of the project.
#
# Double arithmetic must round at every step: no fused multiply-add contraction anywhere, and on
# 32-bit x86 SSE2 rather than the x87's extended precision (the toolchain file sets that).
function(qzxf_set_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4 /fp:precise)
    if(QZXF_WERROR)
      target_compile_options(${target} PRIVATE /WX)
    endif()
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow
                                             -Wnon-virtual-dtor -ffp-contract=off)
    if(QZXF_WERROR)
      target_compile_options(${target} PRIVATE -Werror)
    endif()
  endif()
endfunction()
