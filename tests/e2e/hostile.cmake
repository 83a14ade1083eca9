# Hostile viewers, faults at accept, and a bounded soak of the real binary.
qv_test(hostile_e2e_tests SOURCES ${PROJECT_SOURCE_DIR}/tests/e2e/hostile_e2e_test.cpp LIBS rfbtest)
qv_test(soak_e2e_tests SOURCES ${PROJECT_SOURCE_DIR}/tests/e2e/soak_e2e_test.cpp LIBS rfbtest)
# They run the binary: building them builds it.
add_dependencies(hostile_e2e_tests quorvalex)
add_dependencies(soak_e2e_tests quorvalex)
