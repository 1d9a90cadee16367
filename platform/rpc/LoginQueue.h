#pragma once
// Connections waiting for a handshake worker, served fairly between client
// addresses: take() goes round the addresses with connections waiting, one
// connection of each in turn, and skips an address whose connections hold
// perAddress workers already. So however many connections one address
// keeps in its handshakes, the others' logins are taken in turn.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace ostrel::rpc {

class ServerConnection;

class LoginQueue {
 public:
  explicit LoginQueue(std::size_t perAddress);

  // Queues a connection behind those of its address.
  void push(std::shared_ptr<ServerConnection> connection);
  // The next connection to serve, waiting for one; null after shutdown().
  // The caller calls done() with its address once it has served it.
  std::shared_ptr<ServerConnection> take();
  void done(const std::string& address);
  // Ends every take(), now and later.
  void shutdown();
  // Takes out the connections still waiting.
  std::vector<std::shared_ptr<ServerConnection>> drain();
  std::size_t waiting() const;

 private:
  struct Line {
    std::deque<std::shared_ptr<ServerConnection>> waiting;
    std::size_t served = 0;  // connections of the address in a worker now
  };

  const std::size_t perAddress_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool shutDown_ = false;
  std::size_t waitingCount_ = 0;
  std::unordered_map<std::string, Line> lines_;
  std::deque<std::string> turns_;  // addresses with connections waiting, in turn order
};

}  // namespace ostrel::rpc
