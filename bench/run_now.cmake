# Run-now of a task printing 1 MB, end to end through the RPC (reply and log file), next to cat
# of the same file to /dev/null.
add_executable(run_now_bench ${CMAKE_CURRENT_SOURCE_DIR}/run_now_bench.cc)
target_link_libraries(run_now_bench PRIVATE halyard_client_crontab_service halyard_rpc)
