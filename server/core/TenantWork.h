#pragma once
// The server's own work on a hosted account's databases: login checks,
// library copies, backups, restores, library log rows and the start-up's
// repairs. A tenant owns those databases and may put code of its own in
// them (database triggers) and hold their locks, so the server's work
// there runs none of the tenant's database triggers and has a time limit
// on every step: a step that the tenant holds up ends with an error
// instead of holding a thread of the server.

#include <chrono>

#include "platform/db/SqlConnection.h"
#include "server/core/AccountContext.h"

namespace ostrel::methods {

// Lock waits end after 5 s, a statement (with its rows) is cancelled after
// 20 s, a connect gives up after 10 s: well within the time a client waits
// for its login.
db::ServerWorkLimits TenantWorkLimits();

// How long the backup tool may run on a hosted account's database before
// it is ended.
inline constexpr std::chrono::minutes kTenantToolTimeLimit{30};

// Marks `connection` as the server's own work (db::SqlConnection::
// setServerWork with TenantWorkLimits) when `f` are a hosted account's
// folders; a connection to the main library is left as it is.
void MarkTenantWork(db::SqlConnection& connection, const Folders& f);

}  // namespace ostrel::methods
