# GoogleTest for the test suite: the system's package on a native build; when cross-compiling,
# built here from the sources of Debian's googletest package, so that it matches the target.
# Either way the targets GTest::gtest, GTest::gtest_main, GTest::gmock and GTest::gmock_main exist.
if(CMAKE_CROSSCOMPILING)
  set(QZXF_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources for cross builds")
  if(NOT EXISTS ${QZXF_GTEST_SOURCE_DIR}/CMakeLists.txt)
    message(FATAL_ERROR "No GoogleTest sources in ${QZXF_GTEST_SOURCE_DIR} "
                        "(install Debian's googletest package or set QZXF_GTEST_SOURCE_DIR)")
  endif()
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  add_subdirectory(${QZXF_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  foreach(lib gtest gtest_main gmock gmock_main)
    if(NOT TARGET GTest::${lib})
      add_library(GTest::${lib} ALIAS ${lib})
    endif()
  endforeach()
else()
  find_package(GTest REQUIRED)
  # Older FindGTest modules name no gmock targets; Debian's package config does.
endif()
