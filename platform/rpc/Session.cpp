#include "platform/rpc/Session.h"

#include "platform/rpc/Socket.h"

namespace ostrel::rpc {

namespace {
thread_local Session* currentSession = nullptr;
}

Session::Session(std::string name, std::string clientAddress, ConnectProperties properties)
    : name_(std::move(name)),
      clientAddress_(std::move(clientAddress)),
      properties_(std::move(properties)) {}

void Session::putData(const std::string& key, std::string value) {
  std::lock_guard lock(mutex_);
  data_[key] = std::move(value);
}

std::optional<std::string> Session::data(const std::string& key) const {
  std::lock_guard lock(mutex_);
  const auto it = data_.find(key);
  if (it == data_.end()) return std::nullopt;
  return it->second;
}

void Session::removeData(const std::string& key) {
  std::lock_guard lock(mutex_);
  data_.erase(key);
}

std::chrono::steady_clock::time_point Session::lastActivity() const {
  std::lock_guard lock(mutex_);
  return lastActivity_;
}

std::chrono::milliseconds Session::idleFor() const {
  std::lock_guard lock(mutex_);
  if (requestRunning_) return std::chrono::milliseconds(0);
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               lastActivity_);
}

bool Session::whileIdle(std::chrono::milliseconds atLeast, const std::function<void()>& work) {
  std::lock_guard lock(mutex_);
  if (requestRunning_ || closed_ || std::chrono::steady_clock::now() - lastActivity_ < atLeast) return false;
  work();
  return true;
}

void Session::requestStarted() {
  std::lock_guard lock(mutex_);
  requestRunning_ = true;
  lastActivity_ = std::chrono::steady_clock::now();
}

void Session::requestEnded() {
  std::lock_guard lock(mutex_);
  requestRunning_ = false;
  lastActivity_ = std::chrono::steady_clock::now();
}

void Session::close() {
  std::lock_guard lock(mutex_);
  if (closed_.exchange(true)) return;
  // The connection's own thread notices the flag after its current step;
  // any other thread wakes it by shutting the socket down.
  if (socket_ != nullptr && std::this_thread::get_id() != ownerThread_) socket_->shutdown();
}

Session* Session::current() { return currentSession; }

void Session::setCurrent(Session* session) { currentSession = session; }

void Session::attach(Socket* socket) {
  std::lock_guard lock(mutex_);
  socket_ = socket;
  ownerThread_ = std::this_thread::get_id();
}

void Session::detach() {
  std::lock_guard lock(mutex_);
  socket_ = nullptr;
}

}  // namespace ostrel::rpc
