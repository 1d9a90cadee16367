/*
 * Prepares and runs the backup tool for an account's folders: which binary to use, which extra
 * arguments and time limit apply, where the tool writes its log, and how that log is merged back
 * afterwards. An account with a non-empty AccountSubDir gets -nodbtriggers, the tenant time limit
 * and a separate part log, which TakeToolLog later folds into the working log; the main account's
 * tool writes straight into the working log. RunGbakScript writes the command line to a script
 * file, runs it, and appends its output and any timeout note to the log.
 */
#include "server/container/BackupTool.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "platform/fs/FileRead.h"
#include "platform/fs/FileReplace.h"
#include "platform/service/ScriptRunner.h"
#include "server/container/BackupFiles.h"
#include "server/core/DataFolders.h"
#include "server/core/ServerGlobals.h"
#include "server/core/TenantWork.h"

namespace ostrel::container {

std::string GbakPath(const methods::Folders& folders) {
  // The tool in the bin folder is used when it exists; otherwise the program folder's copy is
  // returned without a check.
  if (!folders.FirebirdBinDir.empty()) {
    const std::string tool = folders.FirebirdBinDir + methods::kGbakName;
    std::error_code ec;
    if (std::filesystem::exists(tool, ec)) return tool;
  }
  return folders.AppDir + methods::kGbakName;
}

DbHost SplitDbHost(const std::string& dbFilesDir) {
  DbHost result;
  methods::splitDbHostOf(dbFilesDir, result.host, result.path);
  return result;
}

std::vector<std::string> ServiceManagerArguments(const DbHost& host) {
  if (host.host.empty()) return {};
  // Example: host "db1" gives -se db1:service_mgr; a local database adds no arguments.
  return {"-se", host.host + ":service_mgr"};
}

std::vector<std::string> TenantToolArguments(const methods::Folders& f) {
  if (f.AccountSubDir.empty()) return {};
  return {"-nodbtriggers"};
}

std::chrono::milliseconds ToolTimeLimit(const methods::Folders& f) {
  if (f.AccountSubDir.empty()) return std::chrono::milliseconds::zero();
  return methods::kTenantToolTimeLimit;
}

std::string ToolLogPath(const methods::Folders& f, const std::string& name, const std::string& workingLog) {
  if (f.AccountSubDir.empty()) return workingLog;
  // Example: name "lib.fdb" gives BackupDir + ".lib.fdb.part".
  return f.BackupDir + "." + name + ".part";
}

void TakeToolLog(const std::string& toolLog, const std::string& workingLog) {
  // Equal paths mean the tool already wrote into the working log, as ToolLogPath returns for the
  // main account.
  if (toolLog == workingLog) return;
  std::string text;
  // An empty or unreadable part log adds nothing, and the part file is removed either way.
  if (fs::readFileBytes(toolLog, text) && !text.empty()) AppendToFile(workingLog, text);
  std::error_code ec;
  std::filesystem::remove(toolLog, ec);
}

int RunGbakScript(const std::string& script, const std::string& tool, const std::vector<std::string>& arguments,
                  const std::string& log, const std::string& password, std::chrono::milliseconds timeLimit) {
  std::string line = service::shellQuote(tool);
  for (const std::string& argument : arguments) line += " " + service::shellQuote(argument);
  // The script holds the same quoted line that is run, so it records the exact command.
  if (!fs::replaceFileContents(script, line + "\n")) throw std::runtime_error("Cannot write " + script + ".");
  const service::ShellResult result =
      service::runShellCommand("exec " + line, std::filesystem::path(script).parent_path().string(),
                               {{"ISC_USER", methods::kDbUser}, {"ISC_PASSWORD", password}}, timeLimit);
  // A tool that could not write its own log (a database server refused to
  // create it, say) printed why: the log is made for that.
  if (!result.output.empty()) AppendToFile(log, result.output);
  if (result.timedOut) {
    // Example: a limit of 90000 ms is reported as 90 s.
    const std::string seconds = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeLimit).count());
    AppendToFile(log, "\r\nThe backup tool was ended: it ran longer than " + seconds + " s.\r\n");
    // A timeout returns -1 instead of the tool's exit code.
    return -1;
  }
  return result.exitCode;
}

}  // namespace ostrel::container
