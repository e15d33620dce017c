# The Windows build: the program's library as Windows code, pelmo-invoke.exe, and the Windows suites
# under Wine. Debian has no mingw-w64 builds of GTK, WebKitGTK, libcurl, OpenSSL, libidn2 or
# Brotli, so the parts that need one of them are left out; their commands are then not in this
# build's command table.
#
# Left out of the Windows build, and the library each part needs (paths under src/):
set(pelmo_windows_left_out
  "main\\.cpp"                                    # the window: GTK 3, WebKitGTK
  "shell/(assets|bridge|context|permissions|plugins|run|updater_plugin)\\.cpp"  # GTK 3, WebKitGTK, Brotli, libcurl
  "shell/gtk/.*"                                  # GTK 3, WebKitGTK
  "shell/updater/(minisign|package_file)\\.cpp"   # OpenSSL (Ed25519, BLAKE2b)
  "support/http_client\\.cpp"                     # libcurl
  "support/url\\.cpp"                             # libidn2 (host names through IDNA)
  "commands/installer\\.cpp"                      # libcurl (download), OpenSSL (SHA-256): all three installer commands
  "commands/codex_config_proxy/relay_session\\.cpp"  # libcurl, and the URL module
  "commands/codex_config_proxy/relay_tunnel\\.cpp"   # OpenSSL (wss), and the URL module
  "commands/codex_config_proxy/config_proxy\\.cpp"   # the proxy start: the relay session and the tunnel
  "platform/linux/.*"                             # the Linux backends
)
list(JOIN pelmo_windows_left_out "|" pelmo_windows_left_out_regex)
file(GLOB_RECURSE pelmo_sources CONFIGURE_DEPENDS src/*.cpp)
list(FILTER pelmo_sources EXCLUDE REGEX "/src/(${pelmo_windows_left_out_regex})$")
add_library(pelmo STATIC ${pelmo_sources})
target_include_directories(pelmo PUBLIC src "${CMAKE_BINARY_DIR}/generated")
# Header-only libraries of the build machine (nlohmann-json, Boost.Asio, toml++), reached without
# putting all of /usr/include on the path.
file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/host-headers")
foreach(headers nlohmann boost toml++)
  file(CREATE_LINK "/usr/include/${headers}" "${CMAKE_BINARY_DIR}/host-headers/${headers}" SYMBOLIC)
endforeach()
target_include_directories(pelmo SYSTEM PUBLIC "${CMAKE_BINARY_DIR}/host-headers")
target_link_libraries(pelmo PUBLIC advapi32 iphlpapi ole32 shell32 ws2_32 mswsock PRIVATE pelmo_warnings)
target_compile_definitions(pelmo PUBLIC UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00
  TOML_HEADER_ONLY=1 BOOST_ASIO_NO_DEPRECATED PELMO_NETWORK_PARTS=0)

enable_testing()
add_subdirectory(tools)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL)
include(GoogleTest)
file(GLOB pelmo_windows_tests CONFIGURE_DEPENDS tests/windows/*.cpp)
# Unit suites of the shared code that need nothing of Linux run here too, as Windows code.
set(pelmo_shared_unit_tests arguments dispatch records_reader json_writer text toml_edit connect_front)
list(TRANSFORM pelmo_shared_unit_tests PREPEND tests/unit/)
list(TRANSFORM pelmo_shared_unit_tests APPEND _test.cpp)
# The test kit's environment, temporary folders and fake programs serve both builds.
add_executable(pelmo_windows_tests ${pelmo_windows_tests} ${pelmo_shared_unit_tests}
  tests/testkit/scoped_env.cpp tests/testkit/fake_programs.cpp)
target_include_directories(pelmo_windows_tests PRIVATE tests)
target_link_libraries(pelmo_windows_tests PRIVATE pelmo GTest::gtest_main GTest::gmock pelmo_warnings)
add_executable(fixture_fake_program tests/fixtures/fake_program.cpp)
set_target_properties(fixture_fake_program PROPERTIES OUTPUT_NAME fake_program RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/fixtures")
target_link_libraries(fixture_fake_program PRIVATE pelmo pelmo_warnings)
add_dependencies(pelmo_windows_tests fixture_fake_program)
file(GLOB pelmo_windows_fixtures CONFIGURE_DEPENDS tests/windows/fixtures/*.cpp)
foreach(source IN LISTS pelmo_windows_fixtures)
  get_filename_component(name "${source}" NAME_WE)
  add_executable(${name} "${source}")
  target_link_libraries(${name} PRIVATE pelmo)
  add_dependencies(pelmo_windows_tests ${name})
endforeach()
add_dependencies(pelmo_windows_tests pelmo-invoke)
target_compile_definitions(pelmo_windows_tests PRIVATE PELMO_WINDOWS_FIXTURE_DIR="${CMAKE_BINARY_DIR}"
  PELMO_FIXTURE_DIR="${CMAKE_BINARY_DIR}/fixtures" PELMO_WINDOWS_INVOKE_PATH="$<TARGET_FILE:pelmo-invoke>")
gtest_discover_tests(pelmo_windows_tests DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300)
