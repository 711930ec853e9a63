# The node's restart keeps its resident tasks running, and its start removes leftover cgroups.
halyard_test(node_restart_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/node_restart_test.cc
  LIBS halyard_rpc halyard_proto halyard_model halyard_sync halyard_libs)
target_compile_definitions(node_restart_test PRIVATE
  HALYARD_CLIENT_BINARY="$<TARGET_FILE:client>")
add_dependencies(node_restart_test client)
