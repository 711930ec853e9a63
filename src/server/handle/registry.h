// The registry of nodes as the console's calls see it: whether an address may be called, and
// what a failed call to it does to the clients rows.
#pragma once

#include <string_view>

#include "libs/status.h"

namespace halyard::server::handle {

// OK when `addr` is, byte for byte, the address of a live (not deleted) clients row; else
// "node <addr> is not registered", or the registry's read error. Reads only: one lookup on the
// unique index of clients.addr. Thread-safe.
Status CheckRegistered(std::string_view addr);

// Sets State 0 on every clients row with `addr`, deleted rows included, and logs the statement
// with its values. The result of the update is ignored. Thread-safe.
void MarkUnreachable(std::string_view addr);

// A call to the node at `addr` failed to reach it (dial, time-out, lost connection, refused
// handshake) or its reply could not be read: the node is marked unreachable until it registers
// again. An error that the node's method returned is no such failure. Thread-safe.
void ReportCallFailed(std::string_view addr);

}  // namespace halyard::server::handle
