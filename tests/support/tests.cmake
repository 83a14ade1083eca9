# The test client's own tests: decoders against hand-made payloads, the
# client against a scripted server, the process fixture against itself.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(QV_LIBVNCCLIENT REQUIRED IMPORTED_TARGET libvncclient)
qv_test(support_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/support_test.cpp
  LIBS rfbtest PkgConfig::QV_LIBVNCCLIENT Threads::Threads)
