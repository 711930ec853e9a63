# RPC transport: calls per second and latency on loopback.
add_executable(rpc_bench ${CMAKE_CURRENT_SOURCE_DIR}/rpc_bench.cc)
target_link_libraries(rpc_bench PRIVATE halyard_rpc halyard_proto nlohmann_json::nlohmann_json)
