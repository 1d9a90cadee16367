#pragma once
// One database engine per hosted account.
//
// A hosted account's SQL runs as SYSDBA, and SQL can name files: other
// databases (EXECUTE STATEMENT ON EXTERNAL), shadows, difference files,
// external tables, function libraries. So every database of an account is
// served by a Firebird server process of that account alone, started on
// first need and kept for the life of this process (restarted on the same
// port when it ends), which opens only databases in the account's db/,
// writes only there, in the account's backup/ and in its own root (never
// in the data folders, whose files the server reads), and listens on 127.0.0.1
// with a SYSDBA password of its own. Its root lies outside the account's
// folder (AppDir + "firebird/accounts/<account>/"), where the tenant cannot
// put files. See docs/ACCOUNTS.md.
//
// The main library (no account) keeps the embedded engine of this process.

#include <string>

#include "server/core/AccountContext.h"

namespace ostrel::db {
class EngineProcess;
}

namespace ostrel::methods {

struct EngineLogin {
  std::string host;      // "127.0.0.1/<port>", the host part of a database name
  std::string password;  // SYSDBA's password on that engine
};

// The engine of account `accountId` (a checked account folder name) of the
// program folder `appDir`, started when it does not run; waits while it is
// being started again. Throws std::runtime_error when it cannot be started.
EngineLogin AccountEngine(const std::string& appDir, const std::string& accountId);

// The SYSDBA password for the databases of `f`: that of the account's
// engine for a hosted account, DatabasePassword() for the main library.
std::string DatabasePasswordFor(const Folders& f);

// The engine process of an account when one was started, else null (for
// the server's window and for tests).
const db::EngineProcess* FindAccountEngine(const std::string& appDir, const std::string& accountId);

// Ends every account engine and waits for them (the server's end).
void StopAccountEngines();

// Folder of the engines' roots in the program folder `appDir`.
std::string AccountEnginesFolder(const std::string& appDir);

}  // namespace ostrel::methods
