// The console's housekeeping pages: configuration and test mail, reload, a node's runtime
// figures, help, the language switch, and the diagnostic endpoints below /debug.
#include <fmt/format.h>
#include <malloc.h>

#include <nlohmann/json.hpp>

#include "libs/base/stat.h"
#include "libs/base/stat_json.h"
#include "libs/log.h"
#include "libs/pprof/profiles.h"
#include "server/conf/conf.h"
#include "server/handle/auth.h"
#include "server/handle/client_address.h"
#include "server/handle/csrf.h"
#include "server/handle/flash.h"
#include "server/handle/node_errors.h"
#include "server/handle/notify.h"
#include "server/handle/pages.h"
#include "server/handle/rpc_call.h"
#include "server/handle/view.h"

namespace halyard::server::handle {

void ViewConfig(web::Context& c) {
  if (c.Method() == "POST") {
    // The outcome goes to the page the browser is sent to, so a reload of that page sends
    // nothing again.
    if (!conf::MailService()->Enabled) {
      SetFlash(c, c.Text("flash_mail_disabled"));
    } else {
      std::string to(web::TrimSpace(c.Param("mailTo")));
      // Whoever reads it, in either language: the Chinese text first, the English under it.
      if (Status s =
              QueueMail({to}, "测试邮件 / Test mail",
                        "测试邮件请勿回复！\n\nA test mail from the console. Please do not reply.");
          !s.ok()) {
        c.RenderError(s.message());
        return;
      }
      SetFlash(c, c.Fill("flash_mail_queued", {{"to", to}}));
    }
    c.Redirect("/viewConfig");
    return;
  }
  nlohmann::json groups = nlohmann::json::array();
  for (const conf::ShownSection& section : conf::ShownSettings()) {
    nlohmann::json items = nlohmann::json::array();
    for (const conf::ShownSetting& setting : section.settings) {
      items.push_back({{"key", setting.key}, {"value", setting.value}});
    }
    groups.push_back({{"name", section.name}, {"items", std::move(items)}});
  }
  c.View()["configGroups"] = std::move(groups);
  c.View()["mailEnabled"] = conf::MailService()->Enabled;
  c.Render("viewConfig.html");
}

void ReloadConfig(web::Context& c) {
  if (Status s = conf::Reload(); !s.ok()) {
    LOGF("reload {}: {}", conf::ConfigPath(), s.message());
    c.RenderError(c.Text("error_unavailable"), 500);
    return;
  }
  // A new user name, password or signing key ends every session opened under the old ones.
  if (Status s = SyncSessions(); !s.ok()) LOGF("reload: sessions: {}", s.message());
  SetFlash(c, c.Fill("flash_config_reloaded", {{"path", conf::ConfigPath()}}));
  c.Redirect("/");
}

void RuntimeInfo(web::Context& c) {
  std::string addr = c.Param("addr");
  // A control character in the address would still reach a node ("127.0.0.1\0:port" resolves
  // to 127.0.0.1): refused as on the task pages.
  if (web::HasControlChar(addr)) {
    c.RenderErrorOnly(c.Text("error_bad_params"));
    return;
  }
  SystemInfoMap info;
  if (Status s = rpcCall(addr, "Admin.SystemInfo", std::string(), &info); !s.ok()) {
    c.RenderErrorOnly(NodeErrorText(c.Texts(), s));
    return;
  }
  Result<std::vector<model::Client>> clients = AllClients();
  nlohmann::json& view = c.View();
  view["addr"] = addr;
  view["clientList"] =
      ClientsView(clients.ok() ? *clients : std::vector<model::Client>{}, false, c.Texts(), addr);
  view["systemInfo"] = SystemInfoObject(info);
  view["systemInfoList"] = SystemInfoList(info, c.Texts());
  c.Render("runtime/info.html");
}

void Readme(web::Context& c) {
  c.Render(c.Lang() == web::Language::kChinese ? "readme_zh.html" : "readme.html");
}

void SwitchLanguage(web::Context& c) {
  if (const std::string refusal = WriteRefusal(c); !refusal.empty()) {
    LOGF("refused {} {} from {}: {}", c.Method(), c.Path(), ClientAddress(c, *conf::AppService()),
         refusal.substr(0, 200));
    c.View().update(web::BaseViewData(conf::AppService()->StaticDir));
    c.RenderError(c.Text("error_refused_write"), 403);
    return;
  }
  web::Language language;
  if (web::ParseLanguageCode(c.BodyParam("lang"), &language)) {
    c.AddHeader("Set-Cookie", fmt::format("{}={}; Path=/; Max-Age=31536000; SameSite=Lax",
                                          web::kLanguageCookie, web::LanguageCode(language)));
  }
  // Only a path of this console: never another site, nor "//host", which browsers read as one.
  std::string back = c.BodyParam("back");
  if (!back.starts_with('/') || back.starts_with("//") || back.starts_with("/\\") ||
      web::HasControlChar(back)) {
    back = "/";
  }
  c.Redirect(back);
}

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
