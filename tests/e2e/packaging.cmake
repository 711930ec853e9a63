# The Debian packages: cpack in this build tree, their contents and units, the set-up of settings
# and working directories, and both programs started from the packages' files.
add_test(NAME packaging
  COMMAND bash ${PROJECT_SOURCE_DIR}/tests/packaging/check_packages.sh ${CMAKE_BINARY_DIR})
set_tests_properties(packaging PROPERTIES LABELS packaging TIMEOUT 600)
