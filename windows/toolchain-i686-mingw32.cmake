# Cross-compiling for 32-bit Windows with Debian's mingw-w64.
# The -posix variants use winpthreads, which gives std::mutex and
# std::thread; the default (win32 threads) variants lack them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(LKUP_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER ${LKUP_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${LKUP_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${LKUP_MINGW_PREFIX}-windres)
set(CMAKE_DLLTOOL ${LKUP_MINGW_PREFIX}-dlltool)
set(CMAKE_OBJDUMP ${LKUP_MINGW_PREFIX}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${LKUP_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
