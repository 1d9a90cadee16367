/*
 * Keeps one account's folder values and login pairs behind a reader/writer lock. Getters return
 * copies under the read lock. InitDataFolders and modifyFolders build a complete new Folders value
 * and replace the stored one in a single step under the write lock; setSelectedLibrary and
 * setViewFolder overwrite single fields in place.
 */
#include "server/core/AccountContext.h"

#include <mutex>

#include "server/core/DataFolders.h"

namespace ostrel::methods {

AccountContext::AccountContext(std::string accountId) : accountId_(std::move(accountId)) {}

void AccountContext::InitDataFolders() {
  const std::string appDir = methods::AppDir();
  // Returning before the lock leaves every stored value as it was.
  if (appDir.empty()) return;
  std::unique_lock lock(mutex_);
  // An account id "acme" gives the sub-folder "acme/"; the empty id of the main library gives no
  // sub-folder.
  Folders f = DeriveFolders(appDir, accountId_.empty() ? std::string() : accountId_ + "/");
  // A small client library seen once keeps libraries file-based for good.
  f.DirectDbFileAccess = f.DirectDbFileAccess && folders_.DirectDbFileAccess;
  // If the rewrite throws, the next line is skipped and the old folder values remain.
  RewriteConnectionFiles(f);
  folders_ = std::move(f);
}

Folders AccountContext::folders() const {
  std::shared_lock lock(mutex_);
  return folders_;
}

void AccountContext::readFolders(const std::function<void(const Folders&)>& reader) const {
  std::shared_lock lock(mutex_);
  reader(folders_);
}

void AccountContext::modifyFolders(const std::function<void(Folders&)>& change) {
  std::unique_lock lock(mutex_);
  // The change works on a copy, so a throwing `change` leaves the stored values untouched.
  Folders work = folders_;
  change(work);
  folders_ = std::move(work);
}

void AccountContext::UpdateDbIniFile(const std::string& path) {
  modifyFolders([&](Folders& f) { updateDbIniFile(f, path); });
}

void AccountContext::UpdateBlankIniFile(const std::string& path) {
  modifyFolders([&](Folders& f) { updateBlankIniFile(f, path); });
}

void AccountContext::UpdateLogIniFiles(const std::string& path) {
  modifyFolders([&](Folders& f) { updateLogIniFiles(f, path); });
}

SelectedLibrary AccountContext::selectedLibrary() const {
  std::shared_lock lock(mutex_);
  const Folders& f = folders_;
  return {f.DbIniName, f.DataDbDir, f.DataRootDir, f.ImgFolderName, f.ViewFolder};
}

void AccountContext::setSelectedLibrary(const SelectedLibrary& library) {
  std::unique_lock lock(mutex_);
  // Only the five library fields change; the folder layout stays.
  folders_.DbIniName = library.DbIniName;
  folders_.DataDbDir = library.DataDbDir;
  folders_.DataRootDir = library.DataRootDir;
  folders_.ImgFolderName = library.ImgFolderName;
  folders_.ViewFolder = library.ViewFolder;
}

void AccountContext::setViewFolder(const std::string& viewFolder) {
  std::unique_lock lock(mutex_);
  folders_.ViewFolder = viewFolder;
}

ProgramLogins AccountContext::logins() const {
  std::shared_lock lock(mutex_);
  return logins_;
}

void AccountContext::setLogins(const ProgramLogins& logins) {
  std::unique_lock lock(mutex_);
  logins_ = logins;
}

}  // namespace ostrel::methods
