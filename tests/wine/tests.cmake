# The Windows build under Wine. Registered only when a built quorvalex.exe is
# given (-DQV_WINE_EXE=...), with the directory of the test helpers built
# beside it (-DQV_WINE_HELPERS=...); scripts/test-wine does both and runs the
# tests on an Xvfb display inside a network namespace of their own.
set(QV_WINE_EXE "" CACHE FILEPATH "quorvalex.exe to test under Wine")
set(QV_WINE_HELPERS "" CACHE PATH "Directory holding qvctl.exe and keyrec.exe")
if(QV_WINE_EXE)
  qv_test(wine_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/wine_test.cpp LIBS rfbtest)
  target_compile_definitions(wine_test PRIVATE
    QV_WINE_EXE="${QV_WINE_EXE}"
    QV_WINE_HELPERS="${QV_WINE_HELPERS}")
endif()

# The compiled resources of the Windows build (-DQV_WINE_RES=...quorvalex.rc.res),
# checked without Wine.
set(QV_WINE_RES "" CACHE FILEPATH "Compiled resources of the Windows build")
if(QV_WINE_RES)
  qv_test(wine_resources_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/resources_test.cpp)
  target_compile_definitions(wine_resources_test PRIVATE QV_WINE_RES="${QV_WINE_RES}")
endif()
