# Run history page: the node's query for a task with 1,000 runs, the console's view and render.
add_executable(history_bench ${CMAKE_CURRENT_SOURCE_DIR}/history_bench.cc)
target_compile_definitions(history_bench PRIVATE HALYARD_TEMPLATE_DIR="${PROJECT_SOURCE_DIR}/template")
target_link_libraries(history_bench
  PRIVATE halyard_client_crontab halyard_server nlohmann_json::nlohmann_json)
