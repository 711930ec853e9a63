/*
 * Answers, from the clients table, whether an address belongs to a registered node. When a call to
 * a node fails, every clients row with that address is set to state 0. ReportCallFailed only
 * forwards to MarkUnreachable.
 */
#include "server/handle/registry.h"

#include <fmt/format.h>

#include "libs/log.h"
#include "model/schema.h"
#include "model/table.h"

namespace halyard::server::handle {

Status CheckRegistered(std::string_view addr) {
  // addr is UNIQUE, so this is one index probe; `=` on text compares bytes, so "127.1:20001"
  // is not "127.0.0.1:20001".
  Result<int64_t> rows =
      model::Count<model::Client>(model::Query{.where = "addr=?", .args = {std::string(addr)}});
  if (!rows.ok()) return rows.status();
  if (*rows == 0) return Status::Error(fmt::format("node {} is not registered", addr));
  return Status::OK();
}

void MarkUnreachable(std::string_view addr) {
  model::Time now = model::Now();
  // The logged text is formatted here, not taken from the update. It is written before the update
  // runs, whether or not the update then succeeds.
  LOGF("UPDATE \"clients\" SET \"state\" = 0, \"updated_at\" = '{}' WHERE (addr='{}')",
       model::FormatDBTime(now), addr);
  model::UpdateColumns<model::Client>({{"state", int64_t{0}}}, "addr=?", {std::string(addr)},
                                      model::RowScope::kAll)
      .status()
      .IgnoreError();
}

void ReportCallFailed(std::string_view addr) { MarkUnreachable(addr); }

}  // namespace halyard::server::handle
