# The node's shutdown ends every process of its runs (tree kill, cgroups).
halyard_test(node_kill_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/node_kill_test.cc
  LIBS halyard_kproc halyard_rpc halyard_proto halyard_model halyard_sync halyard_libs)
target_compile_definitions(node_kill_test PRIVATE
  HALYARD_CLIENT_BINARY="$<TARGET_FILE:client>")
add_dependencies(node_kill_test client)
