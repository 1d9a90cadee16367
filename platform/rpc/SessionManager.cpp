#include "platform/rpc/SessionManager.h"

namespace ostrel::rpc {

std::size_t SessionManager::count() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

void SessionManager::forEachSession(const std::function<void(Session&)>& visitor) const {
  std::vector<std::shared_ptr<Session>> snapshot;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [name, session] : sessions_) snapshot.push_back(session);
  }
  for (const auto& session : snapshot) visitor(*session);
}

std::shared_ptr<Session> SessionManager::find(const std::string& name) const {
  std::lock_guard lock(mutex_);
  const auto it = sessions_.find(name);
  return it == sessions_.end() ? nullptr : it->second;
}

std::vector<std::string> SessionManager::sessionNames() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  for (const auto& [name, session] : sessions_) names.push_back(name);
  return names;
}

bool SessionManager::closeSession(const std::string& name) {
  const auto session = find(name);
  if (!session) return false;
  session->close();
  return true;
}

bool SessionManager::terminateSession(const std::string& name) {
  const auto session = find(name);
  if (!session) return false;
  session->terminate();
  return true;
}

void SessionManager::closeAll() {
  forEachSession([](Session& s) { s.close(); });
}

void SessionManager::add(std::shared_ptr<Session> session) {
  std::lock_guard lock(mutex_);
  const std::string name = session->sessionName();
  sessions_.emplace(name, std::move(session));
}

void SessionManager::remove(const std::string& name) {
  std::lock_guard lock(mutex_);
  sessions_.erase(name);
}

}  // namespace ostrel::rpc
