#include "client/store/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "libs/errno_status.h"
#include "libs/fd_io.h"
#include "libs/log.h"
#include "libs/try_open.h"
#include "model/format_fields.h"
#include "model/json_text.h"
#include "model/schema.h"
#include "model/table.h"

namespace halyard::client::store {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using TaskMap = std::map<std::string, model::CrontabTask>;

constexpr char kSwapName[] = ".swap";
constexpr char kCheckName[] = ".import";
constexpr char kImported[] = "true";

// `name` in the directory of `path`, cleaned lexically ("data.json" gives ".swap").
std::string besideFile(const std::string& path, const char* name) {
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (dir.empty()) return name;
  return (dir / name).lexically_normal().string();
}

// Writes all of `data` from the start of the file.
Status writeFromStart(int fd, std::string_view data, const std::string& path) {
  off_t offset = 0;
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoStatus("write " + path, errno);
    data.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return Status::OK();
}

Status closeFile(UniqueFd fd, const std::string& path) {
  if (::close(fd.release()) != 0) return ErrnoStatus("close " + path, errno);
  return Status::OK();
}

// Opens `fpath` with `flags`, writes `data` at its start and closes it: the first error.
Status writeFile(const std::string& fpath, int flags, std::string_view data) {
  Result<UniqueFd> fd = TryOpen(fpath, flags);
  if (!fd.ok()) return fd.status();
  Status written = writeFromStart(fd->get(), data, fpath);
  Status closed = closeFile(std::move(*fd), fpath);
  return written.ok() ? closed : written;
}

// The whole content of the marker file; empty when it can't be opened or read.
std::string get(const std::string& fpath) {
  Result<UniqueFd> fd = TryOpen(fpath, O_RDONLY);
  if (!fd.ok()) return "";
  return ReadAll(fd->get(), fpath).valueOr("");
}

// Writes `data` over the start of the marker file without truncating it.
Status save(const std::string& fpath, std::string_view data) {
  return writeFile(fpath, O_RDWR | O_CREAT, data);
}

std::string encodeStore(const proto::MailArgs& mail, const TaskMap& tasks) {
  ordered_json doc = ordered_json::object();
  doc["Mail"] = ordered_json{
      {"Host", mail.Host}, {"User", mail.User}, {"Pass", mail.Pass}, {"Port", mail.Port}};
  if (tasks.empty()) {
    doc["TaskList"] = nullptr;
  } else {
    ordered_json list = ordered_json::object();
    for (const auto& [key, task] : tasks) list[key] = model::ToJson(task);
    doc["TaskList"] = std::move(list);
  }
  return model::EncodeJson(doc, 2);
}

Status typeError(const json& value, std::string_view into) {
  return Status::Error(
      fmt::format("json: cannot unmarshal {} into {}", std::string(value.type_name()), into));
}

Status decodeMail(const json& value, proto::MailArgs* mail) {
  if (value.is_null()) return Status::OK();
  if (!value.is_object()) return typeError(value, "Mail");
  const std::pair<const char*, std::string*> fields[] = {
      {"Host", &mail->Host}, {"User", &mail->User}, {"Pass", &mail->Pass}, {"Port", &mail->Port}};
  for (const auto& [name, out] : fields) {
    auto it = value.find(name);
    if (it == value.end() || it->is_null()) continue;
    if (!it->is_string()) return typeError(*it, fmt::format("Mail.{} of type string", name));
    *out = it->get<std::string>();
  }
  return Status::OK();
}

Status decodeTasks(const json& value, TaskMap* tasks) {
  if (value.is_null()) {
    tasks->clear();
    return Status::OK();
  }
  if (!value.is_object()) return typeError(value, "TaskList");
  for (const auto& [key, item] : value.items()) {
    model::CrontabTask task;
    if (Status s = model::FromJson(item, &task); !s.ok()) return s;
    (*tasks)[key] = std::move(task);
  }
  return Status::OK();
}

// Decodes the data file format onto `mail` and `tasks`. The members present replace those held
// and tasks are added by key; nothing changes when any part fails to decode.
Status decodeStore(const std::string& text, proto::MailArgs* mail, TaskMap* tasks) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    return Status::Error(e.what());
  }
  if (doc.is_null()) return Status::OK();
  if (!doc.is_object()) return typeError(doc, "the store");
  proto::MailArgs new_mail = *mail;
  TaskMap new_tasks = *tasks;
  if (auto it = doc.find("Mail"); it != doc.end()) {
    if (Status s = decodeMail(*it, &new_mail); !s.ok()) return s;
  }
  if (auto it = doc.find("TaskList"); it != doc.end()) {
    if (Status s = decodeTasks(*it, &new_tasks); !s.ok()) return s;
  }
  *mail = std::move(new_mail);
  *tasks = std::move(new_tasks);
  return Status::OK();
}

}  // namespace

Store::Store(std::string path, Options options)
    : swapFile_(besideFile(path, kSwapName)),
      checkFile_(besideFile(path, kCheckName)),
      dataFile_(std::move(path)),
      owner_(
          *options.clock, options.swap_period, [this](request& req) { requestHandle(req); },
          [this] { sync(swapFile_).IgnoreError(); }) {}

Store::~Store() { Stop(); }

std::unique_ptr<Store> NewStore(std::string path, Options options) {
  return std::make_unique<Store>(std::move(path), options);
}

void Store::Stop() { owner_.Stop(); }

void Store::requestHandle(request& req) {
  if (req.handler) req.handler(this);
  if (req.state == "sync") sync(dataFile_).IgnoreError();
  if (req.state == "load") {
    if (Status s = load(dataFile_); !s.ok()) {
      LOGF("failed recover {}", s.message());
      if (Status swap = load(swapFile_); !swap.ok()) LOGF("failed recover {}", swap.message());
    }
  }
  result answer;
  if (req.key == "Mail") {
    answer.value = Mail;
  } else if (req.key == "dataFile") {
    answer.value = dataFile_;
  }
  req.response->Send(std::move(answer));
}

Status Store::sync(const std::string& fpath) const {
  return writeFile(fpath, O_RDWR | O_CREAT | O_TRUNC, encodeStore(Mail, TaskList));
}

Status Store::load(const std::string& fpath) {
  Result<UniqueFd> fd = TryOpen(fpath, O_RDWR | O_CREAT);
  if (!fd.ok()) return fd.status();
  Result<std::string> content = ReadAll(fd->get(), fpath);
  if (!content.ok()) return content.status();
  if (content->empty()) return Status::Error("nothing to read from " + fpath);
  Status decoded = decodeStore(*content, &Mail, &TaskList);
  // Run counters and limits from an old file mean nothing to this process.
  for (auto& [key, task] : TaskList) {
    if (task.MaxConcurrent == 0) task.MaxConcurrent = 1;
    task.NumberProcess = 0;
    task.TimerCounter = 0;
  }
  return decoded;
}

result Store::Query(std::string key, std::string state, std::function<void(Store*)> fn,
                    std::string body) {
  auto response = std::make_shared<sync::Chan<result>>(0);
  request req{std::move(key), std::move(state), std::move(fn), std::move(body), response};
  if (!owner_.Send(std::move(req))) return result{};
  std::optional<result> answer = response->Recv();
  return answer ? std::move(*answer) : result{};
}

std::any Store::Get(std::string key) { return Query(std::move(key), "select", nullptr, "").value; }

std::any Store::Search(std::string key, std::string args) {
  return Query(std::move(key), "Search", nullptr, std::move(args)).value;
}

Store* Store::Update(std::function<void(Store*)> fn) {
  Query("", "update", std::move(fn), "");
  return this;
}

void Store::Sync() { Query("", "sync", nullptr, ""); }

void Store::Load() { Query("", "load", nullptr, ""); }

std::pair<proto::MailArgs, bool> Store::GetMail() {
  std::any value = Get("Mail");
  if (const auto* mail = std::any_cast<proto::MailArgs>(&value)) return {*mail, true};
  return {proto::MailArgs{}, false};
}

std::pair<std::string, bool> Store::GetDataFile() {
  std::any value = Get("dataFile");
  if (const auto* path = std::any_cast<std::string>(&value)) return {*path, true};
  return {std::string(), false};
}

void Store::Export2DB() {
  if (get(checkFile_) == kImported) {
    LOGF("clients is imported");
    return;
  }
  for (const auto& [key, stored] : TaskList) {
    model::CrontabTask task = stored;
    if (Status s = model::Insert(&task); s.ok()) {
      LOGF("import crontab {} \n", model::FormatFields(task));
    } else {
      LOGF("failed import crontab {} {}", model::FormatFields(task), s.message());
    }
  }
  save(checkFile_, kImported).IgnoreError();
}

}  // namespace halyard::client::store
