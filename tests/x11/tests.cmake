# The live X display: the real binary serving an Xvfb (or Xephyr) that each test
# starts on a display number of its own, read back and driven with X's own tools.
find_package(PkgConfig REQUIRED)
pkg_check_modules(X11_TEST_LIBS REQUIRED IMPORTED_TARGET x11 xres)

# An X client that records the key and button events it gets, tells which keys
# are down, and drops a client's X connection.
add_executable(x11_recorder ${CMAKE_CURRENT_LIST_DIR}/x11_recorder.cpp)
target_link_libraries(x11_recorder PRIVATE PkgConfig::X11_TEST_LIBS)
target_compile_options(x11_recorder PRIVATE -Wall -Wextra)

add_library(x11test STATIC ${CMAKE_CURRENT_LIST_DIR}/x_session.cpp)
target_include_directories(x11test PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(x11test PUBLIC rfbtest)
target_compile_options(x11test PRIVATE -Wall -Wextra)

qv_test(x11_e2e_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/x11_e2e_test.cpp LIBS x11test)
target_compile_definitions(x11_e2e_tests PRIVATE
  QV_X11_RECORDER="$<TARGET_FILE:x11_recorder>")
add_dependencies(x11_e2e_tests quorvalex x11_recorder)

# The pure parts of the X backend: pixel conversion, pointer scaling, keysyms.
qv_test(x11_unit_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/x11_unit_test.cpp LIBS qv_platform qv_input)
