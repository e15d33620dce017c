# The Windows build: the platform backends, the pure helpers they use, and their tests under Wine.
# Debian has no mingw builds of Boost, libcurl, OpenSSL or GTK, so the rest of the program is Linux-only here.
file(GLOB pelmo_windows_sources CONFIGURE_DEPENDS src/platform/windows/*.cpp)
# The update manifest reader joins so that its Windows platform choice is checked on Windows.
add_library(pelmo_windows STATIC src/support/text.cpp src/support/command_line.cpp src/platform/credential_store.cpp
  src/platform/private_files.cpp
  src/shell/updater/update_manifest.cpp ${pelmo_windows_sources})
target_include_directories(pelmo_windows PUBLIC src "${CMAKE_BINARY_DIR}/generated")
# Header-only nlohmann-json, reached without putting all of /usr/include on the path.
file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/host-headers")
file(CREATE_LINK /usr/include/nlohmann "${CMAKE_BINARY_DIR}/host-headers/nlohmann" SYMBOLIC)
target_include_directories(pelmo_windows SYSTEM PUBLIC "${CMAKE_BINARY_DIR}/host-headers")
target_link_libraries(pelmo_windows PUBLIC advapi32 ole32 shell32 PRIVATE pelmo_warnings)
target_compile_definitions(pelmo_windows PUBLIC UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)

enable_testing()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL)
include(GoogleTest)
file(GLOB pelmo_windows_tests CONFIGURE_DEPENDS tests/windows/*.cpp)
add_executable(pelmo_windows_tests ${pelmo_windows_tests})
target_link_libraries(pelmo_windows_tests PRIVATE pelmo_windows GTest::gtest_main GTest::gmock pelmo_warnings)
file(GLOB pelmo_windows_fixtures CONFIGURE_DEPENDS tests/windows/fixtures/*.cpp)
foreach(source IN LISTS pelmo_windows_fixtures)
  get_filename_component(name "${source}" NAME_WE)
  add_executable(${name} "${source}")
  target_link_libraries(${name} PRIVATE pelmo_windows)
  add_dependencies(pelmo_windows_tests ${name})
endforeach()
target_compile_definitions(pelmo_windows_tests PRIVATE PELMO_WINDOWS_FIXTURE_DIR="${CMAKE_BINARY_DIR}")
gtest_discover_tests(pelmo_windows_tests DISCOVERY_TIMEOUT 120)
