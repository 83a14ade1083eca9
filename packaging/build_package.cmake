# The PackageBuilds test: cpack makes the Debian package from this build
# tree, as scripts/package does, into an emptied directory, so that the
# package tests find exactly the package just made.
#   cmake -DCPACK=... -DCONFIG=.../CPackConfig.cmake -DOUT=dir -P build_package.cmake
file(REMOVE_RECURSE "${OUT}")
execute_process(COMMAND "${CPACK}" -G DEB -B "${OUT}" --config "${CONFIG}"
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cpack failed (${result})")
endif()
