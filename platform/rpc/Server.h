#pragma once
// The remote-method server: a TCP listener, a pool of handshake workers and
// one thread per session. Each connection goes through the handshake
// (protocol version, filters, key exchange), the connect properties, the
// hooks (authenticate, connect), then serves calls, provider fetches and
// updates on its session's own SessionObject until it ends, when the
// disconnect hook runs.
//
// Until its login completes a connection has no thread: it waits in a
// waiting room (one thread watches them all) for its client's next
// message, then in a queue that is fair between client addresses for one
// of a fixed number of handshake workers, which takes it one step further.
// An address's connections hold at most a share of the workers, and the
// login checks naming one account another share, so logins beyond what
// the server handles at once wait their turn (within the handshake time)
// instead of being refused, and connections that one address holds open
// cannot keep other addresses' logins out. A login that must wait (the
// delay after failed logins) waits in the waiting room too, on a timer,
// and holds no worker meanwhile.
//
// Connections logging in and sessions are counted apart: the connections
// logging in have a pool of their own and never take a session's place.
// When that pool is full, a connection from an address that holds less
// of it than the address holding most takes the place of that address's
// oldest connection still logging in, which is closed.
//
// Every client may be hostile, so what one can make the server spend is
// bounded (see ServerConfig and docs/PROTOCOL.md, "Limits"): connections
// logging in and sessions are capped, in total and per address, frames
// are small until the login, failed logins are slowed per address and per
// account, stalled transfers end, and uploads have a size cap.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/memory/MemoryBudget.h"
#include "platform/rpc/LoginQueue.h"
#include "platform/rpc/LoginThrottle.h"
#include "platform/rpc/MethodRegistry.h"
#include "platform/rpc/Session.h"
#include "platform/rpc/SessionManager.h"
#include "platform/rpc/SessionObject.h"
#include "platform/rpc/Socket.h"
#include "platform/rpc/WaitingRoom.h"
#include "platform/rpc/Wire.h"
#include "platform/rpc/filters/FilterFactory.h"

namespace ostrel::rpc {

// What the authentication hook sees of a new connection.
struct ConnectInfo {
  const ConnectProperties& properties;
  const std::string& clientAddress;
  Session& session;
  std::chrono::steady_clock::time_point& refuseNotBefore;
};

// The login hooks (authenticate, connect) run on a handshake worker, the
// others on the session's own thread; Session::current() is the session
// in every one.
struct ServerHooks {
  // Sets `valid` (False on entry). Without this hook every login is accepted.
  // The hook may set `refuseNotBefore` in `info`: a refusal is then
  // answered no sooner (so that its timing tells nothing); the
  // connection waits for it without holding a worker. An error thrown is
  // answered as the server's failure to check the login, not as a wrong
  // password, and does not count as a failed login.
  std::function<void(const ConnectInfo&, bool& valid)> authenticate;
  // Before each call, fetch and update: may the session do it? (`valid`
  // is True on entry.) `request` is the method or provider name.
  std::function<void(Session&, const std::string& request, bool& valid)> authorize;
  // After a successful authentication; may close the session (the client
  // is then refused) or throw (the client gets the message). A refusal
  // here is answered at once and is not counted as a failed login: the
  // credentials were right.
  std::function<void(Session&)> connect;
  // Once for every session that passed `authenticate`, when it ends (also
  // when `connect` refused it). A login that `authenticate` refused never
  // gets here.
  std::function<void(Session&)> disconnect;
};

// Makes the session object of a session, at the session's first request.
using SessionObjectFactory = std::function<std::unique_ptr<SessionObject>(Session&)>;

struct ServerConfig {
  std::string address = "0.0.0.0";
  std::uint16_t port = 930;  // 0: any free port (see Server::port())
  // Put in front of every session name (32 random hex digits), so that
  // the names tell which server process a session belongs to.
  std::string sessionNamePrefix;
  std::vector<std::string> filterIds = defaultFilterIds();
  FilterSettings filterSettings;
  // From accept to the end of the login.
  std::chrono::milliseconds handshakeTimeout{30000};
  // The largest frame a client may send after its login, and the largest
  // the server sends.
  std::uint32_t maxFrameSize = wire::kDefaultMaxFrameSize;
  // The largest frame a client may send before its login completes, also
  // after inflating.
  std::uint32_t maxLoginFrameSize = wire::kDefaultMaxLoginFrameSize;
  // Connections still logging in (from accept to the end of the login),
  // in all and from one address. They wait without a thread of their own
  // and take no session's place. One more than the pool holds takes the
  // place of the oldest connection of the address that holds most of it,
  // when that address holds more than the newcomer's; else it is refused
  // at once, as is one more from an address that holds its own cap.
  // start() lowers the pool to what the open-file limit allows
  // (connectionCapsFor).
  std::size_t maxPendingLogins = 4096;
  std::size_t maxPendingLoginsPerAddress = 2048;
  // Threads that take connections through their handshake and login, how
  // many of them one address's connections may hold at once, and how many
  // the login checks naming one account (UniqueId) may.
  std::size_t handshakeWorkers = 32;
  std::size_t handshakeWorkersPerAddress = 8;
  std::size_t handshakeWorkersPerAccount = 8;
  // Sessions served at once (logged in); one more is refused. start()
  // lowers it to what the open-file limit allows (connectionCapsFor).
  std::size_t maxSessions = 4000;
  // The sessions one address may hold, and one account named by its
  // logins (UniqueId; sessions naming none are bounded by their addresses
  // only); 0: an eighth, and a quarter, of the session cap in force, so
  // that a few addresses or accounts cannot fill it.
  std::size_t maxSessionsPerAddress = 0;
  std::size_t maxSessionsPerAccount = 0;
  LoginThrottleSettings loginThrottle;
  // Inside a frame or a stream of frames, the most time without a byte
  // from the client; a transfer that stalls longer ends the connection.
  std::chrono::milliseconds transferTimeout{120000};
  // Incoming streams beyond this many bytes go to a temporary file.
  std::size_t spoolMemoryLimit = 4u << 20;
  std::filesystem::path tempDir;  // empty: the system's temporary folder
  // The free space of the temporary folder's file system that spooling
  // leaves alone: a stream that would need it fails its call (read past,
  // the connection stays). Asked at each stream; none when empty.
  std::function<std::uint64_t()> spoolKeepFree;
  // The most bytes the streams of one call may bring; beyond, the call
  // fails and the connection ends.
  std::uint64_t maxUploadBytes = 2ull << 30;
  // The largest delta a client may send for apply, and the most memory its
  // decoded rows may take (an estimate: each value takes some 40 bytes
  // whatever its size on the wire).
  std::uint64_t maxDeltaBytes = 64u << 20;
  std::size_t maxDeltaMemory = 256u << 20;
  // What logged-in sessions hold for their requests (frames as they are
  // read and inflated, decoded arguments and deltas, replies while they
  // are packed and sent) is taken from this budget, shared with the rest
  // of the process (kept rows); a request that finds no room within the
  // budget's wait limit is refused. Null: not counted.
  memory::MemoryBudget* memoryBudget = &memory::MemoryBudget::process();
  SocketOptions socket;
  // Where a line about each refused or broken connection goes; stderr when empty.
  std::function<void(const std::string&)> log;
};

// How many sessions and connections logging in `openFileLimit`
// descriptors carry. A connection logging in holds its socket; a session
// that works holds a few more (its database attachments, a spool file
// while it uploads): kDescriptorsPerSession leaves room for them.
// kReservedDescriptors stay for the process itself (the listening socket,
// the server's own databases, logs, libraries). The connections logging
// in are sure of a fifth of the rest (at most maxPendingLogins), the
// sessions get what is left of it (at most maxSessions), and the logins
// then what the sessions leave; each at least 1.
inline constexpr std::uint64_t kReservedDescriptors = 256;
inline constexpr std::uint64_t kDescriptorsPerSession = 4;
struct ConnectionCaps {
  std::size_t sessions = 0;
  std::size_t pendingLogins = 0;
};
ConnectionCaps connectionCapsFor(std::uint64_t openFileLimit, std::size_t maxSessions,
                                 std::size_t maxPendingLogins);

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
  // The caps in force: maxSessions and maxPendingLogins, lowered at
  // start() to what the soft open-file limit allows.
  std::size_t sessionCap() const { return sessionCap_.load(); }
  std::size_t pendingLoginCap() const { return pendingCap_.load(); }
  // Connections served now (sessions and those logging in).
  std::size_t connectionCount() const { return connections_.load(); }
  // Connections still logging in.
  std::size_t pendingLoginCount() const { return pendingLogins_.load(); }
  // The sessions one address, or one account, may hold now.
  std::size_t sessionShare() const;
  std::size_t accountSessionShare() const;
  const MethodRegistry& methods() const { return methods_; }

  // Joins the threads of sessions that have ended and frees what they
  // held (buffers, compression and cipher state). The accept loop does so
  // before each new connection; a server that gets none calls it when idle.
  void reapFinishedWorkers();

  // Only before the first start.
  void setHooks(ServerHooks hooks) { hooks_ = std::move(hooks); }
  void setSessionObjectFactory(SessionObjectFactory factory) { factory_ = std::move(factory); }

 private:
  friend class ServerConnection;
  struct Worker;

  class RefusalCounter;

  struct AddressCount {
    std::size_t pending = 0;
    std::size_t sessions = 0;
    // Its connections logging in, oldest first, by their admission number.
    std::map<std::uint64_t, std::weak_ptr<ServerConnection>> waiting;
  };

  void acceptLoop();
  void handshakeLoop();
  void startSession(std::shared_ptr<ServerConnection> connection);
  // Counts a new connection as logging in; else the reason to refuse it.
  // When the pool is full, the connection it takes the place of comes back
  // in `displaced`, uncounted already; the caller closes it.
  std::string admit(const std::shared_ptr<ServerConnection>& connection,
                    std::shared_ptr<ServerConnection>& displaced);
  // Tells the peer on `fd` why it is refused, without waiting for it, and
  // ends sending; the caller closes.
  void refuseWithoutWaiting(int fd, const std::string& text);
  void log(const std::string& line) const;
  // Called by a connection whose login was accepted: it counts as a
  // session from now on; else the reason to refuse it (the server, its
  // address or its account holds as many sessions as it may, or the
  // connection lost its place while it logged in).
  std::string sessionBegins(ServerConnection& connection);
  void connectionEnded(ServerConnection& connection);

  ServerConfig config_;
  MethodRegistry methods_;
  SessionObjectFactory factory_;
  ServerHooks hooks_;
  SessionManager sessions_;
  LoginThrottle loginThrottle_;
  std::atomic<std::size_t> sessionCap_;
  std::atomic<std::size_t> pendingCap_;
  std::atomic<std::size_t> connections_{0};
  std::atomic<std::size_t> pendingLogins_{0};
  std::atomic<std::size_t> sessionCount_{0};
  std::unique_ptr<RefusalCounter> refusals_;

  mutable std::mutex countMutex_;  // guards the counts below and each connection's count fields
  std::unordered_map<std::string, AddressCount> counts_;
  std::unordered_map<std::string, std::size_t> accountSessions_;
  std::uint64_t admissions_ = 0;

  std::unique_ptr<LoginQueue> loginQueue_;
  std::unique_ptr<WaitingRoom> waitingRoom_;
  std::vector<std::thread> handshakeThreads_;

  mutable std::mutex mutex_;  // guards the fields below
  // Each accepted socket holds it too: an asio socket must not outlive
  // the context it was opened in.
  std::shared_ptr<asio::io_context> io_;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
  std::thread acceptThread_;
  std::atomic<bool> listening_{false};
  std::uint16_t boundPort_ = 0;
  std::list<std::unique_ptr<Worker>> workers_;  // session threads
  // Every connection not yet ended, to abort them at the end.
  std::unordered_map<ServerConnection*, std::weak_ptr<ServerConnection>> live_;
};

}  // namespace ostrel::rpc
