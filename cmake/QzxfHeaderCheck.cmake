# Header self-containment: one translation unit per public header that includes only that header,
# compiled with the project's warnings, so a header that leans on an earlier include fails the
# build. The target qzxform_header_check is built by default when QZXF_CHECK_HEADERS is on. The C
# interface's header is compiled as C99 too.
enable_language(C)
function(qzxf_add_header_check)
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}/include
       ${PROJECT_SOURCE_DIR}/include/*.h)
  set(sources)
  foreach(header IN LISTS headers)
    string(MAKE_C_IDENTIFIER ${header} name)
    set(tu ${CMAKE_CURRENT_BINARY_DIR}/header_check/${name}.cpp)
    file(CONFIGURE OUTPUT ${tu} CONTENT "#include \"${header}\"\n")
    list(APPEND sources ${tu})
  endforeach()
  set(tu ${CMAKE_CURRENT_BINARY_DIR}/header_check/qzxform_c_h_as_c.c)
  file(CONFIGURE OUTPUT ${tu} CONTENT "#include \"qzxform_c.h\"\nint qzxf_header_check_c;\n")
  list(APPEND sources ${tu})
  add_library(qzxform_header_check OBJECT ${sources})
  set_target_properties(qzxform_header_check PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON
                                                        C_EXTENSIONS OFF)
  target_include_directories(qzxform_header_check PRIVATE ${PROJECT_SOURCE_DIR}/include)
  qzxf_set_warnings(qzxform_header_check)
  qzxf_set_floating_point(qzxform_header_check)
endfunction()
