# halyard_test(NAME SOURCES <files> LIBS <targets> [CONCURRENCY])
# Builds one GoogleTest program and registers it with ctest. CONCURRENCY labels it for the
# ThreadSanitizer run of scripts/test.
enable_testing()

function(halyard_test name)
  cmake_parse_arguments(ARG "CONCURRENCY" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set(labels unit)
  if(ARG_CONCURRENCY)
    set(labels concurrency)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT 600)
endfunction()
