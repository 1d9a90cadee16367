#pragma once
// A remote-method server for the fuzz targets that play a client: its
// connections are served one at a time on the caller's thread, over a
// socket pair, through the real connection code (handshake, login, calls,
// streams, fetches, updates). It offers a few methods of every argument
// kind and one provider; nothing touches a database.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "platform/rpc/Server.h"
#include "platform/rpc/ServerConnection.h"

namespace ostrel::fuzz {

// The PC1 key both ends of the fuzz targets use, so that corpus inputs
// made by fuzz/make_corpus stay valid.
inline constexpr char kFuzzPc1Key[] = "fuzz-key-0123456";

inline rpc::FilterSettings fuzzFilterSettings() {
  rpc::FilterSettings settings;
  settings.pc1Key = kFuzzPc1Key;
  settings.compressMoreThan = 16;
  return settings;
}

// The filter lists the targets pick from by an input's first byte.
inline const std::vector<std::vector<std::string>>& fuzzFilterLists() {
  static const std::vector<std::vector<std::string>> lists = {
      {}, {"PC1"}, {"RSA"}, {"ZLibCompression"}, {"PC1", "RSA", "ZLibCompression"}};
  return lists;
}

class FuzzSessionObject : public rpc::SessionObject {
 public:
  data::DataPacket fetchProvider(const std::string& name) override {
    if (name != "Items") throw std::runtime_error("No provider " + name);
    data::DataPacket packet;
    packet.fields = {{"ID", data::FieldType::Integer, 4, 0, true},
                     {"NAME", data::FieldType::String, 20, 0, false}};
    packet.rows = {{std::int32_t{1}, std::string("one")}, {std::int32_t{2}, data::Null{}}};
    return packet;
  }
  data::ApplyResult applyUpdates(const std::string&, const data::Delta& delta, int) override {
    data::ApplyResult result;
    result.errorCount = static_cast<int>(delta.rows.size());
    result.committed = delta.rows.empty();
    return result;
  }
};

inline rpc::MethodRegistry fuzzMethods() {
  using rpc::Arg;
  using rpc::Kind;
  rpc::MethodRegistry methods;
  methods.add("EchoText", {Kind::Text}, Kind::Text,
              [](rpc::SessionObject&, rpc::CallArgs& a) { return Arg::text(a.text(0)); });
  methods.add("Sum", {Kind::Integer, Kind::Int64, Kind::Boolean, rpc::out(Kind::Integer)}, Kind::Int64,
              [](rpc::SessionObject&, rpc::CallArgs& a) {
                a.set(3, Arg::integer(a.boolean(2) ? 1 : 0));
                return Arg::int64(static_cast<std::int64_t>(a.integer(0)) / 2 + a.int64(1) / 2);
              });
  methods.add("EchoStream", {Kind::Stream}, Kind::Stream, [](rpc::SessionObject&, rpc::CallArgs& a) {
    std::string bytes;
    if (rpc::ByteSource* in = a.stream(0)) {
      char piece[4096];
      for (std::size_t n; (n = in->read(piece, sizeof piece)) > 0;) bytes.append(piece, n);
    }
    return Arg::bytes(std::move(bytes));
  });
  return methods;
}

inline rpc::ServerConfig fuzzServerConfig(const std::vector<std::string>& filterIds) {
  rpc::ServerConfig config;
  config.filterIds = filterIds;
  config.filterSettings = fuzzFilterSettings();
  config.handshakeTimeout = std::chrono::seconds(8);
  config.transferTimeout = std::chrono::seconds(5);
  config.maxFrameSize = 1u << 20;
  config.maxUploadBytes = 1u << 20;
  config.maxDeltaBytes = 1u << 20;
  config.spoolMemoryLimit = 1u << 20;
  config.tempDir = scratchFolder();
  config.log = [](const std::string&) {};
  return config;
}

// One server per filter list of fuzzFilterLists(), made on first use.
inline rpc::Server& fuzzServer(std::size_t filterList) {
  static std::vector<std::unique_ptr<rpc::Server>> servers = [] {
    std::vector<std::unique_ptr<rpc::Server>> all;
    for (const auto& ids : fuzzFilterLists()) {
      all.push_back(std::make_unique<rpc::Server>(
          fuzzServerConfig(ids), fuzzMethods(),
          [](rpc::Session&) { return std::make_unique<FuzzSessionObject>(); }));
    }
    return all;
  }();
  return *servers.at(filterList);
}

// Takes `connection` through its handshake and login as the server's
// waiting room and handshake workers do, then serves its session, all on
// this thread.
inline void runToTheEnd(rpc::ServerConnection& connection) {
  for (;;) {
    switch (connection.advance()) {
      case rpc::ServerConnection::Progress::Ended:
        return;
      case rpc::ServerConnection::Progress::LoggedIn:
        connection.serve();
        return;
      case rpc::ServerConnection::Progress::NeedsBytes: {
        // A signal ends the wait early without anything having come
        // (libFuzzer's timer sends SIGALRM every second): then it waits on.
        int ready = 0;
        do {
          const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(connection.waitUntil() -
                                                                                  rpc::Clock::now());
          if (left.count() <= 0) break;
          pollfd wanted{connection.nativeHandle(), POLLIN | POLLRDHUP, 0};
          ready = ::poll(&wanted, 1, static_cast<int>(left.count()));
        } while (ready < 0 && errno == EINTR);
        if (ready <= 0) {
          connection.expire();
          return;
        }
        break;
      }
    }
  }
}

// Serves one connection to its end on this thread; `client` runs meanwhile
// on a worker thread with the far end of the socket pair, which it must
// not close (that happens here once both are done).
template <class ClientSide>
void serveOneConnection(rpc::Server& server, ClientSide client) {
  static Worker peer;
  SocketPair pair = makeSocketPair();
  const int far = pair.far;
  {
    rpc::ServerConnection connection(server, std::move(pair.near));
    peer.start([&] { client(far); });
    runToTheEnd(connection);
    peer.wait();
  }
  ::close(far);
}

}  // namespace ostrel::fuzz
