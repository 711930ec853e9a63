#include "server/handle/logic.h"

#include <ctime>

#include "libs/log.h"
#include "model/records.h"
#include "model/schema.h"
#include "model/table.h"
#include "proto/call.h"
#include "proto/messages.h"
#include "server/conf/conf.h"
#include "server/handle/metrics.h"
#include "server/handle/notify.h"
#include "server/handle/registry.h"
#include "server/handle/rpc_call.h"

namespace halyard::server::handle {
namespace {

// The local time as 14 digits, "20180906064705": the name of a newly registered node.
std::string fourteenDigitNow() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof(buffer), "%Y%m%d%H%M%S", &tm);
  return buffer;
}

Status registerNode(const model::Client& args, proto::MailArgs* reply) {
  std::shared_ptr<const conf::Mailer> mail = conf::MailService();
  reply->Host = mail->Host;
  reply->User = mail->User;
  reply->Pass.clear();
  reply->Port.clear();
  // The row is found by its address: writing the same address again would only rewrite the
  // entry of its unique index.
  model::Client values = args;
  values.Addr.clear();
  Result<int64_t> updated = model::UpdateNonZero(values, "addr=?", {args.Addr});
  if (!updated.ok()) return updated.status();
  if (*updated > 0) return Status::OK();
  model::Client row = args;
  row.ID = 0;
  row.Name = fourteenDigitNow();
  return model::Insert(&row);
}

// A node names the address of each step, and the console dials it: only registered nodes are
// named. Every step is checked before the first is sent, so a refused list relays nothing.
Status depends(const model::DependsTasks& steps, bool* reply) {
  LOGF("Callee Logic.Depend taskId {}", steps.empty() ? 0 : steps.front().TaskId);
  for (const model::DependsTask& step : steps) {
    if (Status s = CheckRegistered(step.Dest); !s.ok()) {
      *reply = false;
      return s;
    }
  }
  *reply = true;
  for (const model::DependsTask& step : steps) {
    Status s = rpcCall(step.Dest, "CrontabTask.ExecDepend", step, reply);
    CountDependencyStep(s);
    if (!s.ok()) {
      *reply = false;
      return s;
    }
  }
  return Status::OK();
}

Status dependDone(const model::DependsTask& step, bool* reply) {
  LOGF("Callee Logic.DependDone task {}", step.Name);
  if (Status s = CheckRegistered(step.Dest); !s.ok()) {
    *reply = false;
    return s;
  }
  *reply = true;
  Status s = rpcCall(step.Dest, "CrontabTask.ResolvedDepends", step, reply);
  CountDependencyStep(s);
  if (!s.ok()) {
    *reply = false;
    return s;
  }
  return Status::OK();
}

Status sendMail(const proto::SendMail& args, bool* reply) {
  *reply = true;
  if (!conf::MailService()->Enabled) return Status::OK();
  return QueueMail(args.MailTo, args.Subject, args.Content);
}

Status apiPost(const proto::ApiPost& args, bool* reply) {
  if (Status s = PostCallback(args.Url, args.Data); !s.ok()) return s;
  *reply = true;
  return Status::OK();
}

}  // namespace

rpc::Service LogicService() {
  rpc::Service logic("Logic");
  proto::Method<model::Client, proto::MailArgs>(logic, "Register", registerNode);
  proto::Method<model::DependsTasks, bool>(logic, "Depends", depends);
  proto::Method<model::DependsTask, bool>(logic, "DependDone", dependDone);
  proto::Method<proto::SendMail, bool>(logic, "SendMail", sendMail);
  proto::Method<proto::ApiPost, bool>(logic, "ApiPost", apiPost);
  proto::Method<proto::EmptyArgs, proto::EmptyReply>(
      logic, "Ping", [](const proto::EmptyArgs&, proto::EmptyReply*) { return Status::OK(); });
  return logic;
}

}  // namespace halyard::server::handle
