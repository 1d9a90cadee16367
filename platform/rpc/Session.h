#pragma once
// One client session: created once a connection's handshake is done, named
// by the server, ended when the connection ends or the server closes it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace ostrel::rpc {

class Socket;

// What the client sent after the handshake.
struct ConnectProperties {
  std::string user;      // DSAuthenticationUser
  std::string password;  // DSAuthenticationPassword
  std::string uniqueId;  // UniqueId (hosted account), may be empty
};

class Session {
 public:
  Session(std::string name, std::string clientAddress, ConnectProperties properties);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Unique and unguessable: 128 random bits as hex.
  const std::string& sessionName() const { return name_; }
  // Idle span allowed in milliseconds; 0 is unlimited, as for every
  // session of this transport.
  std::int64_t lifeDuration() const { return 0; }
  const std::string& clientAddress() const { return clientAddress_; }

  // When the session last did something: the start or end of its latest
  // request, or its login before its first request.
  std::chrono::steady_clock::time_point lastActivity() const;
  // How long the session has been idle: zero while a request (a call, a
  // fetch, an update with its streams) runs, else the time since
  // lastActivity(). For ending sessions that stay idle too long.
  std::chrono::milliseconds idleFor() const;
  // Runs `work` now when no request of the session runs and none has for
  // `atLeast`; no request of the session starts until it returns. False
  // (without running it) when the session is busy, or was lately. For
  // taking back from an idle session what others need (its open queries).
  bool whileIdle(std::chrono::milliseconds atLeast, const std::function<void()>& work);
  const ConnectProperties& properties() const { return properties_; }

  // Named values that hooks keep with the session.
  void putData(const std::string& key, std::string value);
  std::optional<std::string> data(const std::string& key) const;
  void removeData(const std::string& key);

  // Ends the session: its connection is shut down, so a read blocked on it
  // returns, and the connection's thread runs the disconnect hook. From the
  // connection's own thread (a hook or a method) the end comes once the
  // current step is over. Safe from any thread, any number of times.
  void close();
  // The same as close(): the server keeps no state that would tell apart
  // an orderly close from a forced one.
  void terminate() { close(); }
  bool isClosed() const { return closed_.load(); }

  // The session whose connection runs on the calling thread, or null.
  static Session* current();

 private:
  friend class ServerConnection;
  void attach(Socket* socket);
  void detach();
  void requestStarted();
  void requestEnded();
  static void setCurrent(Session* session);

  const std::string name_;
  const std::string clientAddress_;
  const ConnectProperties properties_;

  mutable std::mutex mutex_;
  std::map<std::string, std::string> data_;
  Socket* socket_ = nullptr;
  std::thread::id ownerThread_;
  std::chrono::steady_clock::time_point lastActivity_ = std::chrono::steady_clock::now();
  bool requestRunning_ = false;
  std::atomic<bool> closed_{false};
};

}  // namespace ostrel::rpc
