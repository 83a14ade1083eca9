# The browser listener's pure parts: request heads, targets, the WebSocket
# opening and framing.
qv_test(web_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/web_test.cpp LIBS qv_web)
# The POSIX web root: links followed only as far as the root.
qv_test(web_files_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/web_files_test.cpp LIBS qv_platform)
