qv_test(input_e2e_tests SOURCES ${PROJECT_SOURCE_DIR}/tests/e2e/input_e2e_test.cpp LIBS rfbtest)
add_dependencies(input_e2e_tests quorvalex quorvalex_quick)
