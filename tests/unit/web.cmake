# The browser listener's pure parts: request heads, targets, the WebSocket
# opening and framing.
qv_test(web_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/web_test.cpp LIBS qv_web)
