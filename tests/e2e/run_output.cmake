# A run printing 200 MB through the console's run-now page: the node and the console stay within
# 64 MiB of their idle memory, the page shows the end and points to the log.
halyard_test(run_output_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/run_output_e2e_test.cc
  LIBS halyard_rpc halyard_proto halyard_model halyard_libs PkgConfig::HTTPLIB SQLite::SQLite3
       nlohmann_json::nlohmann_json)
target_compile_definitions(run_output_e2e_test PRIVATE
  HALYARD_SERVER_BINARY="$<TARGET_FILE:server>"
  HALYARD_CLIENT_BINARY="$<TARGET_FILE:client>"
  HALYARD_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
add_dependencies(run_output_e2e_test server client)
