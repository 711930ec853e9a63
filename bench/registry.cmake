# Console registry: Logic.Register calls per second against the console's Logic service and its
# SQLite file, next to Logic.Ping; the round trip of a relayed dependency step.
add_executable(registry_bench ${CMAKE_CURRENT_SOURCE_DIR}/registry_bench.cc)
target_link_libraries(registry_bench PRIVATE halyard_server)
