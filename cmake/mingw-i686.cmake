# Cross build for Windows on x86 with Debian's mingw-w64 (g++-mingw-w64-i686).
# The posix flavour of the compiler is used: its C++ run time has std::mutex,
# which the system's code relies on (the win32 flavour of GCC 12 lacks it).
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

set(CMAKE_C_COMPILER ${QV_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QV_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${QV_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${QV_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
