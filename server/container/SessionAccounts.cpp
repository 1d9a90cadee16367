/*
 * Keeps two things per session name: the login pairs that an accepted account login was checked
 * against, and the account context the session is bound to. Both maps sit behind one mutex, so
 * connection threads can call any method at the same time. takeCheckedLogins removes the pairs it
 * returns, so they are handed over only once. unbind drops both entries.
 */
#include "server/container/SessionAccounts.h"

namespace ostrel::container {

void SessionAccounts::keepCheckedLogins(const std::string& sessionName, const methods::ProgramLogins& logins) {
  std::lock_guard lock(mutex_);
  // A second call with the same session name replaces the earlier pairs.
  checkedLogins_[sessionName] = logins;
}

std::optional<methods::ProgramLogins> SessionAccounts::takeCheckedLogins(const std::string& sessionName) {
  std::lock_guard lock(mutex_);
  const auto it = checkedLogins_.find(sessionName);
  if (it == checkedLogins_.end()) return std::nullopt;
  methods::ProgramLogins logins = std::move(it->second);
  checkedLogins_.erase(it);
  return logins;
}

void SessionAccounts::bind(const std::string& sessionName, std::shared_ptr<methods::AccountContext> account) {
  std::lock_guard lock(mutex_);
  bound_[sessionName] = std::move(account);
}

std::shared_ptr<methods::AccountContext> SessionAccounts::find(const std::string& sessionName) const {
  std::lock_guard lock(mutex_);
  const auto it = bound_.find(sessionName);
  return it == bound_.end() ? nullptr : it->second;
}

void SessionAccounts::unbind(const std::string& sessionName) {
  std::lock_guard lock(mutex_);
  bound_.erase(sessionName);
  checkedLogins_.erase(sessionName);
}

}  // namespace ostrel::container
