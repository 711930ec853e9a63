// The words a page shows for a failed call to a node: the node's error texts that people meet
// (a name taken, a task that is gone, an edit of a running task) and the failures to reach the
// node, in plain words. The node's texts themselves stay as they are on the wire and in logs.
#pragma once

#include <string>
#include <string_view>

#include "libs/status.h"
#include "server/web/i18n.h"

namespace halyard::server::handle {

// The task a page was about, for the words that name it; either part may be empty.
struct TaskRef {
  std::string_view id;
  std::string_view name;
};

// What the page shows for `error`, the error of an rpcCall made for a page about `task`, in the
// language of `texts`. Texts it has no plain words for are shown as they are. REQUIRES:
// !error.ok().
std::string NodeErrorText(const web::Catalog& texts, const Status& error, const TaskRef& task = {});

}  // namespace halyard::server::handle
