/*
 * Sets state 0 on every clients row whose addr equals the given address, deleted rows included. It
 * logs the statement first and ignores the update's result.
 */
#include "server/handle/rpc_call.h"

#include "libs/log.h"
#include "model/schema.h"
#include "model/table.h"

namespace halyard::server::handle {

void MarkUnreachable(std::string_view addr) {
  model::Time now = model::Now();
  LOGF("UPDATE \"clients\" SET \"state\" = 0, \"updated_at\" = '{}' WHERE (addr='{}')",
       model::FormatDBTime(now), addr);
  model::UpdateColumns<model::Client>({{"state", int64_t{0}}}, "addr=?", {std::string(addr)},
                                      model::RowScope::kAll)
      .status()
      .IgnoreError();
}

}  // namespace halyard::server::handle
