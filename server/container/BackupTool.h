#pragma once
// The Firebird backup tool as the runner starts it: one shell command line
// per run, also written as a script into the data folder; the database
// login reaches the tool only through its environment (ISC_USER,
// ISC_PASSWORD), never the script or a command line.

#include <chrono>
#include <string>
#include <vector>

#include "server/core/AccountContext.h"

namespace ostrel::container {

// FirebirdBinDir + "gbak" when FirebirdBinDir is set and the tool is there,
// else AppDir + "gbak".
std::string GbakPath(const methods::Folders& folders);

// The host and host-side folder of DbFilesDir (host empty without one).
struct DbHost {
  std::string host;
  std::string path;
};
DbHost SplitDbHost(const std::string& dbFilesDir);

// "-se host:service_mgr" for a database host, nothing without one.
std::vector<std::string> ServiceManagerArguments(const DbHost& host);

// Runs the command line `tool` `arguments` (each word quoted for the
// shell) in the folder of `script`, and writes the same line to `script`
// as the record of the run. The shell gets the line itself, never the
// file, which lies in a folder clients write to. What the run prints (a
// service manager's errors come that way) is appended to `log`, which is
// created when the tool wrote none. The tool ends with this process
// (runShellCommand), so a killed server leaves no tool running on its
// databases. Returns the tool's exit code, -1 when it could not run.
// Throws std::runtime_error when the script cannot be written.
// `password` is SYSDBA's on the engine that serves the database
// (methods::DatabasePasswordFor). A tool still running after `timeLimit`
// (when above zero) is ended, the log says so, and the result is -1.
int RunGbakScript(const std::string& script, const std::string& tool, const std::vector<std::string>& arguments,
                  const std::string& log, const std::string& password,
                  std::chrono::milliseconds timeLimit = std::chrono::milliseconds::zero());

// The tool's arguments and time limit for the databases of `f`: a hosted
// account's are backed up without running the tenant's database triggers
// ("-nodbtriggers"; a restore makes a new database and runs none), and the
// tool runs on them within methods::kTenantToolTimeLimit; the main
// library's as before, without a limit.
std::vector<std::string> TenantToolArguments(const methods::Folders& f);
std::chrono::milliseconds ToolTimeLimit(const methods::Folders& f);

// Where the tool writes its own log (-y): a hosted account's engine runs
// the tool's work and may write only the account's databases and backups,
// never the data folder that holds the result log, so its log goes into
// the account's backup folder (`name` plus ".part", hidden) and is moved
// into the result log afterwards by TakeToolLog; for the main library the
// tool writes the result log's working file itself.
std::string ToolLogPath(const methods::Folders& f, const std::string& name, const std::string& workingLog);
// Appends what the tool wrote to `toolLog` to `workingLog` and removes it,
// when the two differ.
void TakeToolLog(const std::string& toolLog, const std::string& workingLog);

}  // namespace ostrel::container
