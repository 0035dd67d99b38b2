# Builds and runs one consumer project of tests/consumer, as a ctest test (tests/CMakeLists.txt):
#
#   cmake -DSTEP=<step> -DSOURCE_DIR=<qzxform sources> -DWORK=<scratch folder> ... -P check.cmake
#
# Steps: install (the build BUILD_DIR into the fresh prefix PREFIX), package (find_package
# against PREFIX), pkgconfig (the README example's Makefile against PREFIX), add_subdirectory and
# FetchContent (the library built from SOURCE_DIR inside a caller's project, then installed with
# it), static (SOURCE_DIR built with BUILD_SHARED_LIBS=OFF and installed, and the find_package
# consumer linked against that static library). The consumers are built with the compilers and flags of the library's build (CXX,
# CXX_FLAGS, LINKER_FLAGS: a sanitized library needs sanitized programs), the generator
# GENERATOR and its program MAKE_PROGRAM.
cmake_minimum_required(VERSION 3.25)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "failed (${rc}): ${command}")
  endif()
endfunction()

# A program linked against PREFIX must load PREFIX's library, not the build tree's.
function(check_loads_installed program)
  find_program(LDD ldd)
  if(NOT LDD)
    return()
  endif()
  execute_process(COMMAND ${LDD} ${program} OUTPUT_VARIABLE deps RESULT_VARIABLE rc)
  string(REGEX MATCH "libqzxform[^ ]* => ([^ ]*)" found "${deps}")
  file(REAL_PATH "${CMAKE_MATCH_1}" loaded)
  file(REAL_PATH "${PREFIX}" prefix)
  if(NOT rc EQUAL 0 OR NOT loaded MATCHES "^${prefix}/")
    message(FATAL_ERROR "${program} loads '${CMAKE_MATCH_1}', not the library in ${PREFIX}")
  endif()
  message(STATUS "${program} loads ${loaded}")
endfunction()

set(consumer ${SOURCE_DIR}/tests/consumer)
set(configure ${CMAKE_COMMAND} -G ${GENERATOR} -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}
              -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_CXX_FLAGS=${CXX_FLAGS}
              -DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS} -DCMAKE_SHARED_LINKER_FLAGS=${LINKER_FLAGS})
file(REMOVE_RECURSE ${WORK})

if(STEP STREQUAL "install")
  file(REMOVE_RECURSE ${PREFIX})
  run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX})
  foreach(f include/qzxform.h include/qzxform_c.h lib/cmake/Qzxform/QzxformConfig.cmake
            lib/pkgconfig/qzxform.pc)
    if(NOT EXISTS ${PREFIX}/${f})
      message(FATAL_ERROR "not installed: ${f}")
    endif()
  endforeach()
elseif(STEP STREQUAL "package")
  run(${configure} -S ${consumer}/cmake -B ${WORK} -DCMAKE_PREFIX_PATH=${PREFIX})
  run(${CMAKE_COMMAND} --build ${WORK})
  check_loads_installed(${WORK}/consumer)
  run(${WORK}/consumer)
elseif(STEP STREQUAL "pkgconfig")
  find_program(MAKE make REQUIRED)
  file(MAKE_DIRECTORY ${WORK})
  set(ENV{PKG_CONFIG_PATH} ${PREFIX}/lib/pkgconfig)
  run(${MAKE} -C ${WORK} -f ${consumer}/pkgconfig/Makefile CXX=${CXX}
      "CXXFLAGS=-std=c++17 -Wall -Wextra -Wpedantic -Wshadow -Werror ${CXX_FLAGS} ${LINKER_FLAGS}"
      SRC=${SOURCE_DIR}/examples/readme_example.cpp)
  check_loads_installed(${WORK}/readme_example)
  run(${WORK}/readme_example)
elseif(STEP STREQUAL "add_subdirectory" OR STEP STREQUAL "FetchContent")
  run(${configure} -S ${consumer}/subproject -B ${WORK}/build -DQZXF_SOURCE_DIR=${SOURCE_DIR}
      -DQZXF_VIA=${STEP})
  run(${CMAKE_COMMAND} --build ${WORK}/build)
  run(${WORK}/build/consumer)
  # The caller's install holds its program and the library, headers and package files with it.
  run(${CMAKE_COMMAND} --install ${WORK}/build --prefix ${WORK}/prefix)
  foreach(f bin/consumer include/qzxform.h lib/cmake/Qzxform/QzxformConfig.cmake
            lib/pkgconfig/qzxform.pc)
    if(NOT EXISTS ${WORK}/prefix/${f})
      message(FATAL_ERROR "the caller's install lacks ${f}")
    endif()
  endforeach()
  file(GLOB libs ${WORK}/prefix/lib/libqzxform.so*)
  if(NOT libs)
    message(FATAL_ERROR "the caller's install lacks lib/libqzxform.so")
  endif()
elseif(STEP STREQUAL "static")
  run(${configure} -S ${SOURCE_DIR} -B ${WORK}/library -DBUILD_SHARED_LIBS=OFF
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQZXF_BUILD_TESTS=OFF -DQZXF_BUILD_BENCH=OFF
      -DQZXF_BUILD_EXAMPLES=OFF -DQZXF_BUILD_PYTHON=OFF)
  run(${CMAKE_COMMAND} --build ${WORK}/library)
  run(${CMAKE_COMMAND} --install ${WORK}/library --prefix ${WORK}/prefix)
  file(GLOB shared ${WORK}/prefix/lib/libqzxform.so*)
  if(NOT EXISTS ${WORK}/prefix/lib/libqzxform.a OR shared)
    message(FATAL_ERROR "BUILD_SHARED_LIBS=OFF installed '${shared}' and no lib/libqzxform.a")
  endif()
  run(${configure} -S ${consumer}/cmake -B ${WORK}/consumer -DCMAKE_PREFIX_PATH=${WORK}/prefix)
  run(${CMAKE_COMMAND} --build ${WORK}/consumer)
  execute_process(COMMAND ldd ${WORK}/consumer/consumer OUTPUT_VARIABLE deps)
  if(deps MATCHES "libqzxform")
    message(FATAL_ERROR "the static consumer loads a shared libqzxform:\n${deps}")
  endif()
  run(${WORK}/consumer/consumer)
else()
  message(FATAL_ERROR "unknown STEP '${STEP}'")
endif()
