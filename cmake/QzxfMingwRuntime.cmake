# A mingw-w64 cross build's programs need the compiler's runtime DLLs at run time (the C++
# library, libgcc with its exception unwinder, shared by the library and the programs so that an
# exception crosses the DLL boundary, and winpthread). Copy them into the programs' folder, where
# wine and Windows find them.
if(NOT MINGW OR NOT CMAKE_CROSSCOMPILING)
  return()
endif()
foreach(dll libstdc++-6.dll libgcc_s_dw2-1.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                  OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
    message(FATAL_ERROR "The mingw runtime ${dll} was not found (${CMAKE_CXX_COMPILER} "
                        "-print-file-name=${dll} gave '${path}')")
  endif()
  file(COPY ${path} DESTINATION ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
endforeach()
