# Header self-containment: one translation unit per public header that includes only that header,
# compiled with the project's warnings, so a header that leans on an earlier include fails the
# build. The target qzxform_header_check is built by default when QZXF_CHECK_HEADERS is on.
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
  add_library(qzxform_header_check OBJECT ${sources})
  target_include_directories(qzxform_header_check PRIVATE ${PROJECT_SOURCE_DIR}/include)
  qzxf_set_warnings(qzxform_header_check)
endfunction()
