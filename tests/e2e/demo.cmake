# scripts/demo end to end, with this build's programs instead of a release build. Labelled "e2e"
# (not "concurrency"), so it runs in the AddressSanitizer pass only.
add_test(NAME demo_test
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/demo_test.py --bin-dir $<TARGET_FILE_DIR:server>)
set_tests_properties(demo_test PROPERTIES LABELS "e2e" TIMEOUT 600)
