# The host shell: the dialog's controls, FillSettingsDialog, SaveConfiguration,
# the window's messages and the icon, and the POSIX window with its event
# loop, signals and control socket.
qv_test(shell_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/shell_test.cpp
  LIBS qv_entry qv_shell qv_platform rfbtest)
