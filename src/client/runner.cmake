# The command runner (child processes, pipelines, task log files); the schedule matchers are
# halyard_cron's.
# halyard_client_core brings globalConfig, whose debugScript and addr the runner's logs read.
add_library(halyard_client_runner
  args.cc
  output_tail.cc
  pipeline.cc
  read_streams.cc
  runner.cc
  task_log.cc)
target_link_libraries(halyard_client_runner
  PUBLIC halyard_client_core halyard_cron halyard_kproc halyard_sync halyard_libs halyard_model
  PRIVATE fmt::fmt)

halyard_test(runner_test
  SOURCES args_test.cc output_tail_test.cc pipeline_test.cc runner_test.cc task_log_test.cc
  LIBS halyard_client_runner
  CONCURRENCY)
