# Scheduler and task runs: memory and threads of idle scheduled tasks, start latency of due runs,
# and runs per second next to bare process starts.
add_executable(scheduler_bench ${CMAKE_CURRENT_SOURCE_DIR}/scheduler_bench.cc)
target_link_libraries(scheduler_bench PRIVATE halyard_client_crontab)
