#pragma once
// Which account each session of the server works for. A login that names
// an account leaves the pairs it was checked against here (authentication
// runs before the connect handler); the connect handler then binds the
// session to its account's context, and the disconnect handler unbinds it.
// Sessions whose login was refused are never bound.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "server/core/AccountContext.h"

namespace ostrel::container {

class SessionAccounts {
 public:
  // The pairs an accepted account login was checked against.
  void keepCheckedLogins(const std::string& sessionName, const methods::ProgramLogins& logins);
  // Takes them out; nullopt when none were kept for the session.
  std::optional<methods::ProgramLogins> takeCheckedLogins(const std::string& sessionName);

  void bind(const std::string& sessionName, std::shared_ptr<methods::AccountContext> account);
  // The bound context, or null.
  std::shared_ptr<methods::AccountContext> find(const std::string& sessionName) const;
  // Forgets the session (binding and kept pairs).
  void unbind(const std::string& sessionName);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, methods::ProgramLogins> checkedLogins_;
  std::map<std::string, std::shared_ptr<methods::AccountContext>> bound_;
};

}  // namespace ostrel::container
