# Cross build for Windows on x86 with Debian's mingw-w64, in the win32 thread
# flavour (g++-mingw-w64-i686-win32), as a Windows CE toolchain would build it:
# the system's code takes its locks and threads from platform/threads.h over
# the Win32 API, so the executable needs no pthreads emulation (winpthreads).
#
# QV_MINGW_TRIPLET selects another mingw-w64 target with the same settings,
# e.g. x86_64-w64-mingw32 on a host that cannot run 32-bit code under Wine.
set(QV_MINGW_TRIPLET "i686-w64-mingw32" CACHE STRING "mingw-w64 target triplet")

set(CMAKE_SYSTEM_NAME Windows)
if(QV_MINGW_TRIPLET MATCHES "^x86_64")
  set(CMAKE_SYSTEM_PROCESSOR AMD64)
else()
  set(CMAKE_SYSTEM_PROCESSOR x86)
endif()

set(CMAKE_C_COMPILER ${QV_MINGW_TRIPLET}-gcc-win32)
set(CMAKE_CXX_COMPILER ${QV_MINGW_TRIPLET}-g++-win32)
set(CMAKE_RC_COMPILER ${QV_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${QV_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
