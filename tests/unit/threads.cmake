# The platform layer's lock and threads.
qv_test(threads_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/threads_test.cpp LIBS qv_platform)
