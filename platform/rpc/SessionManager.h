#pragma once
// The open sessions of a server: count them, visit them, find, close and
// terminate them by name from any thread.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/rpc/Session.h"

namespace ostrel::rpc {

class SessionManager {
 public:
  std::size_t count() const;
  // Visits a snapshot of the open sessions, outside the manager's lock, so
  // a visitor may close sessions.
  void forEachSession(const std::function<void(Session&)>& visitor) const;
  std::shared_ptr<Session> find(const std::string& name) const;
  std::vector<std::string> sessionNames() const;
  // Both end the named session; false when there is none.
  bool closeSession(const std::string& name);
  bool terminateSession(const std::string& name);
  void closeAll();

  // The session of the calling thread, or null.
  static Session* currentSession() { return Session::current(); }

  void add(std::shared_ptr<Session> session);
  void remove(const std::string& name);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
};

}  // namespace ostrel::rpc
