// Store: the node's key/value JSON store, the shared store over the node's values. It holds the
// mail settings and the tasks of the legacy JSON data file and imports those tasks into the task
// database once.
#pragma once

#include <any>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <utility>

#include "libs/jsonstore/store.h"
#include "libs/status.h"
#include "model/records.h"
#include "proto/messages.h"

namespace halyard::client::store {

// The node's values in the data file and their JSON form (a jsonstore::Codec).
struct NodeData {
  proto::MailArgs Mail;
  std::map<std::string, model::CrontabTask> TaskList;  // the keys are not used by the system

  // The legacy file's text: {"Mail": {Host, User, Pass, Port}, "TaskList": {key: task, ...}}
  // indented by 2, TaskList null when empty, tasks in their record layout with `<` `>` `&`
  // written as \u003c \u003e \u0026.
  std::string Encode() const;
  // The members present in `doc` replace those held and its tasks are added by key; nothing
  // changes when any part fails to decode ("json: cannot unmarshal <type> into Mail", ...).
  // Afterwards every task's run counters are 0 and a zero MaxConcurrent becomes 1.
  Status Decode(const nlohmann::json& doc);
  // Mail for "Mail"; empty for any other key.
  std::any Lookup(const std::string& key) const;
};

class Store : public jsonstore::Store<NodeData> {
 public:
  // Use NewStore.
  Store(std::string path, jsonstore::Options options);

  // The mail settings and true; an empty record and false when the answer is not a MailArgs.
  std::pair<proto::MailArgs, bool> GetMail();
  // The data file path and true; empty text and false when the answer is not a text.
  std::pair<std::string, bool> GetDataFile();

  // Inserts every task of TaskList into crontab_tasks with all its stored fields, ID included,
  // unless the marker file ".import" holds exactly "true"; then writes "true" into the marker.
  // Each task is logged as imported or failed; a failed insert is skipped. Reads TaskList and
  // the marker directly, so it must run while no other thread uses the store: at start-up,
  // after Load and Sync. REQUIRES: the database is open and crontab_tasks migrated.
  void Export2DB();

 private:
  const std::string checkFile_;
};

// Creates the store for the data file `path` with an empty Mail and no TaskList, its swap file
// ".swap" and marker ".import" beside it, and starts its owner thread. The node never stops it:
// its store lives as long as the process.
std::unique_ptr<Store> NewStore(std::string path, jsonstore::Options options = {});

}  // namespace halyard::client::store
