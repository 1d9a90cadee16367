#include "platform/rpc/Server.h"

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <limits>

#include "platform/rpc/RpcError.h"
#include "platform/rpc/ServerConnection.h"
#include "platform/text/LogText.h"

namespace ostrel::rpc {

namespace {

constexpr std::size_t kLogLineBytes = 2000;

std::uint64_t softOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return limit.rlim_cur;
}

}  // namespace

ConnectionCaps connectionCapsFor(std::uint64_t openFileLimit, std::size_t maxSessions,
                                 std::size_t maxPendingLogins) {
  const std::uint64_t available = openFileLimit > kReservedDescriptors ? openFileLimit - kReservedDescriptors : 0;
  const std::uint64_t maxPending = std::max<std::uint64_t>(1, maxPendingLogins);
  const std::uint64_t surePending = std::min(maxPending, std::max<std::uint64_t>(1, available / 5));
  const std::uint64_t sessions =
      std::min<std::uint64_t>(std::max<std::size_t>(1, maxSessions),
                              std::max<std::uint64_t>(1, (available - std::min(available, surePending)) /
                                                             kDescriptorsPerSession));
  const std::uint64_t left = available - std::min(available, sessions * kDescriptorsPerSession);
  const std::uint64_t pending = std::min(maxPending, std::max<std::uint64_t>(1, left));
  return {static_cast<std::size_t>(sessions), static_cast<std::size_t>(pending)};
}

// Counts the connections refused without waiting (from the accept thread
// and the waiting room) and makes at most one log line a second of them,
// so that a flood of connections does not become a flood of log lines.
class Server::RefusalCounter {
 public:
  // The line to log now, or empty while this refusal only adds to the count.
  std::string count(const std::string& reason) {
    std::lock_guard lock(mutex_);
    ++refused_;
    const auto now = Clock::now();
    if (now - lastLine_ < std::chrono::seconds(1)) return {};
    lastLine_ = now;
    std::string line = refused_ == 1 ? "Refused a connection: " + reason
                                     : "Refused " + std::to_string(refused_) +
                                           " connections since the last such line; the latest: " + reason;
    refused_ = 0;
    return line;
  }

 private:
  std::mutex mutex_;
  std::uint64_t refused_ = 0;
  Clock::time_point lastLine_{};
};

struct Server::Worker {
  std::shared_ptr<ServerConnection> connection;
  std::thread thread;
};

Server::Server(ServerConfig config, MethodRegistry methods, SessionObjectFactory factory,
               ServerHooks hooks)
    : config_(std::move(config)),
      methods_(std::move(methods)),
      factory_(std::move(factory)),
      hooks_(std::move(hooks)),
      loginThrottle_(config_.loginThrottle),
      sessionCap_(config_.maxSessions),
      pendingCap_(config_.maxPendingLogins),
      refusals_(std::make_unique<RefusalCounter>()),
      io_(std::make_shared<asio::io_context>()) {}

Server::~Server() {
  stop();
  sessions_.closeAll();
  // Whatever a connection waits for (its client, a login turn, a worker)
  // ends now.
  std::vector<std::shared_ptr<ServerConnection>> live;
  {
    std::lock_guard lock(mutex_);
    for (auto& [raw, weak] : live_) {
      if (auto c = weak.lock()) live.push_back(std::move(c));
    }
  }
  for (auto& c : live) c->abort();
  live.clear();
  if (loginQueue_) loginQueue_->shutdown();
  for (auto& t : handshakeThreads_) t.join();
  // The waiting room hands connections whose client sent something (or
  // whose socket was just shut down) to the login queue until its thread
  // has stopped; so the queue is emptied after that. Every connection ends
  // here, while the server it reports to is whole.
  waitingRoom_.reset();  // ends the connections still waiting
  if (loginQueue_) {
    for (auto& c : loginQueue_->drain()) c->expire();
  }
  std::list<std::unique_ptr<Worker>> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w->connection->abort();
  for (auto& w : workers) w->thread.join();
}

// Lines may hold client text: each is kept to one line of bounded length.
void Server::log(const std::string& line) const {
  const std::string safe = text::escapedForLog(line, kLogLineBytes);
  if (config_.log) {
    config_.log(safe);
    return;
  }
  const std::string text = "ostrel-rpc: " + safe + "\n";
  std::fputs(text.c_str(), stderr);
}

void Server::start() {
  std::lock_guard lock(mutex_);
  if (listening_) return;
  const std::uint16_t port = boundPort_ != 0 ? boundPort_ : config_.port;
  auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(*io_);
  std::error_code ec;
  const auto address = asio::ip::make_address(config_.address, ec);
  if (ec) throw RpcError("Cannot listen on address \"" + config_.address + "\": " + ec.message());
  const asio::ip::tcp::endpoint endpoint(address, port);
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    throw RpcError("Cannot listen on " + config_.address + " port " + std::to_string(port) + ": " +
                   ec.message());
  }
  boundPort_ = acceptor->local_endpoint().port();
  const ConnectionCaps caps = connectionCapsFor(softOpenFileLimit(), config_.maxSessions, config_.maxPendingLogins);
  sessionCap_ = caps.sessions;
  pendingCap_ = caps.pendingLogins;
  if (!loginQueue_) {
    loginQueue_ = std::make_unique<LoginQueue>(config_.handshakeWorkersPerAddress, config_.handshakeWorkersPerAccount);
    waitingRoom_ = std::make_unique<WaitingRoom>(
        [this](std::shared_ptr<ServerConnection> c) { loginQueue_->push(std::move(c)); },
        [](std::shared_ptr<ServerConnection> c) { c->expire(); });
    for (std::size_t i = 0; i < std::max<std::size_t>(1, config_.handshakeWorkers); ++i) {
      handshakeThreads_.emplace_back([this] { handshakeLoop(); });
    }
  }
  acceptor_ = std::move(acceptor);
  listening_ = true;
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

void Server::stop() {
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor;
  std::thread thread;
  {
    std::lock_guard lock(mutex_);
    if (!listening_) return;
    listening_ = false;
    // Wakes the accept call blocked in the accept thread.
    ::shutdown(acceptor_->native_handle(), SHUT_RDWR);
    acceptor = std::move(acceptor_);
    thread = std::move(acceptThread_);
  }
  thread.join();
  std::error_code ignored;
  acceptor->close(ignored);
}

bool Server::isListening() const { return listening_.load(); }

std::uint16_t Server::port() const {
  std::lock_guard lock(mutex_);
  return boundPort_ != 0 ? boundPort_ : config_.port;
}

void Server::setPort(std::uint16_t port) {
  std::lock_guard lock(mutex_);
  if (listening_) throw RpcError("The port cannot change while the server listens.");
  config_.port = port;
  boundPort_ = 0;
}

std::size_t Server::sessionShare() const {
  if (config_.maxSessionsPerAddress > 0) return config_.maxSessionsPerAddress;
  return std::max<std::size_t>(1, sessionCap_.load() / 8);
}

std::size_t Server::accountSessionShare() const {
  if (config_.maxSessionsPerAccount > 0) return config_.maxSessionsPerAccount;
  return std::max<std::size_t>(1, sessionCap_.load() / 4);
}

void Server::reapFinishedWorkers() {
  std::list<std::unique_ptr<Worker>> done;
  {
    std::lock_guard lock(mutex_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if ((*it)->connection->finished()) {
        done.push_back(std::move(*it));
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = live_.begin(); it != live_.end();) {
      it = it->second.expired() ? live_.erase(it) : std::next(it);
    }
  }
  for (auto& w : done) w->thread.join();
}

void Server::refuseWithoutWaiting(int fd, const std::string& text) {
  wire::MessageWriter w;
  wire::packText(w.begin("error", 2), text);
  const std::string body = w.take();
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string frame = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 8), static_cast<char>(n)};
  frame += body;
  // Closing with unread bytes would reset the connection and could drop the
  // reply, so what the peer has sent so far is read first (a little only:
  // nothing here may wait).
  char sink[4096];
  auto drain = [&] {
    for (int i = 0; i < 16 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
    }
  };
  drain();
  [[maybe_unused]] const ssize_t sent = ::send(fd, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  drain();
  const std::string line = refusals_->count(text);
  if (!line.empty()) log(line);
}

std::string Server::admit(const std::shared_ptr<ServerConnection>& connection,
                          std::shared_ptr<ServerConnection>& displaced) {
  const std::string& address = connection->address();
  std::lock_guard lock(countMutex_);
  AddressCount& count = counts_[address];
  auto forget = [&] {
    if (count.pending == 0 && count.sessions == 0) counts_.erase(address);
  };
  if (sessionCount_ >= sessionCap_) {
    forget();
    return "The server is full: it serves at most " + std::to_string(sessionCap_.load()) +
           " sessions at once. Try again later.";
  }
  if (count.sessions >= sessionShare()) {
    forget();
    return "The server is full for this address: one address may hold " + std::to_string(sessionShare()) +
           " sessions at once. Try again later.";
  }
  if (count.pending >= config_.maxPendingLoginsPerAddress) {
    return "Too many connections from this address are logging in at once (" +
           std::to_string(config_.maxPendingLoginsPerAddress) + "). Try again shortly.";
  }
  if (pendingLogins_ >= pendingCap_) {
    // The pool is full: the address that holds most of it gives up its
    // oldest connection, if it holds more than this address would.
    AddressCount* most = nullptr;
    for (auto& [other, c] : counts_) {
      if (!c.waiting.empty() && (most == nullptr || c.waiting.size() > most->waiting.size())) most = &c;
    }
    if (most == nullptr || most == &count || most->waiting.size() <= count.pending + 1) {
      forget();
      return "Too many connections are logging in at once (" + std::to_string(pendingCap_.load()) +
             "). Try again shortly.";
    }
    const auto oldest = most->waiting.begin();
    displaced = oldest->second.lock();
    if (displaced) {
      displaced->pendingNumber_ = 0;
      displaced->displaced_ = true;
    }
    most->waiting.erase(oldest);
    --most->pending;
    --pendingLogins_;
    --connections_;
    // `most` stays in the table: it still holds connections logging in.
  }
  ++count.pending;
  connection->pendingNumber_ = ++admissions_;
  count.waiting.emplace(connection->pendingNumber_, connection);
  ++pendingLogins_;
  ++connections_;
  return {};
}

std::string Server::sessionBegins(ServerConnection& connection) {
  const std::string& address = connection.address();
  const std::string& account = connection.accountNamed();
  std::lock_guard lock(countMutex_);
  if (connection.displaced_) {
    return "Connection refused: the server gave this connection's place to another while it logged in. "
           "Try again.";
  }
  // A connection driven on its own, not through the waiting room (a
  // harness's), was never counted as logging in.
  const bool admitted = connection.pendingNumber_ != 0;
  AddressCount& count = counts_[address];
  if (sessionCount_ >= sessionCap_) {
    return "The server is full: it serves at most " + std::to_string(sessionCap_.load()) +
           " sessions at once. Try again later.";
  }
  if (count.sessions >= sessionShare()) {
    return "Connection refused: this address holds " + std::to_string(sessionShare()) +
           " sessions, as many as one address may.";
  }
  if (!account.empty() && accountSessions_[account] >= accountSessionShare()) {
    return "Connection refused: this account holds " + std::to_string(accountSessionShare()) +
           " sessions, as many as one account may.";
  }
  if (admitted) {
    count.waiting.erase(connection.pendingNumber_);
    --count.pending;
    --pendingLogins_;
  }
  connection.pendingNumber_ = 0;
  connection.counted_ = true;
  ++count.sessions;
  if (!account.empty()) ++accountSessions_[account];
  ++sessionCount_;
  return {};
}

void Server::connectionEnded(ServerConnection& connection) {
  std::lock_guard lock(countMutex_);
  const bool wasSession = connection.counted_;
  const bool wasPending = connection.pendingNumber_ != 0;
  connection.counted_ = false;
  if (!wasSession && !wasPending) return;  // its place was given to another already
  const auto it = counts_.find(connection.address());
  if (it != counts_.end()) {
    AddressCount& count = it->second;
    if (wasSession) {
      --count.sessions;
    } else {
      count.waiting.erase(connection.pendingNumber_);
      --count.pending;
    }
    if (count.pending == 0 && count.sessions == 0) counts_.erase(it);
  }
  connection.pendingNumber_ = 0;
  if (wasSession) {
    const std::string& account = connection.accountNamed();
    if (!account.empty()) {
      const auto a = accountSessions_.find(account);
      if (a != accountSessions_.end() && --a->second == 0) accountSessions_.erase(a);
    }
    --sessionCount_;
  } else {
    --pendingLogins_;
  }
  --connections_;
}

void Server::handshakeLoop() {
  for (LoginQueue::Turn turn = loginQueue_->take(); turn.connection; turn = loginQueue_->take()) {
    std::shared_ptr<ServerConnection> connection = std::move(turn.connection);
    const ServerConnection::Progress progress = connection->advance();
    loginQueue_->done(turn);
    switch (progress) {
      case ServerConnection::Progress::NeedsBytes:
        waitingRoom_->park(std::move(connection));
        break;
      case ServerConnection::Progress::NeedsTurn:
        loginQueue_->push(std::move(connection));
        break;
      case ServerConnection::Progress::Waits:
        waitingRoom_->parkUntil(std::move(connection), connection->wakeAt());
        break;
      case ServerConnection::Progress::LoggedIn:
        startSession(std::move(connection));
        break;
      case ServerConnection::Progress::Ended:
        break;
    }
  }
}

void Server::startSession(std::shared_ptr<ServerConnection> connection) {
  auto worker = std::make_unique<Worker>();
  worker->connection = connection;
  try {
    worker->thread = std::thread([connection] { connection->serve(); });
  } catch (const std::system_error& e) {
    log(std::string("Cannot start a session thread: ") + e.what());
    connection->abort();
    connection->serve();  // ends at once: its socket is shut down
    return;
  }
  std::lock_guard lock(mutex_);
  workers_.push_back(std::move(worker));
}

void Server::acceptLoop() {
  asio::ip::tcp::acceptor* acceptor = nullptr;
  {
    std::lock_guard lock(mutex_);
    acceptor = acceptor_.get();
  }
  while (listening_) {
    asio::ip::tcp::socket socket(*io_);
    std::error_code ec;
    acceptor->accept(socket, ec);
    if (!listening_) break;
    if (ec) {
      log("Accepting a connection failed: " + ec.message());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // e.g. out of descriptors
      continue;
    }
    reapFinishedWorkers();
    auto connection = std::make_shared<ServerConnection>(*this, std::make_unique<Socket>(std::move(socket), io_));
    std::shared_ptr<ServerConnection> displaced;
    const std::string refusal = admit(connection, displaced);
    if (displaced) {
      // Shut down only: whoever holds it (the waiting room, a worker)
      // finds it closed and ends it.
      log(displaced->address() +
          ": Closed a connection still logging in: the pool of connections logging in is full, and this "
          "address holds most of it.");
      displaced->abort();
      displaced.reset();
    }
    if (!refusal.empty()) {
      refuseWithoutWaiting(connection->nativeHandle(), refusal);
      continue;  // the connection closes its socket as it goes
    }
    {
      std::lock_guard lock(mutex_);
      live_[connection.get()] = connection;
    }
    waitingRoom_->park(std::move(connection));
  }
}

}  // namespace ostrel::rpc
