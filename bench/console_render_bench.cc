// Where a console page's time goes, without HTTP: the task list of a node holding 1,000 tasks
// rendered with the real template/crontab/list.html and layout through the console's Renderer,
// split into turning the view into template data and rendering proper, next to what the
// renderer no longer does per request (reading and parsing the two files, a "date" and a
// "formatMs" section per row); then the other steps of the same request (the node reading its
// rows and encoding its reply, the console decoding it, building the view, the JSON answer) and
// the login page. The reference is the cost of copying the rendered page once.
//
//   build/release/bin/console_render_bench [template dir, default the source tree's] [tasks]
//                                          [renders: only render the list page this many times,
//                                           for a profiler such as valgrind --tool=callgrind]
#include <fcntl.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <kainjow/mustache.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "libs/fd_io.h"
#include "libs/system_info.h"
#include "libs/unique_fd.h"
#include "model/db.h"
#include "model/json_text.h"
#include "model/records.h"
#include "model/schema.h"
#include "model/table.h"
#include "proto/wire.h"
#include "server/handle/view.h"
#include "server/web/context.h"
#include "server/web/render.h"

namespace {

using namespace halyard;  // NOLINT(google-build-using-namespace)
using Clock = std::chrono::steady_clock;

// Results land here so that the compiler keeps the work that made them.
volatile size_t g_sink = 0;

#ifndef HALYARD_TEMPLATE_DIR
#define HALYARD_TEMPLATE_DIR "template"
#endif

double threadCpuMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Runs `fn` until at least `min_seconds` and 5 runs have passed. Returns the least CPU time of
// this thread per run in ms: other programs on a busy machine only ever add to it (shared caches,
// the other hyperthread), so the least is the steadiest figure. `*wall_ms` gets the median
// elapsed time.
double medianMs(const std::function<void()>& fn, double* wall_ms = nullptr,
                double min_seconds = 0.5) {
  std::vector<double> cpu, wall;
  const auto start = Clock::now();
  while (cpu.size() < 5 ||
         std::chrono::duration<double>(Clock::now() - start).count() < min_seconds) {
    const auto begin = Clock::now();
    const double cpu_begin = threadCpuMs();
    fn();
    cpu.push_back(threadCpuMs() - cpu_begin);
    wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
  }
  const auto mid = static_cast<long>(wall.size() / 2);
  std::nth_element(wall.begin(), wall.begin() + mid, wall.end());
  if (wall_ms != nullptr) *wall_ms = wall[static_cast<size_t>(mid)];
  return *std::min_element(cpu.begin(), cpu.end());
}

void print(const char* what, double ms, const char* note = "") {
  std::printf("  %-58s %9.3f ms%s\n", what, ms, note);
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "console_render_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string readFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) fail("open " + path + ": " + std::strerror(errno));
  Result<std::string> text = ReadAll(fd.get(), path);
  if (!text.ok()) fail(text.status().message());
  return *text;
}

// Dated an hour back: the renderer reads a file changed in the last seconds again at every
// render, and the figures are those of templates nobody is editing.
void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
  std::filesystem::last_write_time(
      path, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Tasks shaped like the ones the console benchmark creates on its node.
std::vector<model::CrontabTask> makeTasks(int count) {
  std::vector<model::CrontabTask> tasks;
  const model::Time now = model::Now();
  for (int i = 1; i <= count; ++i) {
    model::CrontabTask t;
    t.ID = static_cast<uint64_t>(i);
    t.CreatedAt = now;
    t.UpdatedAt = now;
    char name[32];
    std::snprintf(name, sizeof name, "bench-task-%04d", i);
    t.Name = name;
    t.Command = "/bin/echo";
    t.Args = "halyard bench task " + std::to_string(i);
    t.State = 1;
    t.Create = 1700000000;
    t.Timeout = 60;
    t.MailTo = "ops@example.org";
    t.MaxConcurrent = 1;
    t.C = {.Weekday = "", .Month = "2", .Day = "31", .Hour = "0", .Minute = "0"};
    tasks.push_back(std::move(t));
  }
  return tasks;
}

// The view ListTask builds for the page around `rows_html`, with what the chain adds before it
// (CommonPageData, the signed-in user).
nlohmann::json listView(const server::web::Catalog& texts,
                        const std::vector<model::CrontabTask>& tasks, const SystemInfoMap& info,
                        const std::string& rows_html) {
  const std::string addr = "127.0.0.1:20001";
  model::Client client;
  client.ID = 1;
  client.Addr = addr;
  client.Name = "20240101000000";
  client.State = 1;
  client.CrontabTaskNum = static_cast<int64_t>(tasks.size());
  client.UpdatedAt = model::Now();
  nlohmann::json view = server::web::BaseViewData("/static");
  view["action"] = "list";
  view["controller"] = "/crontab/task";
  view["requestPath"] = "/crontab/task/list";
  view["addrQuery"] = "127.0.0.1%3A20001";
  view["hasAddr"] = true;
  view["navCrontab"] = true;
  view["user"] = {{"user", "admin"}, {"clientSign", "0123456789abcdef"}, {"exp", 1700007200}};
  view["tasksHtml"] = rows_html;
  view["hasTasks"] = !tasks.empty();
  view["addr"] = addr;
  view["clientList"] = server::handle::ClientsView({client}, false, texts, addr);
  view["client"] =
      server::handle::ClientView(client, std::chrono::system_clock::now(), false, texts);
  view["hasClient"] = true;
  view["systemInfo"] = server::handle::SystemInfoObject(info);
  view["systemInfoList"] = server::handle::SystemInfoList(info, texts);
  view["url"] = "/crontab/task/list?addr=127.0.0.1:20001";
  return view;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string source = argc > 1 ? argv[1] : HALYARD_TEMPLATE_DIR;
  const int count = argc > 2 ? std::atoi(argv[2]) : 1000;
  const int renders_only = argc > 3 ? std::atoi(argv[3]) : 0;

  // A copy of the templates, plus two variants used to split the render's time.
  char pattern[] = "/tmp/console_render_bench_XXXXXX";
  if (::mkdtemp(pattern) == nullptr) fail("mkdtemp failed");
  const std::filesystem::path dir = pattern;
  const std::string layout_text = readFile(source + "/layouts/layout.html");
  const std::string list_text = readFile(source + "/crontab/list.html");
  const std::string rows_text = readFile(source + "/crontab/list_rows.html");
  const std::string login_text = readFile(source + "/login.html");
  writeFile(dir / "layouts/layout.html", layout_text);
  writeFile(dir / "crontab/list.html", list_text);
  writeFile(dir / "crontab/list_rows.html", rows_text);
  writeFile(dir / "login.html", login_text);
  // The rows showing their times through the template functions, as the list did before the
  // view carried the texts.
  std::string function_list = rows_text;
  replaceAll(function_list, "{{LastExecTimeText}}", "{{#date}}{{LastExecTime}}{{/date}}");
  replaceAll(function_list, "{{LastCostTimeText}}",
             "{{#formatMs}}%.3f {{LastCostTime}} 1000000000{{/formatMs}}");
  writeFile(dir / "bench/list-with-functions.html", function_list);
  // Every name of the rows, in a section that the data hides: the data is converted as for the
  // rows, and nothing is rendered.
  writeFile(dir / "bench/names-only.html", "{{^tasklist}}" + rows_text + "{{/tasklist}}");
  const server::web::Renderer renderer(dir.string());
  // The pages' texts, in English, from the catalogs next to the templates.
  Result<std::shared_ptr<const server::web::Catalogs>> catalogs =
      server::web::Catalogs::Load(source + "/../i18n");
  if (!catalogs.ok()) fail(catalogs.status().message());
  const server::web::Catalog& texts = (*catalogs)->For(server::web::Language::kEnglish);

  const std::vector<model::CrontabTask> tasks = makeTasks(count);
  const SystemInfoMap info = SystemInfo(std::chrono::system_clock::now());
  const nlohmann::json rows_view = server::handle::TaskRowsView(tasks, "127.0.0.1:20001");
  Result<std::string> rows_html = renderer.RenderBare("crontab/list_rows.html", rows_view, &texts);
  if (!rows_html.ok()) fail(rows_html.status().message());
  const nlohmann::json view = listView(texts, tasks, info, *rows_html);
  // The render of a page whose rows are not kept: the rows, then the page around them.
  auto renderAll = [&] {
    Result<std::string> fresh = renderer.RenderBare("crontab/list_rows.html", rows_view, &texts);
    if (!fresh.ok()) fail("render failed");
    nlohmann::json page_view = view;
    page_view["tasksHtml"] = std::move(*fresh);
    if (!renderer.Render("crontab/list.html", page_view, &texts).ok()) fail("render failed");
  };

  Result<std::string> page = renderer.Render("crontab/list.html", view, &texts);
  if (!page.ok()) fail(page.status().message());
  size_t rows = 0;
  for (size_t at = page->find("data-task-id="); at != std::string::npos;
       at = page->find("data-task-id=", at + 1)) {
    ++rows;
  }
  if (rows != tasks.size()) fail("the page shows " + std::to_string(rows) + " rows");

  if (renders_only > 0) {
    for (int i = 0; i < renders_only; ++i) renderAll();
    std::filesystem::remove_all(dir);
    return 0;
  }

  std::printf("console_render_bench: task list of %d tasks, page %zu bytes, templates from %s\n",
              count, page->size(), source.c_str());
  std::printf("least CPU time of one run (median elapsed time where shown), load %s\n",
              loadAverage().c_str());

  std::printf("reference:\n");
  print("copy the rendered page once", medianMs([&] {
          std::string copy = *page;
          g_sink = g_sink + copy.size();
        }));

  std::printf("the list page's render (the rows, then the page in the layout):\n");
  double render_wall_ms = 0;
  const double render_ms = medianMs(renderAll, &render_wall_ms);
  print("rows + Render(crontab/list.html)", render_ms, "   <- target under 20 ms");
  print("  the same, median elapsed", render_wall_ms);
  // The console renders the page with a marker in the rows' place and sends its kept rows there.
  nlohmann::json around_view = view;
  around_view["tasksHtml"] = "<!--kept-->";
  print("  the page around rows the console kept", medianMs([&] {
          if (!renderer.Render("crontab/list.html", around_view, &texts).ok())
            fail("render failed");
        }));
  const double convert_ms = medianMs([&] {
    if (!renderer.RenderBare("bench/names-only.html", rows_view, &texts).ok())
      fail("render failed");
  });
  print("  rows' data -> template data", convert_ms);
  print("  rendering proper (the rest)", std::max(0.0, render_ms - convert_ms));
  std::printf("what the render no longer does per request:\n");
  print("reading the three template files", medianMs([&] {
          std::string a = readFile((dir / "crontab/list.html").string());
          std::string r = readFile((dir / "crontab/list_rows.html").string());
          std::string b = readFile((dir / "layouts/layout.html").string());
        }));
  print("parsing the three templates", medianMs([&] {
          kainjow::mustache::mustache a{list_text};
          kainjow::mustache::mustache r{rows_text};
          kainjow::mustache::mustache b{layout_text};
          if (!a.is_valid() || !r.is_valid() || !b.is_valid()) fail("parse failed");
        }));
  const double rows_ms = medianMs([&] {
    if (!renderer.RenderBare("crontab/list_rows.html", rows_view, &texts).ok())
      fail("render failed");
  });
  const double functions_ms = medianMs([&] {
    if (!renderer.RenderBare("bench/list-with-functions.html", rows_view, &texts).ok()) {
      fail("render failed");
    }
  });
  print("a date and a formatMs section per row (with - without)", functions_ms - rows_ms);

  std::printf("the rest of the same request:\n");
  // The node's table in a temporary SQLite file, read as CrontabTask.All reads it.
  model::CreateDB("sqlite3", {(dir / "node.db").string()});
  if (Status s = model::CreateAndMigrate<model::CrontabTask>(); !s.ok()) fail(s.message());
  for (model::CrontabTask task : tasks) {
    if (Status s = model::Insert(&task); !s.ok()) fail(s.message());
  }
  print("node: read the rows (FindList<CrontabTask>)", medianMs([&] {
          Result<std::vector<model::CrontabTask>> read = model::FindList<model::CrontabTask>({});
          if (!read.ok() || read->size() != tasks.size()) fail("FindList failed");
        }));
  const std::string reply = proto::Pack(tasks);
  print("node: encode the CrontabTask.All reply (Pack)", medianMs([&] {
          std::string bytes = proto::Pack(tasks);
          g_sink = g_sink + bytes.size();
        }));
  std::printf("  %-58s %9zu bytes\n", "  reply size", reply.size());
  const std::string kept_reply = reply;
  print("console: compare the reply with the kept one",
        medianMs([&] { g_sink = g_sink + static_cast<size_t>(reply == kept_reply); }));
  print("console: decode a changed reply (Unpack)", medianMs([&] {
          std::vector<model::CrontabTask> decoded;
          if (!proto::Unpack(reply, &decoded).ok() || decoded.size() != tasks.size()) {
            fail("unpack failed");
          }
        }));
  print("console: build the rows' data (TaskView x N)", medianMs([&] {
          nlohmann::json v = server::handle::TaskRowsView(tasks, "127.0.0.1:20001");
        }));
  print("console: build the page's view around kept rows",
        medianMs([&] { nlohmann::json v = listView(texts, tasks, info, *rows_html); }));
  print("console: the JSON answer (ToJson x N, dump)", medianMs([&] {
          nlohmann::ordered_json list = nlohmann::ordered_json::array();
          for (const model::CrontabTask& task : tasks) list.push_back(model::ToJson(task));
          std::string text =
              nlohmann::ordered_json{{"code", 0}, {"data", {{"taskList", list}}}}.dump(
                  -1, ' ', false, nlohmann::json::error_handler_t::replace);
          g_sink = g_sink + text.size();
        }));

  std::printf("the login page:\n");
  const nlohmann::json login_view = server::web::BaseViewData("/static");
  print("Render(login.html)", medianMs([&] {
          if (!renderer.Render("login.html", login_view, &texts).ok()) fail("render failed");
        }));

  std::filesystem::remove_all(dir);
  return 0;
}
