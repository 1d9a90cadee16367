// The backup and restore runner: the requests of the request file carried
// out on their accounts' contexts, the deferred swap of restored
// databases, and the busy flags a stopped process left behind.

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "platform/fs/FileExists.h"
#include "platform/fs/FileNames.h"
#include "platform/fs/FileReplace.h"
#include "platform/fs/FileSize.h"
#include "platform/fs/ProcessLock.h"
#include "server/container/BackupFiles.h"
#include "server/container/InterruptedWork.h"
#include "server/container/LibraryBackup.h"
#include "server/container/ServerContainerUnit1.h"
#include "server/core/AccountLogin.h"
#include "server/core/AccountRegistry.h"
#include "server/core/BackupRequests.h"
#include "server/core/BusyFlag.h"
#include "server/core/DataFolders.h"
#include "server/core/MadeFiles.h"

namespace stdfs = std::filesystem;

namespace ostrel::container {

namespace {

using methods::BackupRequestFile;
using methods::RequestTarget;

// What a section asks for, read in one step with the file's lock held:
// a request is recorded in one step too, so its flag and its backup name
// are read together.
struct Request {
  bool backup = false;
  bool restore = false;
  bool dataRestore = false;
  std::string restoreFrom;
  std::string library;   // "Library"
  std::string reportTo;  // "ReportTo"
};

Request readRequest(const BackupRequestFile& requests, const std::string& section) {
  const BackupRequestFile::Lock held(requests);
  auto on = [&](const char* key) { return requests.read(section, key) == methods::kRequestFlagOn; };  // exactly "y"
  return {on(methods::kRequestKeyBackup),
          on(methods::kRequestKeyRestore),
          on(methods::kRequestKeyDataRestore),
          requests.read(section, methods::kRequestKeyRestoreFrom),
          requests.read(section, methods::kRequestKeyLibrary),
          requests.read(section, methods::kRequestKeyReportTo)};
}

// The backup named by "RestoreFrom", or the newest of `library` with
// `extension` in the backup folder when it is empty; empty when there is
// none.
std::string backupToRestore(const Request& request, const methods::Folders& folders, const std::string& library,
                            const char* extension) {
  const methods::MadeFiles made(folders.AppDir);
  if (request.restoreFrom.empty())
    return methods::NewestBackupOf(folders.BackupDir, library, extension,
                                   [&](const std::string& path) { return made.made(path); });
  if (!fs::isPlainName(request.restoreFrom))
    throw std::runtime_error("\"RestoreFrom\" is not a file name of the backup folder.");
  return request.restoreFrom;
}

// Ends a request without its work: its flag goes to "n", and why is
// logged.
void discard(BackupRequestFile& requests, const std::string& section, const char* key, const std::string& why) {
  std::cerr << "ostrel: the request " << key << " of [" << section << "] in " << requests.path()
            << " is discarded: " << why << std::endl;
  requests.write(section, key, methods::kRequestFlagDone);
}

// The runner's turn among the processes that share the program folder
// `appDir`; null while another process's runner has it. A failure to take
// it is reported and counts as no turn.
std::unique_ptr<fs::ProcessLock> runnerTurn(const std::string& appDir) {
  try {
    auto turn = std::make_unique<fs::ProcessLock>(methods::RunnerLockPath(appDir), fs::ProcessLock::Wait::Never);
    if (turn->held()) return turn;
  } catch (const std::exception& e) {
    std::cerr << "ostrel: backup and restore requests wait: " << e.what() << std::endl;
  }
  return nullptr;
}

// The context a request of `accountId` runs on; throws when the id names
// no account.
std::shared_ptr<methods::AccountContext> requestAccount(const std::string& accountId) {
  if (accountId.empty()) return methods::MainAccount();
  if (const std::string problem = methods::AccountIdProblem(methods::AppDir(), accountId); !problem.empty())
    throw std::runtime_error(problem);
  return methods::OpenAccount(accountId);
}

// The folders of the main account, then those of every account folder
// (with its database folder as files of this machine: the accounts'
// engines are not started for it).
void forEachAccountFolders(const std::function<void(const methods::Folders&)>& visit) {
  const methods::Folders main = methods::MainAccount()->folders();
  visit(main);
  std::error_code ec;
  stdfs::directory_iterator entries(main.AppDir, ec);
  for (; !ec && entries != stdfs::directory_iterator(); entries.increment(ec)) {
    const std::string id = entries->path().filename().string();
    if (methods::AccountIdProblem(main.AppDir, id).empty()) visit(methods::DeriveFolderFiles(main.AppDir, id + "/"));
  }
}

// Whether no runner of any process serving the program folder `appDir` is
// at work; `turn` then keeps it so until released. No runner works
// without a request file.
bool noRunnerAtWork(const std::string& appDir, std::unique_ptr<fs::ProcessLock>& turn) {
  if (!BackupRequestFile(appDir).exists()) return true;
  turn = runnerTurn(appDir);
  if (!turn) std::cerr << "ostrel: another server's backup or restore is at work; its files stay." << std::endl;
  return turn != nullptr;
}

// Whether a restored database of account `accountId` waits for its live
// file; looked up in the account's folders without its engine.
bool hasRestoredDatabaseWaiting(const std::string& accountId) {
  const std::string appDir = methods::AppDir();
  if (!methods::AccountIdProblem(appDir, accountId).empty()) return false;
  const methods::Folders f = methods::DeriveFolderFiles(appDir, accountId + "/");
  std::error_code ec;
  stdfs::directory_iterator entries(methods::LocalDbFolder(f.DbFilesDir) + methods::kRestoreWaitFolder, ec);
  for (; !ec && entries != stdfs::directory_iterator(); entries.increment(ec))
    if (fs::matchesWildcard(entries->path().filename().string(), "*.fdb")) return true;
  return false;
}

}  // namespace

void TLibServer::RunScheduledBackupRestore() {
  std::unique_lock run(runnerMutex_, std::try_to_lock);
  if (!run.owns_lock()) return;  // the run at work, or the next one, takes new requests up

  const std::string appDir = methods::MainAccount()->folders().AppDir;
  BackupRequestFile requests(appDir);
  if (!requests.exists()) return;
  // One runner of all processes sharing the program folder works at a
  // time, so that no request is carried out twice; the one at work, or
  // the next run, takes new requests up.
  const auto turn = runnerTurn(appDir);
  if (!turn) return;
  const HousekeepingTimer::BusyGuard busy(Timer1);

  // Sections added while the run works wait for the next run.
  for (const std::string& section : requests.sections()) {
    const std::optional<RequestTarget> target = methods::ParseRequestSection(section);
    if (!target) continue;  // no section of this server's
    if (target->accountId.empty() && IsTavenorHosted) continue;
    try {
      const Request request = readRequest(requests, section);
      if (!request.backup && !request.restore && !request.dataRestore) continue;
      const auto account = requestAccount(target->accountId);
      const methods::Folders folders = account->folders();
      const std::string dbFolder = methods::LocalDbFolder(folders.DbFilesDir);
      // The library the request was made for, and only that one.
      const std::string library = methods::RequestLibrary(*target, request.library);
      const std::string gone = library.empty() ? std::string("it names no library")
                               : fs::fileExists(dbFolder + library) ? std::string()
                                                                     : "the library " + library + " is gone";
      LibraryBackup work(account, [this] { releaseLibraryConnection(); });
      // The requester of a discarded backup or restore hears why.
      auto tellRequester = [&](const char* logName) {
        if (!library.empty())
          fs::replaceFileContents(work.reportFolder(library, request.reportTo) + logName,
                                  "\r\nThe request was not carried out: " + gone + ".\r\n");
      };
      if (request.backup) {
        if (!gone.empty()) {
          discard(requests, section, methods::kRequestKeyBackup, gone);
          tellRequester(methods::kLastBackupLogName);
        } else {
          work.BackupDatabase(library, request.reportTo);
          requests.write(section, methods::kRequestKeyBackup, methods::kRequestFlagDone);
        }
      }
      if (request.restore) {
        if (!gone.empty()) {
          discard(requests, section, methods::kRequestKeyRestore, gone);
          tellRequester(methods::kLastRestoreLogName);
        } else {
          const std::string from = backupToRestore(request, folders, library, ".fdb");
          // A restore that waits for the database server stays asked for.
          if (work.RestoreDatabase(folders.RestoreDir, from, library, true, request.reportTo))
            requests.write(section, methods::kRequestKeyRestore, methods::kRequestFlagDone);
        }
      }
      if (request.dataRestore) {
        const std::string from = backupToRestore(request, folders, library, ".zip");
        if (!gone.empty()) {
          discard(requests, section, methods::kRequestKeyDataRestore, gone);
        } else if (from.empty()) {
          discard(requests, section, methods::kRequestKeyDataRestore, "there is no backup of " + library);
        } else {
          work.RestoreDataFolder(folders.RestoreDir, folders.BackupDir + from, true, library);
          requests.write(section, methods::kRequestKeyDataRestore, methods::kRequestFlagDone);
        }
      }
    } catch (const std::exception& e) {
      std::cerr << "ostrel: the request [" << section << "] of " << requests.path() << " failed: " << e.what()
                << std::endl;
    }
  }
}

void TLibServer::SwapInRestoredDatabases() {
  std::unique_lock run(runnerMutex_, std::try_to_lock);
  if (!run.owns_lock()) return;

  const std::string appDir = methods::MainAccount()->folders().AppDir;
  const BackupRequestFile requests(appDir);
  // Without a request file no runner of any process has restored anything.
  std::unique_ptr<fs::ProcessLock> turn;
  if (requests.exists() && !(turn = runnerTurn(appDir))) return;

  std::vector<std::shared_ptr<methods::AccountContext>> accounts = {methods::MainAccount()};
  for (const std::string& section : requests.sections()) {
    const auto target = methods::ParseRequestSection(section);
    if (!target || target->accountId.empty()) continue;
    // Only an account with a restored database waiting is opened (which
    // starts its engine): not every account that ever made a request.
    if (!hasRestoredDatabaseWaiting(target->accountId)) continue;
    try {
      auto account = requestAccount(target->accountId);
      if (std::find(accounts.begin(), accounts.end(), account) == accounts.end()) accounts.push_back(account);
    } catch (const std::exception&) {
      // Not an account (any more): nothing of it to swap in.
    }
  }
  for (const auto& account : accounts) {
    if (hasSessionOf(account)) continue;
    try {
      LibraryBackup(account, [this] { releaseLibraryConnection(); }).SwapInRestoredDatabases();
    } catch (const std::exception& e) {
      std::cerr << "ostrel: swapping in restored databases: " << e.what() << std::endl;
    }
  }
}

void TLibServer::RemoveLeftBusyFlags() {
  const std::lock_guard run(runnerMutex_);
  std::unique_ptr<fs::ProcessLock> turn;
  if (!noRunnerAtWork(methods::MainAccount()->folders().AppDir, turn)) return;
  forEachAccountFolders([](const methods::Folders& f) { methods::RemoveBusyFlag(f.DbFilesDir); });
}

void TLibServer::RecoverInterruptedWork() {
  const std::lock_guard run(runnerMutex_);
  std::unique_ptr<fs::ProcessLock> turn;
  if (!noRunnerAtWork(methods::MainAccount()->folders().AppDir, turn)) return;
  forEachAccountFolders([](const methods::Folders& f) { container::RecoverInterruptedWork(f); });
}

bool TLibServer::hasSessionOf(const std::shared_ptr<methods::AccountContext>& account) {
  bool found = false;
  sessions().forEachSession([&](rpc::Session& session) { found = found || accountOf(session) == account; });
  return found;
}

void TLibServer::releaseLibraryConnection() {
  std::lock_guard lock(localMutex);
  SQLConnectionLocal.close();
}

}  // namespace ostrel::container
