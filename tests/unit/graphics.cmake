qv_test(graphics_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/graphics_test.cpp LIBS qv_platform)
