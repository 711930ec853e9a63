# Console pages: bench/console_bench.sh drives a release console and node with wrk (copied next
# to the binaries); console_rpc_bench fills the node and calls it directly for the reference;
# console_render_bench splits a task list render into its steps.
add_executable(console_rpc_bench ${CMAKE_CURRENT_SOURCE_DIR}/console_rpc_bench.cc)
target_link_libraries(console_rpc_bench PRIVATE halyard_proto halyard_model)

add_executable(console_render_bench ${CMAKE_CURRENT_SOURCE_DIR}/console_render_bench.cc)
target_include_directories(console_render_bench PRIVATE ${MUSTACHE_INCLUDE_DIR})
target_compile_definitions(console_render_bench
  PRIVATE HALYARD_TEMPLATE_DIR="${PROJECT_SOURCE_DIR}/template")
target_link_libraries(console_render_bench
  PRIVATE halyard_server nlohmann_json::nlohmann_json)

# The driver, with the source tree (templates and static files) written in as its default.
set(HALYARD_BENCH_SOURCE_DIR ${PROJECT_SOURCE_DIR})
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/console_bench.sh
  ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/console_bench.sh @ONLY
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                   WORLD_EXECUTE)
