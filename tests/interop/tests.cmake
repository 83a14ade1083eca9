# Clients we did not write: libvncclient, and vncsnapshot as a program.
find_package(PkgConfig REQUIRED)
pkg_check_modules(VNCCLIENT REQUIRED IMPORTED_TARGET libvncclient)
qv_test(interop_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/interop_test.cpp
        LIBS rfbtest PkgConfig::VNCCLIENT)
