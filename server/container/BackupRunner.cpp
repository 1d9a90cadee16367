// The backup and restore runner: the requests of the request file carried
// out on their accounts' contexts, the deferred swap of restored
// databases, and the busy flags a stopped process left behind.

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "platform/fs/FileNames.h"
#include "server/container/BackupFiles.h"
#include "server/container/InterruptedWork.h"
#include "server/container/LibraryBackup.h"
#include "server/container/ServerContainerUnit1.h"
#include "server/methods/AccountLogin.h"
#include "server/methods/AccountRegistry.h"
#include "server/methods/BackupRequests.h"
#include "server/methods/BusyFlag.h"
#include "server/methods/DataFolders.h"

namespace stdfs = std::filesystem;

namespace ostrel::container {

namespace {

using methods::BackupRequestFile;
using methods::RequestTarget;

bool flagIsOn(const BackupRequestFile& requests, const std::string& section, const char* key) {
  return requests.read(section, key) == methods::kRequestFlagOn;  // exactly "y"
}

// The backup named by "RestoreFrom", or the newest matching `mask` in the
// backup folder when it is empty.
std::string backupToRestore(const BackupRequestFile& requests, const std::string& section,
                            const std::string& backupDir, const char* mask) {
  std::string name = requests.read(section, methods::kRequestKeyRestoreFrom);
  if (name.empty()) return FindNewestFile(backupDir + mask);
  if (!fs::isPlainName(name)) throw std::runtime_error("\"RestoreFrom\" is not a file name of the backup folder.");
  return name;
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

}  // namespace

void TLibServer::RunScheduledBackupRestore() {
  std::unique_lock run(runnerMutex_, std::try_to_lock);
  if (!run.owns_lock()) return;  // the run at work, or the next one, takes new requests up

  BackupRequestFile requests(methods::MainAccount()->folders().AppDir);
  if (!requests.exists()) return;
  const HousekeepingTimer::BusyGuard busy(Timer1);

  // Sections added while the run works wait for the next run.
  for (const std::string& section : requests.sections()) {
    const std::optional<RequestTarget> target = methods::ParseRequestSection(section);
    if (!target) continue;  // no section of this server's
    if (target->accountId.empty() && IsTavenorHosted) continue;
    try {
      const auto account = requestAccount(target->accountId);
      const methods::Folders folders = account->folders();
      LibraryBackup work(account, [this] { releaseLibraryConnection(); });
      if (flagIsOn(requests, section, methods::kRequestKeyBackup)) {
        work.BackupDatabase(target->name);
        requests.write(section, methods::kRequestKeyBackup, methods::kRequestFlagDone);
      }
      if (flagIsOn(requests, section, methods::kRequestKeyRestore)) {
        const std::string from = backupToRestore(requests, section, folders.BackupDir, "db*.fdb");
        work.RestoreDatabase(folders.RestoreDir, from, target->name, true);
        requests.write(section, methods::kRequestKeyRestore, methods::kRequestFlagDone);
      }
      if (flagIsOn(requests, section, methods::kRequestKeyDataRestore)) {
        const std::string from = backupToRestore(requests, section, folders.BackupDir, "data*.zip");
        work.RestoreDataFolder(folders.RestoreDir, folders.BackupDir + from, true);
        requests.write(section, methods::kRequestKeyDataRestore, methods::kRequestFlagDone);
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

  std::vector<std::shared_ptr<methods::AccountContext>> accounts = {methods::MainAccount()};
  const BackupRequestFile requests(methods::MainAccount()->folders().AppDir);
  for (const std::string& section : requests.sections()) {
    const auto target = methods::ParseRequestSection(section);
    if (!target || target->accountId.empty()) continue;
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
  forEachAccountFolders([](const methods::Folders& f) { methods::RemoveBusyFlag(f.DbFilesDir); });
}

void TLibServer::RecoverInterruptedWork() {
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
