#pragma once
// The remote-method server: a TCP listener with one thread per connection.
// Each connection goes through the handshake (protocol version, filters,
// key exchange), the connect properties, the hooks (authenticate, connect),
// then serves calls, provider fetches and updates on its session's own
// SessionObject until it ends, when the disconnect hook runs.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/rpc/MethodRegistry.h"
#include "platform/rpc/Session.h"
#include "platform/rpc/SessionManager.h"
#include "platform/rpc/SessionObject.h"
#include "platform/rpc/Socket.h"
#include "platform/rpc/Wire.h"
#include "platform/rpc/filters/FilterFactory.h"

namespace ostrel::rpc {

// What the authentication hook sees of a new connection.
struct ConnectInfo {
  const ConnectProperties& properties;
  const std::string& clientAddress;
  Session& session;
};

// Every hook runs on the connection's own thread.
struct ServerHooks {
  // Sets `valid` (False on entry). Without this hook every login is accepted.
  std::function<void(const ConnectInfo&, bool& valid)> authenticate;
  // Before each call, fetch and update: may the session do it? (`valid`
  // is True on entry.) `request` is the method or provider name.
  std::function<void(Session&, const std::string& request, bool& valid)> authorize;
  // After a successful login; may close the session (the client is then
  // refused) or throw (the client gets the message).
  std::function<void(Session&)> connect;
  // Once for every session, when it ends (after a refused login too).
  std::function<void(Session&)> disconnect;
};

// Makes the session object of a session, at the session's first request.
using SessionObjectFactory = std::function<std::unique_ptr<SessionObject>(Session&)>;

struct ServerConfig {
  std::string address = "0.0.0.0";
  std::uint16_t port = 930;  // 0: any free port (see Server::port())
  std::vector<std::string> filterIds = defaultFilterIds();
  FilterSettings filterSettings;
  std::chrono::milliseconds handshakeTimeout{30000};
  std::uint32_t maxFrameSize = wire::kDefaultMaxFrameSize;
  // Incoming streams beyond this many bytes go to a temporary file.
  std::size_t spoolMemoryLimit = 4u << 20;
  std::filesystem::path tempDir;  // empty: the system's temporary folder
  // The largest delta a client may send for apply.
  std::uint64_t maxDeltaBytes = 256u << 20;
  SocketOptions socket;
  // Where a line about each refused or broken connection goes; stderr when empty.
  std::function<void(const std::string&)> log;
};

class ServerConnection;

class Server {
 public:
  Server(ServerConfig config, MethodRegistry methods, SessionObjectFactory factory,
         ServerHooks hooks = {});
  // Stops listening, closes every session and waits for their threads.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts listening; does nothing while listening. After the first start
  // the server listens again on the port it had. Throws RpcError when the
  // address or port cannot be opened.
  void start();
  // Stops listening; open sessions go on.
  void stop();
  bool isListening() const;

  // The listening port (the one picked for port 0), else the configured one.
  std::uint16_t port() const;
  // Only while stopped: the port the next start listens on.
  void setPort(std::uint16_t port);

  SessionManager& sessions() { return sessions_; }
  const MethodRegistry& methods() const { return methods_; }

  // Only before the first start.
  void setHooks(ServerHooks hooks) { hooks_ = std::move(hooks); }
  void setSessionObjectFactory(SessionObjectFactory factory) { factory_ = std::move(factory); }

 private:
  friend class ServerConnection;
  struct Worker;

  void acceptLoop();
  void reapFinishedWorkers();
  void log(const std::string& line) const;

  ServerConfig config_;
  MethodRegistry methods_;
  SessionObjectFactory factory_;
  ServerHooks hooks_;
  SessionManager sessions_;

  mutable std::mutex mutex_;  // guards the fields below
  std::unique_ptr<asio::io_context> io_;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
  std::thread acceptThread_;
  std::atomic<bool> listening_{false};
  std::uint16_t boundPort_ = 0;
  std::list<std::unique_ptr<Worker>> workers_;
};

}  // namespace ostrel::rpc
