# A real browser: Debian's headless Chromium running Debian's noVNC against
# the real binary. Its screenshots stay in the build tree.
qv_test(browser_e2e_tests SOURCES ${PROJECT_SOURCE_DIR}/tests/e2e/browser_e2e_test.cpp LIBS rfbtest)
target_compile_definitions(browser_e2e_tests PRIVATE
  QV_BROWSER_ARTIFACTS="${CMAKE_BINARY_DIR}/browser-artifacts")
add_dependencies(browser_e2e_tests quorvalex)
