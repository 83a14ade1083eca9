# Change detection of the changed-region updates: tiles, rectangles, what a viewer holds.
qv_test(change_map_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/change_map_test.cpp LIBS qv_capture)
