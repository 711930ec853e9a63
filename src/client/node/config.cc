/*
 * Reads client.ini into a NodeConfig, giving each key a default and pinning the two history
 * numbers to ranges. It also renders the config for the start-up log while leaving out the RPC
 * secret, the metrics token and the history and metrics settings.
 */
#include "client/node/config.h"

#include <fmt/format.h>

#include <algorithm>

#include "libs/ini.h"

namespace halyard::client {
namespace {

// A hundred years. The clean-up turns keep_days into nanoseconds of the steady clock, which hold
// about 292 years: a larger value would overflow and wrap.
constexpr int64_t kMaxHistoryKeepDays = 36500;

}  // namespace

Result<NodeConfig> loadConfig(const std::string& path) {
  Result<IniFile> ini = IniFile::Load(path);
  // A file that can't be opened or parsed returns the IniFile error as it is, such as the system's
  // "No such file or directory".
  if (!ini.ok()) return ini.status();
  NodeConfig c;
  c.debug = ini->GetBool("base", "debug", false);
  c.debugScript = ini->GetBool("base", "debugScript", false);
  c.dataFile = ini->GetString("base", "data_file", "data.json");
  c.rpcListenAddr = ini->GetString("rpc", "listen", ":20001");
  c.addr = ini->GetString("rpc", "local_addr", "localhost:20002");
  c.rpcSrvAddr = ini->GetString("rpc", "server_addr", "localhost:20003");
  c.rpcSecret = ini->GetString("rpc", "secret", "");
  c.pprofAddr = ini->GetString("server", "pprof_addr", ":20002");
  c.logPath = ini->GetString("log", "dir", "./logs");
  c.cleanTaskLog = ini->GetBool("log", "clean_task_log", true);
  c.mailTo = ini->GetString("mail", "to", "");
  // A negative keep_runs becomes 0, which records no history.
  c.historyKeepRuns = std::max<int64_t>(0, ini->GetInt("history", "keep_runs", 1000));
  // keep_days is clamped: -3 or 0 become 1, and anything above 36500 (up to INT64_MAX) becomes
  // 36500.
  c.historyKeepDays =
      std::clamp<int64_t>(ini->GetInt("history", "keep_days", 30), 1, kMaxHistoryKeepDays);
  c.metricsListen = ini->GetString("metrics", "listen", "");
  c.metricsToken = ini->GetString("metrics", "token", "");
  return c;
}

std::string FormatConfig(const NodeConfig& c) {
  // The doubled braces print literal braces around the record. The output holds only these ten
  // fields, so the secret and token never reach the log.
  return fmt::format(
      "{{debug:{} debugScript:{} rpcListenAddr:{} addr:{} dataFile:{} rpcSrvAddr:{} logPath:{} "
      "pprofAddr:{} mailTo:{} cleanTaskLog:{}}}",
      c.debug, c.debugScript, c.rpcListenAddr, c.addr, c.dataFile, c.rpcSrvAddr, c.logPath,
      c.pprofAddr, c.mailTo, c.cleanTaskLog);
}

}  // namespace halyard::client
