// The node's settings, read once from client.ini at start and never changed afterwards.
#pragma once

#include <cstdint>
#include <string>

#include "libs/status.h"

namespace halyard::client {

struct NodeConfig {
  bool debug = false;         // [base] debug: serve the profiling routes
  bool debugScript = false;   // [base] debugScript: trace commands in task logs
  std::string rpcListenAddr;  // [rpc] listen
  std::string addr;           // [rpc] local_addr: this node as the console and peers know it
  std::string dataFile;       // [base] data_file
  std::string rpcSrvAddr;     // [rpc] server_addr
  std::string logPath;        // [log] dir
  std::string pprofAddr;      // [server] pprof_addr
  std::string mailTo;         // [mail] to
  bool cleanTaskLog = true;   // [log] clean_task_log
  std::string rpcSecret;      // [rpc] secret: shared RPC secret; never logged or shown
  // [history] keep_runs: the newest runs kept per scheduled task; 0 records no history.
  int64_t historyKeepRuns = 1000;
  // [history] keep_days: runs older than this are removed; 1 to 36500 (a value outside is taken
  // as the nearer end).
  int64_t historyKeepDays = 30;
  std::string metricsListen;  // [metrics] listen: the /metrics address; empty = off
  std::string metricsToken;   // [metrics] token: the scrapers' bearer token; never logged
};

// Reads `path` (client.ini) into a config, every absent or empty value taking its default.
// Errors: the file can't be opened or parsed.
Result<NodeConfig> loadConfig(const std::string& path);

// The record with each field's name before its value, the secret left out:
// "{debug:false debugScript:false rpcListenAddr::20001 ...}".
std::string FormatConfig(const NodeConfig& c);

}  // namespace halyard::client
