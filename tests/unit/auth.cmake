find_package(OpenSSL REQUIRED)
qv_test(auth_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/auth_test.cpp LIBS qv_auth OpenSSL::Crypto)
# OpenSSL 3 marks the single-DES calls deprecated; they are the independent reference here.
target_compile_options(auth_tests PRIVATE -Wall -Wextra -Wno-deprecated-declarations)
