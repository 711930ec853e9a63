# The idle node's threads and resident size next to cron's: bench/idle_bench.sh drives a release
# node (and a release console when one is built); copied next to the binaries.
set(HALYARD_BENCH_SOURCE_DIR ${PROJECT_SOURCE_DIR})
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/idle_bench.sh
  ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/idle_bench.sh @ONLY
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                   WORLD_EXECUTE)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/bench_lib.sh
  ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/bench_lib.sh COPYONLY)
