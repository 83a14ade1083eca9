qv_test(input_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/input_test.cpp
  LIBS qv_input qv_platform)
