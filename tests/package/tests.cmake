# The Debian package made from this tree, checked as a user meets it; and,
# when one is given (-DQV_WIN32_ZIP=...; scripts/test-wine does it), the
# Windows zip.
find_program(QV_DPKG_DEB_PROGRAM dpkg-deb REQUIRED)
find_program(QV_DPKG_PROGRAM dpkg REQUIRED)
find_program(QV_MAN_PROGRAM man REQUIRED)
find_program(QV_LDD_PROGRAM ldd REQUIRED)
# Without systemd the unit is not verified, and the test says so.
find_program(QV_SYSTEMD_ANALYZE_PROGRAM systemd-analyze)
if(NOT QV_SYSTEMD_ANALYZE_PROGRAM)
  set(QV_SYSTEMD_ANALYZE_PROGRAM "")
endif()
if(NOT CMAKE_OBJDUMP OR NOT CMAKE_READELF)
  message(FATAL_ERROR "the package tests need objdump and readelf (binutils)")
endif()

set(QV_PACKAGE_DIR ${CMAKE_CURRENT_BINARY_DIR}/package-deb)
add_test(NAME PackageBuilds
  COMMAND ${CMAKE_COMMAND} -DCPACK=${CMAKE_CPACK_COMMAND} -DCONFIG=${CMAKE_BINARY_DIR}/CPackConfig.cmake
          -DOUT=${QV_PACKAGE_DIR} -P ${PROJECT_SOURCE_DIR}/packaging/build_package.cmake)
set_tests_properties(PackageBuilds PROPERTIES FIXTURES_SETUP qv_deb TIMEOUT 600)

qv_test(package_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/package_test.cpp LIBS rfbtest
        PROPERTIES FIXTURES_REQUIRED qv_deb)
target_compile_definitions(package_tests PRIVATE
  QV_PACKAGE_DIR="${QV_PACKAGE_DIR}"
  QV_DPKG_DEB="${QV_DPKG_DEB_PROGRAM}"
  QV_DPKG="${QV_DPKG_PROGRAM}"
  QV_MAN="${QV_MAN_PROGRAM}"
  QV_LDD="${QV_LDD_PROGRAM}"
  QV_OBJDUMP="${CMAKE_OBJDUMP}"
  QV_READELF="${CMAKE_READELF}"
  QV_SYSTEMD_ANALYZE="${QV_SYSTEMD_ANALYZE_PROGRAM}")

set(QV_WIN32_ZIP "" CACHE FILEPATH "quorvalex-win32.zip to check")
if(QV_WIN32_ZIP)
  qv_test(win32_zip_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/win32_zip_test.cpp LIBS rfbtest)
  target_compile_definitions(win32_zip_tests PRIVATE
    QV_WIN32_ZIP="${QV_WIN32_ZIP}"
    QV_CMAKE="${CMAKE_COMMAND}"
    QV_OBJDUMP="${CMAKE_OBJDUMP}")
endif()
