# The helpers of the POSIX layer and program: the decimal reader, the
# write-all, the capped log and the trace log that uses it.
find_package(Threads REQUIRED)
qv_test(posix_io_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/posix_io_test.cpp
  LIBS qv_platform Threads::Threads)
