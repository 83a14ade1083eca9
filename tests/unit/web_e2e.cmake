# The browser listener of the real binary: files and escapes (with curl),
# limits, the WebSocket opening, sessions, framing rules, hostile browsers.
qv_test(web_e2e_tests SOURCES ${PROJECT_SOURCE_DIR}/tests/e2e/web_e2e_test.cpp LIBS rfbtest)
add_dependencies(web_e2e_tests quorvalex quorvalex_quick)
