/*
 * Gives the node's JSON store its data codec and a one-time import of legacy tasks into the task
 * database. NodeData writes Mail and TaskList as indented, ordered JSON. It decodes a parsed
 * document onto its members all or nothing, then normalises every held task. Store wraps
 * jsonstore::Store<NodeData> and turns Get answers into typed results. Export2DB inserts the
 * stored tasks unless the marker beside the data file already holds "true", and writes that marker
 * afterwards.
 */
#include "client/store/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <string_view>

#include "libs/errno_status.h"
#include "libs/fd_io.h"
#include "libs/log.h"
#include "libs/try_open.h"
#include "model/format_fields.h"
#include "model/json_text.h"
#include "model/schema.h"
#include "model/table.h"
#include "model/task_limits.h"

namespace halyard::client::store {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using TaskMap = std::map<std::string, model::CrontabTask>;

// BesideFile puts this marker next to the data file. Its content must equal kImported exactly for
// the import to be skipped.
constexpr char kCheckName[] = ".import";
constexpr char kImported[] = "true";

// The whole content of the marker file; empty when it can't be opened or read.
std::string get(const std::string& fpath) {
  Result<UniqueFd> fd = TryOpen(fpath, O_RDONLY);
  if (!fd.ok()) return "";
  // A read failure also yields empty text, so an unreadable marker counts as not imported.
  return ReadAll(fd->get(), fpath).valueOr("");
}

// Writes `data` over the start of the marker file without truncating it.
Status save(const std::string& fpath, std::string_view data) {
  // There is no O_TRUNC, so a longer marker keeps its tail: "false" becomes "truee".
  Result<UniqueFd> fd = TryOpen(fpath, O_RDWR | O_CREAT);
  if (!fd.ok()) return fd.status();
  Status written = WriteAll(fd->get(), data, fpath);
  // release() takes the descriptor out of UniqueFd so that close runs once here and its error can
  // be reported.
  Status closed = ::close(fd->release()) == 0 ? Status::OK() : ErrnoStatus("close " + fpath, errno);
  // A write failure is reported in preference to a close failure.
  return written.ok() ? closed : written;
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
    // An absent or null member keeps the current value, so {"Port": "25"} changes only Port.
    if (it == value.end() || it->is_null()) continue;
    if (!it->is_string()) return typeError(*it, fmt::format("Mail.{} of type string", name));
    *out = it->get<std::string>();
  }
  return Status::OK();
}

Status decodeTasks(const json& value, TaskMap* tasks) {
  // A null TaskList empties the map, which mirrors Encode writing null when there are no tasks.
  if (value.is_null()) {
    tasks->clear();
    return Status::OK();
  }
  if (!value.is_object()) return typeError(value, "TaskList");
  // Tasks merge by key. Keys absent from the document stay, and a present key is replaced by a
  // freshly decoded task.
  for (const auto& [key, item] : value.items()) {
    model::CrontabTask task;
    if (Status s = model::FromJson(item, &task); !s.ok()) return s;
    (*tasks)[key] = std::move(task);
  }
  return Status::OK();
}

// Decodes the object `doc` onto `mail` and `tasks`, each whole or not at all.
Status decodeMembers(const json& doc, proto::MailArgs* mail, TaskMap* tasks) {
  // Decoding onto copies leaves the held members untouched when either part fails.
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

std::string NodeData::Encode() const {
  // ordered_json keeps insertion order, so Mail always precedes TaskList and the mail members keep
  // this order.
  ordered_json doc = ordered_json::object();
  doc["Mail"] = ordered_json{
      {"Host", Mail.Host}, {"User", Mail.User}, {"Pass", Mail.Pass}, {"Port", Mail.Port}};
  if (TaskList.empty()) {
    doc["TaskList"] = nullptr;
  } else {
    ordered_json list = ordered_json::object();
    for (const auto& [key, task] : TaskList) list[key] = model::ToJson(task);
    doc["TaskList"] = std::move(list);
  }
  return model::EncodeJson(doc, 2);
}

Status NodeData::Decode(const json& doc) {
  // A null document is not an error; the normalisation below still runs.
  Status decoded = doc.is_null() ? Status::OK() : decodeMembers(doc, &Mail, &TaskList);
  // Run counters and limits from an old file mean nothing to this process.
  for (auto& [key, task] : TaskList) {
    // This runs even when decoding failed, so the tasks already held are normalised too.
    model::ApplyLimitDefaults(&task);
    task.NumberProcess = 0;
    task.TimerCounter = 0;
  }
  return decoded;
}

std::any NodeData::Lookup(const std::string& key) const {
  if (key == "Mail") return Mail;
  return {};
}

// The marker path is derived from the data path, which places it in the same directory.
Store::Store(std::string path, jsonstore::Options options)
    : jsonstore::Store<NodeData>(path, options),
      checkFile_(jsonstore::BesideFile(path, kCheckName)) {}

std::unique_ptr<Store> NewStore(std::string path, jsonstore::Options options) {
  return std::make_unique<Store>(std::move(path), options);
}

std::pair<proto::MailArgs, bool> Store::GetMail() {
  std::any value = Get("Mail");
  if (const auto* mail = std::any_cast<proto::MailArgs>(&value)) return {*mail, true};
  return {proto::MailArgs{}, false};
}

std::pair<std::string, bool> Store::GetDataFile() {
  // Lookup answers only "Mail", so the base store must answer this key itself.
  std::any value = Get(jsonstore::kDataFileKey);
  if (const auto* path = std::any_cast<std::string>(&value)) return {*path, true};
  return {std::string(), false};
}

void Store::Export2DB() {
  // The comparison is on the whole text, so "true\n" or "TRUE" does not count as imported.
  if (get(checkFile_) == kImported) {
    LOGF("clients is imported");
    return;
  }
  // std::map iterates in key order, so tasks are inserted sorted by key: "1", "2", "3".
  for (const auto& [key, stored] : values().TaskList) {
    // Insert takes a mutable pointer, so a copy is passed and the stored task stays as it is.
    model::CrontabTask task = stored;
    if (Status s = model::Insert(&task); s.ok()) {
      LOGF("import crontab {} \n", model::FormatFields(task));
    } else {
      LOGF("failed import crontab {} {}", model::FormatFields(task), s.message());
    }
  }
  // The marker is written even after failed inserts, so those tasks are never retried. If the save
  // fails, the next start imports everything again.
  save(checkFile_, kImported).IgnoreError();
}

}  // namespace halyard::client::store
