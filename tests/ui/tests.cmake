# The page's own tests (Vitest): components under jsdom, the stylesheet in Debian's chromium,
# the built document and the committed images. tools/setup installs the npm packages.
find_program(PELMO_NPM npm REQUIRED)
add_test(NAME page_tests
  COMMAND "${PELMO_NPM}" test -- --run
  WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}/ui")
set_tests_properties(page_tests PROPERTIES TIMEOUT 600 ENVIRONMENT "NO_COLOR=1")
