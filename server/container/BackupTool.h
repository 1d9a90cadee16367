#pragma once
// The Firebird backup tool as the runner starts it: one shell script per
// run, written into the data folder, holding the one command line; the
// database login reaches the tool only through its environment
// (ISC_USER, ISC_PASSWORD), never the script or a command line.

#include <string>
#include <vector>

#include "server/methods/AccountContext.h"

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

// Writes `script` with the command line `tool` `arguments` (each word
// quoted for the shell), runs it in its folder and waits for it. What the
// run writes to standard error (a service manager's errors come that way)
// is appended to `log` when the tool wrote one. Returns the tool's exit
// code, -1 when it could not run. Throws std::runtime_error when the script
// cannot be written.
int RunGbakScript(const std::string& script, const std::string& tool, const std::vector<std::string>& arguments,
                  const std::string& log);

}  // namespace ostrel::container
