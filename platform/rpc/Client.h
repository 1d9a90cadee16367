#pragma once
// The client end of the remote-method transport: connects with the same
// filters and settings as the server, logs in with the connect properties,
// then calls methods, moves streams and works with providers.
//
// One Client is one session. It may be handed between threads but is used
// by one thread at a time (calls are serialised by a lock).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/data/DataPacket.h"
#include "platform/rpc/Arg.h"
#include "platform/rpc/RpcError.h"
#include "platform/rpc/Socket.h"
#include "platform/rpc/Streams.h"
#include "platform/rpc/Wire.h"
#include "platform/rpc/filters/FilterFactory.h"

namespace ostrel::rpc {

class FrameChannel;

struct ClientOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 930;
  // The local address to connect from; empty: the system picks one.
  std::string localAddress;
  std::string user;      // DSAuthenticationUser: program code + user name
  std::string password;  // DSAuthenticationPassword
  std::string uniqueId;  // UniqueId: hosted account, may be empty
  std::vector<std::string> filterIds = defaultFilterIds();
  FilterSettings filterSettings;
  std::chrono::milliseconds connectTimeout{30000};  // the whole handshake
  std::chrono::milliseconds replyTimeout{0};        // per reply; 0 waits for ever
  std::uint32_t maxFrameSize = wire::kDefaultMaxFrameSize;
  SocketOptions socket;
};

struct CallResult {
  // The method's result. A stream result that went into a sink is
  // Arg::stream(nullptr) here; one without a sink holds its bytes.
  Arg result;
  // The out and in-out parameters, in declaration order.
  std::vector<Arg> outs;
  // For a stream result: whether the server sent one, and its length.
  bool hasStream = false;
  std::uint64_t streamBytes = 0;
};

class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Throws ConnectRefused when the server refuses (filters, key, login,
  // connect hook), ConnectionClosed or ProtocolError otherwise.
  void connect(const ClientOptions& options);
  void connect(const std::string& host, std::uint16_t port, const std::string& user,
               const std::string& password, const std::string& uniqueId = {},
               std::vector<std::string> filterIds = defaultFilterIds(),
               FilterSettings settings = {});
  bool isConnected() const;
  // The name the server gave this session.
  std::string sessionName() const;
  // Bytes on the wire so far on this connection, each way (0 when not
  // connected).
  std::uint64_t bytesReceived() const;
  std::uint64_t bytesSent() const;
  void close();

  // Calls `method` with one value per in and in-out parameter. A stream
  // result goes into `streamSink` chunk by chunk when one is given.
  // RemoteError: the server refused or the method failed (the session goes
  // on); other RpcErrors end the connection.
  CallResult call(const std::string& method, const std::vector<Arg>& args,
                  ByteSink* streamSink = nullptr);
  // The same, writing a stream result into `file`.
  CallResult download(const std::string& method, const std::vector<Arg>& args,
                      const std::filesystem::path& file);

  // Receives the packets of a provider fetch as the server sends them;
  // `onBatch` gets each one (with the field descriptions, at least one
  // packet) and may move its rows out.
  using BatchHandler = std::function<void(data::DataPacket&)>;

  // All rows of `provider` in one packet, put together from the batches
  // as they arrive. RemoteError when the provider fails, also part way
  // through (the rows received so far are dropped; the session goes on).
  data::DataPacket fetchProvider(const std::string& provider);
  // The same, handing each batch to `onBatch` as it is decoded; returns the
  // number of rows. An exception from `onBatch` ends the connection.
  std::uint64_t fetchProvider(const std::string& provider, const BatchHandler& onBatch);
  data::ApplyResult applyUpdates(const std::string& provider, const data::Delta& delta, int maxErrors);

 private:
  wire::Message receiveReply();
  void requireConnected() const;
  // Runs one request; a failure other than RemoteError drops the connection.
  template <class Fn>
  auto guarded(Fn&& fn) -> decltype(fn());

  mutable std::mutex mutex_;
  std::unique_ptr<FrameChannel> channel_;
  std::string sessionName_;
  std::chrono::milliseconds replyTimeout_{0};
};

}  // namespace ostrel::rpc
