qv_test(translate_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/translate_test.cpp LIBS qv_capture rfbtest)
qv_test(hextile_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/hextile_test.cpp LIBS qv_encoding rfbtest)
