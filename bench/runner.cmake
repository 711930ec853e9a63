# Command runner: runs per second of a tiny command through the runner next to bare process
# starts, and how fast a cancelled run's process tree is gone, in both kill forms (process group
# and /proc; a cgroup per command where the machine allows it).
add_executable(runner_bench ${CMAKE_CURRENT_SOURCE_DIR}/runner_bench.cc)
target_link_libraries(runner_bench PRIVATE halyard_client_runner)
