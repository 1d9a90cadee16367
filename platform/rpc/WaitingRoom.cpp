#include "platform/rpc/WaitingRoom.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/rpc/RpcError.h"
#include "platform/rpc/ServerConnection.h"

namespace ostrel::rpc {

WaitingRoom::WaitingRoom(Handler ready, Handler expired)
    : ready_(std::move(ready)), expired_(std::move(expired)) {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epoll_ < 0 || wake_ < 0) {
    const std::string error = std::strerror(errno);
    if (epoll_ >= 0) ::close(epoll_);
    if (wake_ >= 0) ::close(wake_);
    throw RpcError("Cannot watch connections: " + error);
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = wake_;
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event);
  thread_ = std::thread([this] { loop(); });
}

WaitingRoom::~WaitingRoom() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
  thread_.join();
  std::unordered_map<int, Entry> left;
  {
    std::lock_guard lock(mutex_);
    left.swap(parked_);
    deadlines_.clear();
  }
  for (auto& [fd, entry] : left) expired_(std::move(entry.connection));
  ::close(epoll_);
  ::close(wake_);
}

void WaitingRoom::park(std::shared_ptr<ServerConnection> connection) {
  const Clock::time_point deadline = connection->waitUntil();
  hold(std::move(connection), deadline, false);
}

void WaitingRoom::parkUntil(std::shared_ptr<ServerConnection> connection, Clock::time_point wakeAt) {
  hold(std::move(connection), wakeAt, true);
}

void WaitingRoom::hold(std::shared_ptr<ServerConnection> connection, Clock::time_point deadline, bool timer) {
  const int fd = connection->nativeHandle();
  bool earliest = false;
  {
    std::lock_guard lock(mutex_);
    earliest = deadlines_.empty() || deadline < deadlines_.begin()->first;
    deadlines_.emplace(deadline, fd);
    parked_[fd] = Entry{std::move(connection), deadline, timer};
    epoll_event event{};
    // A connection on a timer wakes early only when its client closes
    // (or the server shuts its socket down), not for bytes it sends.
    event.events = (timer ? 0u : static_cast<unsigned>(EPOLLIN)) | EPOLLRDHUP | EPOLLONESHOT;
    event.data.fd = fd;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
      ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &event);
    }
  }
  if (earliest) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
  }
}

std::size_t WaitingRoom::size() const {
  std::lock_guard lock(mutex_);
  return parked_.size();
}

std::shared_ptr<ServerConnection> WaitingRoom::takeOut(int fd) {
  const auto it = parked_.find(fd);
  if (it == parked_.end()) return nullptr;
  std::shared_ptr<ServerConnection> connection = std::move(it->second.connection);
  deadlines_.erase({it->second.deadline, fd});
  parked_.erase(it);
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  return connection;
}

void WaitingRoom::loop() {
  std::vector<epoll_event> events(256);
  for (;;) {
    int timeoutMs = -1;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      if (!deadlines_.empty()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadlines_.begin()->first - Clock::now());
        timeoutMs = static_cast<int>(std::max<long long>(0, std::min<long long>(left.count(), 60000)));
      }
    }
    const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), timeoutMs);
    std::vector<std::shared_ptr<ServerConnection>> ready, expired;
    {
      std::lock_guard lock(mutex_);
      for (int i = 0; i < n; ++i) {
        const int fd = events[static_cast<std::size_t>(i)].data.fd;
        if (fd == wake_) {
          std::uint64_t count = 0;
          [[maybe_unused]] const ssize_t r = ::read(wake_, &count, sizeof count);
          continue;
        }
        if (auto connection = takeOut(fd)) ready.push_back(std::move(connection));
      }
      const auto now = Clock::now();
      while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
        const int fd = deadlines_.begin()->second;
        const auto it = parked_.find(fd);
        const bool timer = it != parked_.end() && it->second.timer;
        auto connection = takeOut(fd);
        if (!connection) {
          deadlines_.erase(deadlines_.begin());
          continue;
        }
        (timer ? ready : expired).push_back(std::move(connection));
      }
    }
    for (auto& c : ready) ready_(std::move(c));
    for (auto& c : expired) expired_(std::move(c));
  }
}

}  // namespace ostrel::rpc
