# Log search: throughput over a generated log next to grep -c on the same file, and peak memory.
add_executable(finder_bench ${CMAKE_CURRENT_SOURCE_DIR}/finder_bench.cc)
target_link_libraries(finder_bench PRIVATE halyard_finder)
