# The scheduler and task runs; owned by the scheduler module.
find_package(OpenSSL REQUIRED)

add_library(halyard_client_crontab crontab.cc depend_wait.cc run_history.cc task_entity.cc)
target_link_libraries(halyard_client_crontab
  PUBLIC halyard_client_core halyard_client_runner
  PRIVATE OpenSSL::Crypto fmt::fmt nlohmann_json::nlohmann_json)

halyard_test(crontab_test
  SOURCES crontab_test.cc run_history_test.cc task_entity_test.cc
  LIBS halyard_client_crontab
  CONCURRENCY)
