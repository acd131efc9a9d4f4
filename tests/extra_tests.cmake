# The window tests: the GTK shell on a private X display (each test process starts its own Xvfb and
# openbox), with the small test page of e2e/window/page embedded in place of the product's page.
if(VELMOR_BUILD_GTK)
  set(_window ${CMAKE_CURRENT_SOURCE_DIR}/e2e/window)
  file(GLOB_RECURSE _test_page_files CONFIGURE_DEPENDS ${_window}/page/*)
  velmor_page_assets(_test_page_src test_page_assets ${_window}/page DEPENDS ${_test_page_files})
  file(GLOB _window_tests CONFIGURE_DEPENDS ${_window}/*.cc)
  add_executable(velmor_window_tests ${_window_tests} ${_test_page_src})
  target_link_libraries(velmor_window_tests PRIVATE velmor_gtk_shell velmor_test_support GTest::gtest_main)
  add_dependencies(velmor_window_tests velmor-launcher velmor-headless)
  velmor_own_processes(velmor_window_tests)
  # In batches, as the other test programs (tests/CMakeLists.txt says why and what it asks of a file).
  set_target_properties(velmor_window_tests PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  # The journeys' game client runs under an image name of this build folder's own: a launcher finds
  # the game's clients by their image name among all of the user's processes, and would take the
  # clients of another build's journeys (another clone's window stage at the same time) for its own.
  string(MD5 _build_id "${CMAKE_BINARY_DIR}")
  string(SUBSTRING "${_build_id}" 0 8 _build_id)
  target_compile_definitions(velmor_window_tests PRIVATE
    VELMOR_LAUNCHER_EXE="$<TARGET_FILE:velmor-launcher>"
    VELMOR_JOURNEY_CLIENT_NAME="VJourney-${_build_id}.exe")
  # One window test at a time: each brings up a display server and a web engine. GTK and its
  # libraries keep allocations until exit, which the leak checker would report as ours.
  set(_window_env ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1")
  # The program's own tests, the player journeys and their update server run with the fixture
  # servers' tests instead, since they listen on, or talk to, the test build's ports.
  # Their limit only bounds a test that hangs: a journey's steps each wait for what they need, which
  # on a busy machine (every core taken by other work) takes several times as long as on a calm one.
  set(_program_tests "LauncherProcessTest.*:Journey.*:UpdateServer.*")
  gtest_discover_tests(velmor_window_tests DISCOVERY_TIMEOUT 60 TEST_FILTER "-${_program_tests}"
    PROPERTIES TIMEOUT 300 RESOURCE_LOCK x_display LABELS window ${_window_env})
  gtest_discover_tests(velmor_window_tests DISCOVERY_TIMEOUT 60 TEST_FILTER "${_program_tests}"
    PROPERTIES TIMEOUT 1200 RESOURCE_LOCK fixture_ports LABELS window ${_window_env})
endif()
