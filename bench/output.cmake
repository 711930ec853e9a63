# Command output: a run printing 1 MB through the runner (content buffer and log file) next to
# cat writing the same file to a log file.
add_executable(output_bench ${CMAKE_CURRENT_SOURCE_DIR}/output_bench.cc)
target_link_libraries(output_bench PRIVATE halyard_client_runner)
