# The CrontabTask RPC service; owned by the crontab service module.
add_library(halyard_client_crontab_service crontab_service.cc)
target_link_libraries(halyard_client_crontab_service
  PUBLIC halyard_rpc halyard_client_crontab halyard_client_task_log_search
  PRIVATE halyard_libs halyard_cron halyard_model)

halyard_test(crontab_service_test
  SOURCES crontab_service_test.cc
  LIBS halyard_client_crontab_service
  CONCURRENCY)
