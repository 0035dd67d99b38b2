# Installation: the public headers, the library (shared: on Windows the DLL under bin/ and its
# import library under lib/; or static), a CMake package (find_package(Qzxform) gives
# Qzxform::qzxform), a pkg-config file (qzxform.pc) and the license. Both package files locate the installation relative to
# themselves, so a tree installed with `cmake --install --prefix DIR` works wherever DIR is.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QZXF_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Qzxform)

install(TARGETS qzxform EXPORT QzxformTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT Development FILES_MATCHING PATTERN "*.h")

install(EXPORT QzxformTargets NAMESPACE Qzxform:: DESTINATION ${QZXF_CMAKE_INSTALL_DIR}
  COMPONENT Development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/QzxformConfig.cmake.in
  ${PROJECT_BINARY_DIR}/QzxformConfig.cmake INSTALL_DESTINATION ${QZXF_CMAKE_INSTALL_DIR})
# The SONAME changes with the major version, so the package does too.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/QzxformConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/QzxformConfig.cmake
              ${PROJECT_BINARY_DIR}/QzxformConfigVersion.cmake
  DESTINATION ${QZXF_CMAKE_INSTALL_DIR} COMPONENT Development)

# qzxform.pc finds the prefix from its own folder (pkg-config's ${pcfiledir}).
set(QZXF_PKGCONFIG_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH QZXF_PC_TO_PREFIX /qzxf-prefix/${QZXF_PKGCONFIG_INSTALL_DIR} /qzxf-prefix)
string(REGEX REPLACE "/$" "" QZXF_PC_TO_PREFIX "${QZXF_PC_TO_PREFIX}")
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(QZXF_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(QZXF_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
# A static library's callers link the C++ and threads libraries that it uses (a C program too)
# and declare nothing dllimport.
set(QZXF_PC_LIBS_PRIVATE "")
set(QZXF_PC_CFLAGS "")
if(QZXF_LIBRARY_TYPE STREQUAL "STATIC")
  set(QZXF_PC_CFLAGS " -DQZXF_STATIC")
  if(NOT WIN32)
    set(QZXF_PC_LIBS_PRIVATE "-lstdc++ -lm -pthread")
  endif()
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/qzxform.pc.in ${PROJECT_BINARY_DIR}/qzxform.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/qzxform.pc DESTINATION ${QZXF_PKGCONFIG_INSTALL_DIR}
  COMPONENT Development)

install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
