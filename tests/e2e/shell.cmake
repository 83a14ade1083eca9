# The host shell end to end: the real binary, its store, its control commands.
qv_test(shell_e2e_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/shell_e2e_test.cpp
  LIBS qv_entry rfbtest)
target_compile_definitions(shell_e2e_tests PRIVATE QV_EXPECTED_DEFAULT_PASSWORD="${QV_DEFAULT_PASSWORD}")
