#pragma once
// One database engine per hosted account.
//
// A hosted account's SQL runs as SYSDBA, and SQL can name files: other
// databases (EXECUTE STATEMENT ON EXTERNAL), shadows, difference files,
// external tables, function libraries. So every database of an account is
// served by a Firebird server process of that account alone, which opens
// only databases in the account's db/, writes only there, in the account's
// backup/ and in its own root (never in the data folders, whose files the
// server reads), and listens on 127.0.0.1 with a SYSDBA password of its own. Its
// root lies outside the account's folder (AppDir +
// "firebird/accounts/<account>/"), where the tenant cannot put files. See
// docs/ACCOUNTS.md.
//
// Life of an engine:
// - started on first need, each start outside every lock that another
//   account's work waits on (one account's engine start holds up only that
//   account); restarted on the same port when it ends while needed;
// - held by the logged-in sessions of its account (ClaimAccountEngine);
//   while held, idle attachments to its databases stay in the attachment
//   pool for the account's next statement (dropped when the last session
//   lets go, and when the engine stops or restarts);
//   an engine that no session holds and that serves no attachment stops
//   once it has not been used for EngineLimits::idleTime
//   (StopIdleAccountEngines), and a login check of a client that has not
//   logged in may start one only while fewer than
//   EngineLimits::spareEngines such engines run (else the least recently
//   used one that serves nothing stops first, or the check is refused);
// - one per account and program folder across processes: the process that
//   runs it holds a lock on its root ("engine.lock"); another server
//   process on the same folder uses that engine, learning its port and
//   password from the root once it is ready, and never rewrites the root.
//
// When an engine of this process stops, the login pairs of the account's
// main library are recorded in its root with the library file's identity,
// so that a login check needs no engine while that file is unchanged and
// no engine runs (RecordedLibraryLogins).
//
// The main library (no account) keeps the embedded engine of this process.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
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

struct EngineLimits {
  // An engine that no session holds and that serves nothing stops after
  // this long without use; 0: never.
  std::chrono::milliseconds idleTime = std::chrono::minutes(10);
  // Engines that no session holds which may run at once when a login
  // check of a client that has not logged in wants another one.
  int spareEngines = 4;
  // The largest file an engine may write, its sort files included; 0: no
  // limit. The account's quota, so that no file of it can pass the quota.
  std::uint64_t fileSizeLimit = 0;
  // The memory an engine keeps sorts in before it writes temporary files.
  std::uint64_t tempCacheBytes = std::uint64_t{16} << 20;
  // How long to wait for the engine that another process is starting.
  std::chrono::milliseconds otherProcessWait = std::chrono::seconds(35);
};
EngineLimits engineLimits();
// Takes effect for engines started from now on (the idle time and the
// spare count at once).
void setEngineLimits(const EngineLimits& limits);

// The engine of account `accountId` (a checked account folder name) of the
// program folder `appDir`, started when it does not run; waits while it is
// being started. Throws std::runtime_error when it cannot be started, or
// when another process runs it and does not make it ready in time.
EngineLogin AccountEngine(const std::string& appDir, const std::string& accountId);

// The engine for the login check of a client that has not logged in: as
// AccountEngine, but an engine is started for it only within the spare
// count; nullopt when none may be started now or it cannot be started.
std::optional<EngineLogin> AccountEngineForLoginCheck(const std::string& appDir, const std::string& accountId);

// Whether the login pairs recorded when the account's engine last stopped
// still stand: no engine of the account runs in any process and its main
// library's file is the one they were read from. They are given in
// `logins` (nullopt when the library had no OPTIONS row then).
bool RecordedLibraryLogins(const std::string& appDir, const std::string& accountId,
                           std::optional<ProgramLogins>& logins);

// A logged-in session of the account holds its engine / lets it go.
void ClaimAccountEngine(const std::string& appDir, const std::string& accountId);
void ReleaseAccountEngine(const std::string& appDir, const std::string& accountId);

// Stops the engines of this process that no session holds, that serve no
// attachment and that were not used for the idle time. Returns how many.
std::size_t StopIdleAccountEngines();

// How many engines this process runs (for the server's window and tests).
std::size_t RunningAccountEngines();

// The bytes of the temporary (sort) files the account's engine of this
// process has open now; 0 when it runs none.
std::uint64_t AccountEngineTempBytes(const std::string& appDir, const std::string& accountId);

// The SYSDBA password for the databases of `f`: that of the account's
// engine for a hosted account, DatabasePassword() for the main library.
std::string DatabasePasswordFor(const Folders& f);

// The engine process of an account when this process started one that
// was not stopped, else null (for the server's window and for tests).
const db::EngineProcess* FindAccountEngine(const std::string& appDir, const std::string& accountId);

// Ends every account engine and waits for them (the server's end).
void StopAccountEngines();

// Folder of the engines' roots in the program folder `appDir`.
std::string AccountEnginesFolder(const std::string& appDir);

}  // namespace ostrel::methods
