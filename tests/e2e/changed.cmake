# The changed-region update scheme against the real binary.
qv_test(changed_e2e_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/changed_e2e_test.cpp LIBS rfbtest)
add_dependencies(changed_e2e_tests quorvalex)
# Hostile viewers of that scheme.
qv_test(changed_hostile_e2e_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/changed_hostile_e2e_test.cpp LIBS rfbtest)
add_dependencies(changed_hostile_e2e_tests quorvalex)
