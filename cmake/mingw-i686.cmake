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

# Doubles must round to 64 bits at every step as they do on other targets: SSE2 arithmetic instead
# of the x87's extended precision, and no contraction into fused multiply-adds.
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse -ffp-contract=off")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse -ffp-contract=off")

# ctest and GoogleTest run the Windows programs through wine (see wine-run.sh).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
