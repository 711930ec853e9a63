// The console's housekeeping pages: configuration and test mail, reload, a node's runtime
// figures, help, and the diagnostic endpoints below /debug.
#include <malloc.h>

#include <nlohmann/json.hpp>

#include "libs/base/stat.h"
#include "libs/base/stat_json.h"
#include "libs/log.h"
#include "libs/pprof/profiles.h"
#include "server/conf/conf.h"
#include "server/handle/auth.h"
#include "server/handle/node_errors.h"
#include "server/handle/notify.h"
#include "server/handle/pages.h"
#include "server/handle/rpc_call.h"
#include "server/handle/view.h"

namespace halyard::server::handle {
namespace {

std::string valueText(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_array()) {
    std::string out;
    for (const auto& item : value) {
      if (!out.empty()) out += ",";
      out += item.is_string() ? item.get<std::string>() : item.dump();
    }
    return out;
  }
  if (value.is_number_float()) {
    double d = value.get<double>();
    if (d == static_cast<double>(static_cast<int64_t>(d)))
      return std::to_string(static_cast<int64_t>(d));
  }
  return value.dump();
}

}  // namespace

void ViewConfig(web::Context& c) {
  nlohmann::json configs = conf::Category();
  if (c.Method() == "POST" && conf::MailService()->Enabled) {
    std::string to(web::TrimSpace(c.Param("mailTo")));
    if (Status s = QueueMail({to}, "测试邮件", "测试邮件请勿回复！"); !s.ok()) {
      c.RenderError(s.message());
      return;
    }
    c.View()["mailQueued"] = true;
    c.View()["mailQueuedTo"] = to;
  }
  nlohmann::json groups = nlohmann::json::array();
  for (const char* name : {"app", "jwt", "mail"}) {
    nlohmann::json items = nlohmann::json::array();
    for (const auto& [key, value] : configs[name].items()) {
      items.push_back({{"key", key}, {"value", valueText(value)}});
    }
    groups.push_back({{"name", name}, {"items", std::move(items)}});
  }
  c.View()["configs"] = std::move(configs);
  c.View()["configGroups"] = std::move(groups);
  c.View()["mailEnabled"] = conf::MailService()->Enabled;
  c.Render("viewConfig.html");
}

void ReloadConfig(web::Context& c) {
  if (Status s = conf::Reload(); !s.ok()) {
    LOGF("reload {}: {}", conf::ConfigPath(), s.message());
    c.RenderError("服务不可用", 500);
    return;
  }
  // A new user name, password or signing key ends every session opened under the old ones.
  if (Status s = SyncSessions(); !s.ok()) LOGF("reload: sessions: {}", s.message());
  c.Redirect("/");
}

void RuntimeInfo(web::Context& c) {
  std::string addr = c.Param("addr");
  // A control character in the address would still reach a node ("127.0.0.1\0:port" resolves
  // to 127.0.0.1): refused as on the task pages.
  if (web::HasControlChar(addr)) {
    c.RenderErrorOnly("参数错误");
    return;
  }
  SystemInfoMap info;
  if (Status s = rpcCall(addr, "Admin.SystemInfo", std::string(), &info); !s.ok()) {
    c.RenderErrorOnly(NodeErrorText(s));
    return;
  }
  Result<std::vector<model::Client>> clients = AllClients();
  nlohmann::json& view = c.View();
  view["addr"] = addr;
  view["clientList"] =
      ClientsView(clients.ok() ? *clients : std::vector<model::Client>{}, false, addr);
  view["systemInfo"] = SystemInfoObject(info);
  view["systemInfoList"] = SystemInfoList(info);
  c.Render("runtime/info.html");
}

void Readme(web::Context& c) { c.Render("readme.html"); }

void Stat(web::Context& c) {
  if (base::Stat == nullptr) {
    c.Json(nlohmann::json::object());
    return;
  }
  c.Json(base::ToJSON(base::Stat->Collect()));
}

void IndexDebug(web::Context& c) {
  c.Write(200, pprof::IndexPage("/debug/pprof/"), "text/html; charset=utf-8");
}

void PprofHandler(web::Context& c) {
  std::string key = c.PathParam("key");
  if (key == "cmdline") {
    c.Write(200, pprof::CommandLine(), "text/plain; charset=utf-8");
  } else if (key == "threads") {
    c.Write(200, pprof::ThreadsProfile(), "text/plain; charset=utf-8");
  } else if (key == "heap") {
    c.Write(200, pprof::HeapProfile(), "text/xml; charset=utf-8");
  } else if (key == "symbol") {
    std::string addresses = c.Param("addresses");
    if (addresses.empty()) {
      c.Write(200, "num_symbols: 1\n", "text/plain; charset=utf-8");
    } else {
      c.Write(200, pprof::Symbolize(addresses), "text/plain; charset=utf-8");
    }
  } else if (key == "profile") {
    int seconds = static_cast<int>(web::ParseDecimal(c.Param("seconds")).value_or(30));
    if (seconds <= 0 || seconds > 600) seconds = 30;
    Result<std::string> profile = pprof::CpuProfile(seconds);
    if (!profile.ok()) {
      c.Write(pprof::HaveCpuProfiler() ? 409 : 501, profile.status().message() + "\n",
              "text/plain; charset=utf-8");
      return;
    }
    c.AddHeader("Content-Disposition", "attachment; filename=\"profile\"");
    c.Write(200, std::move(*profile), "application/octet-stream");
  } else {
    c.Write(404, "Unknown profile\n", "text/plain; charset=utf-8");
  }
}

void FreeMem(web::Context& c) {
  ::malloc_trim(0);
  c.Write(200, "", "text/plain; charset=utf-8");
}

}  // namespace halyard::server::handle
