#include "platform/rpc/Server.h"

#include <sys/socket.h>

#include <cstdio>
#include <iostream>

#include "platform/rpc/RpcError.h"
#include "platform/rpc/ServerConnection.h"

namespace ostrel::rpc {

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
      io_(std::make_unique<asio::io_context>()) {}

Server::~Server() {
  stop();
  sessions_.closeAll();
  std::list<std::unique_ptr<Worker>> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w->connection->abort();  // those still in their handshake
  for (auto& w : workers) w->thread.join();
}

void Server::log(const std::string& line) const {
  if (config_.log) {
    config_.log(line);
    return;
  }
  const std::string text = "ostrel-rpc: " + line + "\n";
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
  }
  for (auto& w : done) w->thread.join();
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
    auto worker = std::make_unique<Worker>();
    worker->connection =
        std::make_shared<ServerConnection>(*this, std::make_unique<Socket>(std::move(socket)));
    auto connection = worker->connection;
    try {
      worker->thread = std::thread([connection] { connection->run(); });
    } catch (const std::system_error& e) {
      log(std::string("Cannot start a connection thread: ") + e.what());
      continue;  // the connection closes with its socket
    }
    std::lock_guard lock(mutex_);
    workers_.push_back(std::move(worker));
  }
}

}  // namespace ostrel::rpc
