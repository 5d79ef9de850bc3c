# Cross-compiles for 64-bit Windows with Debian's mingw-w64, in the variant
# with POSIX threads (std::thread and std::mutex need it).
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake ...
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TOLVENAR_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TOLVENAR_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TOLVENAR_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${TOLVENAR_MINGW}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TOLVENAR_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The compiler's runtime (libstdc++, libgcc, winpthread) is linked as the DLLs
# that Qt's DLLs use too, so that the window and Qt share one C++ runtime;
# the test programs that use no Qt link it statically (tests/wine).

# On this machine the programs run under Wine, also when ctest runs them.
find_program(TOLVENAR_WINE wine)
if(TOLVENAR_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TOLVENAR_WINE})
endif()
