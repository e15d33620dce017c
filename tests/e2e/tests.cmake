# End-to-end tests: the real program under Xvfb, driven through WebKitWebDriver. Only builds
# that let automation drive the window can run them.
if(NOT PELMO_AUTOMATION)
  return()
endif()
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(pelmo_e2e_dir "${CMAKE_CURRENT_LIST_DIR}")
set(pelmo_e2e_env
  "PELMO_ASSISTANT_PATH=$<TARGET_FILE:pelmo-assistant>"
  "PELMO_E2E_ARTIFACTS=${CMAKE_BINARY_DIR}/e2e-artifacts"
  "PELMO_FIXTURE_DIR=${CMAKE_BINARY_DIR}/fixtures"
  "PELMO_INVOKE_PATH=$<TARGET_FILE:pelmo-invoke>")

# One CTest entry per test class: file name and the classes it holds.
set(pelmo_e2e_cases
  "test_shell:WindowTest" "test_shell:PageTest" "test_shell:BridgeTest"
  "test_shell:BridgeIsolationTest" "test_shell:NavigationTest" "test_shell:DownloadTest" "test_shell:ExitTest"
  "test_updater:UpdaterTest" "test_updater:LargePackageUpdateTest"
  "test_signin:SignInTest" "test_page_account:AccountWindowTest"
  "test_setup:SetupWindowTest" "test_shipped_window:ShippedWindowTest" "test_main_road:MainRoadTest")
foreach(entry IN LISTS pelmo_e2e_cases)
  string(REPLACE ":" ";" parts "${entry}")
  list(GET parts 0 module)
  list(GET parts 1 class)
  add_test(NAME e2e.${module}.${class}
    COMMAND "${Python3_EXECUTABLE}" -m unittest -v "${module}.${class}"
    WORKING_DIRECTORY "${pelmo_e2e_dir}")
  set_tests_properties(e2e.${module}.${class} PROPERTIES ENVIRONMENT "${pelmo_e2e_env}" TIMEOUT 240 LABELS e2e)
endforeach()
# The main road starts the program three times and runs every fixture at once; the setup tests
# run the wizard several times, waiting out its detections; the account window tests start a
# keyring, the service fixture and the program for each case (224 s, and past 240 s, on two
# loaded cores).
set_tests_properties(e2e.test_main_road.MainRoadTest e2e.test_setup.SetupWindowTest
                     e2e.test_page_account.AccountWindowTest PROPERTIES TIMEOUT 600)
# Downloads and checks packages of several hundred MiB.
set_tests_properties(e2e.test_updater.LargePackageUpdateTest PROPERTIES TIMEOUT 600)
