qv_test(core_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_test.cpp LIBS qv_core rfbtest)
# The update sender's tests give the platform's send a limit per call.
target_link_options(core_tests PRIVATE -Wl,--wrap=_ZN8platform4SendElPKvi)
# The changed-region update made in memory.
qv_test(changed_frame_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/changed_frame_test.cpp LIBS qv_core rfbtest)
