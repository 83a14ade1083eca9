# The configuration store: the POSIX registry file, the protected password,
# the text conversions and LoadConfiguration.
find_package(PkgConfig REQUIRED)
# The tests seal values with libsodium themselves, apart from the store's code.
pkg_check_modules(QV_CONFIG_TEST_SODIUM REQUIRED IMPORTED_TARGET libsodium)
qv_test(config_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/config_test.cpp
  LIBS qv_shell qv_platform PkgConfig::QV_CONFIG_TEST_SODIUM)
target_compile_definitions(config_tests PRIVATE QV_EXPECTED_DEFAULT_PASSWORD="${QV_DEFAULT_PASSWORD}")
