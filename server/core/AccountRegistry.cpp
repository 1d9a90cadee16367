#include "server/core/AccountRegistry.h"

#include <map>
#include <mutex>

#include "server/core/AccountEngines.h"
#include "server/core/DataFolders.h"

namespace ostrel::methods {

namespace {

struct Registry {
  std::mutex mutex;       // guards the fields below
  std::mutex makingMutex;  // one context made at a time
  std::shared_ptr<AccountContext> main = std::make_shared<AccountContext>("");
  std::map<std::string, std::shared_ptr<AccountContext>> accounts;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

std::shared_ptr<AccountContext> MainAccount() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.main;
}

std::shared_ptr<AccountContext> FindAccount(const std::string& accountId) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (accountId.empty()) return r.main;
  const auto it = r.accounts.find(accountId);
  return it == r.accounts.end() ? nullptr : it->second;
}

std::shared_ptr<AccountContext> OpenAccount(const std::string& accountId) {
  if (accountId.empty()) return MainAccount();
  if (auto found = FindAccount(accountId)) return found;
  // The account's engine starts first, outside every lock that another
  // account's login waits on: a start that takes long, or fails, holds up
  // only this account.
  AccountEngine(AppDir(), accountId);
  // A context is published only once its folders are derived, so no
  // session ever sees one half made. Making one touches files, so it
  // happens outside the registry's lock, one at a time.
  Registry& r = registry();
  std::lock_guard making(r.makingMutex);
  if (auto found = FindAccount(accountId)) return found;
  auto context = std::make_shared<AccountContext>(accountId);
  context->InitDataFolders();
  std::lock_guard lock(r.mutex);
  r.accounts[accountId] = context;
  return context;
}

void InitDataFolders() {
  std::string appDir = AppDir();
  if (appDir.empty()) return;
  AddTrailingBackslash(appDir);
  setAppDir(appDir);
  MainAccount()->InitDataFolders();
}

void resetAccounts() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.main = std::make_shared<AccountContext>("");
  r.accounts.clear();
}

}  // namespace ostrel::methods
