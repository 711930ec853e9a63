# Resident tasks: the supervisor and its RPC service; owned by the daemon module.

# The log search of the task services' Log methods (shared with the scheduled tasks' service).
add_library(halyard_client_task_log_search task_log_search.cc)
target_link_libraries(halyard_client_task_log_search
  PUBLIC halyard_client_core halyard_client_runner halyard_finder halyard_proto halyard_sync
  PRIVATE fmt::fmt)

add_library(halyard_client_daemon daemon.cc daemon_service.cc)
target_link_libraries(halyard_client_daemon
  PUBLIC halyard_client_core halyard_client_runner halyard_finder halyard_client_task_log_search
  PRIVATE halyard_libs fmt::fmt nlohmann_json::nlohmann_json)

halyard_test(daemon_test
  SOURCES daemon_test.cc daemon_service_test.cc task_log_search_test.cc
  LIBS halyard_client_daemon
  CONCURRENCY)
