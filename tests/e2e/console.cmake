# The console with real nodes: each suite starts the server and client programs in temporary
# directories on 127.0.0.1 and drives the console over HTTP as a browser would.
foreach(suite console_nodes_e2e_test console_pages_e2e_test console_housekeeping_e2e_test
        console_limits_e2e_test console_https_e2e_test rpc_attack_e2e_test)
  set(extra_sources)
  set(extra_libs)
  if(suite STREQUAL console_nodes_e2e_test)
    # The scripted SMTP peer of the mailer's own tests; mail requests sent as a node sends them.
    set(extra_sources ${PROJECT_SOURCE_DIR}/src/libs/mailer/test_peer.cc)
    set(extra_libs halyard_rpc halyard_proto halyard_model OpenSSL::SSL OpenSSL::Crypto)
  elseif(suite STREQUAL rpc_attack_e2e_test)
    # Raw peers and a record-level man in the middle of the transport's own tests.
    set(extra_sources ${PROJECT_SOURCE_DIR}/src/libs/rpc/test_peer.cc)
    set(extra_libs halyard_rpc halyard_proto halyard_model OpenSSL::SSL OpenSSL::Crypto)
  elseif(suite STREQUAL console_https_e2e_test)
    # A small TLS client of the console.
    set(extra_libs OpenSSL::SSL OpenSSL::Crypto)
  elseif(suite STREQUAL console_housekeeping_e2e_test)
    # Registers a stopped node again over the wire, as the node itself would.
    set(extra_libs halyard_rpc halyard_proto halyard_model)
  endif()
  halyard_test(${suite}
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/${suite}.cc ${extra_sources}
    LIBS halyard_libs PkgConfig::HTTPLIB SQLite::SQLite3 nlohmann_json::nlohmann_json
         ${extra_libs})
  target_compile_definitions(${suite} PRIVATE
    HALYARD_SERVER_BINARY="$<TARGET_FILE:server>"
    HALYARD_CLIENT_BINARY="$<TARGET_FILE:client>"
    HALYARD_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  add_dependencies(${suite} server client)
endforeach()
