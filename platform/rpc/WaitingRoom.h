#pragma once
// Connections that wait during the handshake, held without a thread each:
// one thread watches them all (epoll). A connection waiting for its
// client's next bytes is handed on as soon as its client has sent
// something (or closed), or, once its handshake time is over, ended. A
// connection waiting for a moment (a login's delay) is handed on at that
// moment, or sooner when its client closes.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

namespace ostrel::rpc {

class ServerConnection;

class WaitingRoom {
 public:
  using Clock = std::chrono::steady_clock;
  using Handler = std::function<void(std::shared_ptr<ServerConnection>)>;
  // `ready` gets a connection whose client has sent bytes or closed;
  // `expired` one whose handshake deadline passed first. Both run on the
  // room's thread and must not wait.
  WaitingRoom(Handler ready, Handler expired);
  // Hands every connection still waiting to `expired`.
  ~WaitingRoom();
  WaitingRoom(const WaitingRoom&) = delete;
  WaitingRoom& operator=(const WaitingRoom&) = delete;

  // Holds the connection until its client sends or its deadline passes.
  void park(std::shared_ptr<ServerConnection> connection);
  // Holds the connection until `wakeAt`, or until its client closes, then
  // hands it to `ready`.
  void parkUntil(std::shared_ptr<ServerConnection> connection, Clock::time_point wakeAt);
  std::size_t size() const;

 private:
  struct Entry {
    std::shared_ptr<ServerConnection> connection;
    Clock::time_point deadline;
    bool timer = false;  // at its deadline it is ready, not expired
  };

  void hold(std::shared_ptr<ServerConnection> connection, Clock::time_point deadline, bool timer);

  void loop();
  // Takes the entry of `fd` out; null when there is none.
  std::shared_ptr<ServerConnection> takeOut(int fd);

  Handler ready_;
  Handler expired_;
  int epoll_ = -1;
  int wake_ = -1;  // an eventfd that ends the wait for a new deadline or the end
  mutable std::mutex mutex_;
  bool stopping_ = false;
  std::unordered_map<int, Entry> parked_;
  std::set<std::pair<Clock::time_point, int>> deadlines_;
  std::thread thread_;
};

}  // namespace ostrel::rpc
