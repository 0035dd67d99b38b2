# The warning flags of every target of the project, C and C++: qzxf_set_warnings(). QZXF_WERROR
# makes them errors.
function(qzxf_set_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4)
    if(QZXF_WERROR)
      target_compile_options(${target} PRIVATE /WX)
    endif()
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow
                                             $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>)
    if(QZXF_WERROR)
      target_compile_options(${target} PRIVATE -Werror)
    endif()
  endif()
endfunction()
