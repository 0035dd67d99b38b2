# Cross build for 32-bit Windows with Debian's mingw-w64 (package g++-mingw-w64-i686), tests run
# under wine (package wine32).
#
#   cmake --preset mingw-i686      or   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake ...
#
# The posix-threads variant of the compiler provides std::thread and std::mutex, which GoogleTest
# uses; its programs need libwinpthread-1.dll beside libstdc++-6.dll and libgcc_s_dw2-1.dll.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(QZXF_MINGW_TRIPLET i686-w64-mingw32)
set(CMAKE_C_COMPILER ${QZXF_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QZXF_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${QZXF_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${QZXF_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# No compiler flags here: the project's own CMake adds the SSE2 and no-contraction flags that
# make doubles round as on other targets (cmake/QzxfFloatingPoint.cmake).

# ctest and GoogleTest run the Windows programs through wine (see wine-run.sh).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
