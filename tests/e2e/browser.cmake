# The console in headless Chromium, against a console and a node started by the test. Labelled
# "browser" (not "concurrency"), so it runs in the AddressSanitizer pass only. Without a working
# Chromium it prints "SKIPPED: chromium cannot start (...)", exits 0 and ctest reports a skip.
add_test(NAME browser_console_test
  COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/tests/browser/console_test.py
          --bin-dir $<TARGET_FILE_DIR:server>)
set_tests_properties(browser_console_test PROPERTIES
  LABELS "e2e;browser"
  TIMEOUT 900
  # Screenshots of a test run stay in the build tree; docs/screenshots is refreshed by hand with
  # HALYARD_SCREENSHOT_DIR unset.
  ENVIRONMENT "HALYARD_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}/screenshots"
  SKIP_REGULAR_EXPRESSION "SKIPPED: chromium cannot start")
