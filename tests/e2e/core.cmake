qv_test(core_e2e_tests SOURCES ${PROJECT_SOURCE_DIR}/tests/e2e/core_e2e_test.cpp LIBS rfbtest)
