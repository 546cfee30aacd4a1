# Cross build for 64-bit Windows with Debian's MinGW-w64 (posix threads: std::thread and
# std::mutex need them). Used by scripts/build.sh windows; the tests run under wine64.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TOLVEX_MINGW x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${TOLVEX_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TOLVEX_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${TOLVEX_MINGW}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TOLVEX_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config answers for the MinGW libraries, not the host's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/${TOLVEX_MINGW}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# CTest runs the cross-built programs through Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
