qv_test(core_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_test.cpp LIBS qv_core rfbtest)
