# The page's own tests (Vitest): components under jsdom, the stylesheet in Debian's chromium,
# the built document and the committed images. tools/setup installs the npm packages.
find_program(PELMO_NPM npm REQUIRED)
add_test(NAME page_tests
  COMMAND "${PELMO_NPM}" test -- --run
  WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}/ui")
# On two loaded cores the suite ran past 14 min alone, and had done 4 of its 28 files at 10 min
# beside the window suites.
set_tests_properties(page_tests PROPERTIES TIMEOUT 1800 ENVIRONMENT "NO_COLOR=1")

# The built page in Debian's chromium with the shell stub and the local service fixture (ui/e2e/).
add_test(NAME page_e2e_tests
  COMMAND "${PELMO_NPM}" run test:e2e -- --run
  WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}/ui")
# On two loaded cores, beside the other suites, it had finished no file at 15 min.
set_tests_properties(page_e2e_tests PROPERTIES TIMEOUT 1800 ENVIRONMENT
  "NO_COLOR=1;PELMO_PAGE_DIR=${CMAKE_SOURCE_DIR}/dist-ui;PELMO_E2E_ARTIFACTS=${CMAKE_BINARY_DIR}/e2e-artifacts/page")
