# The host shell: the dialog's controls, FillSettingsDialog, SaveConfiguration,
# the window's messages and the icon, and the POSIX window with its event
# loop, signals and control socket; then the real binary end to end.
qv_test(shell_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/shell_test.cpp
  LIBS qv_entry qv_shell qv_platform rfbtest)
qv_test(shell_e2e_tests
  SOURCES ${PROJECT_SOURCE_DIR}/tests/e2e/shell_e2e_test.cpp
  LIBS qv_entry rfbtest)
target_compile_definitions(shell_e2e_tests PRIVATE QV_EXPECTED_DEFAULT_PASSWORD="${QV_DEFAULT_PASSWORD}")
