# Dependency steps: the queue, its executors and their RPC methods; owned by the dependency module.
add_library(halyard_client_depend depend.cc depend_service.cc)
target_link_libraries(halyard_client_depend
  PUBLIC halyard_client_crontab
  PRIVATE fmt::fmt)

halyard_test(depend_test
  SOURCES depend_test.cc
  LIBS halyard_client_depend
  CONCURRENCY)
