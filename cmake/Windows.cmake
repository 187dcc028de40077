# Settings of the Windows build, native or cross-compiled with mingw-w64
# (cmake/mingw-w64.cmake), whose test programs then run under Wine.
# Resource scripts: the skin bitmaps and the window program's manifest.
enable_language(RC)
add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE _WIN32_WINNT=0x0601)

if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  # A Wine prefix of the build folder's own: tests never see the user's ~/.wine.
  set(CMAKE_CROSSCOMPILING_EMULATOR
      "${PROJECT_SOURCE_DIR}/testing/wine-run.sh;${PROJECT_BINARY_DIR}/wineprefix")
endif()
set(DM_WINE_PREFIX "${PROJECT_BINARY_DIR}/wineprefix")
set(DM_DISCOVERY_TIMEOUT 300)
if(CMAKE_CROSSCOMPILING)
  # Wine shows the build machine's files as drive Z:, so the paths a test is given
  # (sources, fixtures, helper programs) are named there.
  set(DM_TEST_PATH_PREFIX "Z:")
endif()

# A Linux duskmere for the end-to-end tests' server side (publish, serve).
set(DM_HOST_TOOL "" CACHE FILEPATH "A duskmere built for the build machine")
