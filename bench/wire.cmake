# Wire codec: Pack and Unpack of a 1,000-task CrontabTask.All reply, next to the same through a
# JSON document.
add_executable(wire_bench ${CMAKE_CURRENT_SOURCE_DIR}/wire_bench.cc)
target_link_libraries(wire_bench PRIVATE halyard_proto nlohmann_json::nlohmann_json)
