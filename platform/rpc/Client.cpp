#include "platform/rpc/Client.h"

#include <asio/connect.hpp>
#include <algorithm>
#include <iterator>
#include <limits>

#include "platform/rpc/FilterHandshake.h"
#include "platform/rpc/FrameChannel.h"
#include "platform/rpc/PacketCodec.h"
#include "platform/rpc/SecureRandom.h"
#include "platform/rpc/StreamTransfer.h"
#include "platform/rpc/filters/RsaKeyPair.h"

namespace ostrel::rpc {

namespace {

// A batch's bytes in one buffer, reserved for the announced size (within
// reason: the announcement alone must not claim much memory).
class ReservedSink : public ByteSink {
 public:
  explicit ReservedSink(std::uint64_t size) {
    bytes_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(size, 16u << 20)));
  }
  void write(const char* data, std::size_t size) override { bytes_.append(data, size); }
  std::string_view bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

[[noreturn]] void throwRefusal(const wire::Message& m) {
  throw ConnectRefused(std::string(wire::asText(m.at(1), "an error text")));
}

}  // namespace

Client::Client() = default;
Client::~Client() = default;

void Client::connect(const std::string& host, std::uint16_t port, const std::string& user,
                     const std::string& password, const std::string& uniqueId,
                     std::vector<std::string> filterIds, FilterSettings settings) {
  ClientOptions o;
  o.host = host;
  o.port = port;
  o.user = user;
  o.password = password;
  o.uniqueId = uniqueId;
  o.filterIds = std::move(filterIds);
  o.filterSettings = std::move(settings);
  connect(o);
}

void Client::connect(const ClientOptions& options) {
  std::lock_guard lock(mutex_);
  channel_.reset();
  sessionName_.clear();
  replyTimeout_ = options.replyTimeout;

  auto io = std::make_shared<asio::io_context>();
  asio::ip::tcp::socket socket(*io);
  std::error_code ec;
  asio::ip::tcp::resolver resolver(*io);
  const auto endpoints = resolver.resolve(options.host, std::to_string(options.port), ec);
  if (!ec && options.localAddress.empty()) {
    asio::connect(socket, endpoints, ec);
  } else if (!ec) {
    // Bound to the local address, each endpoint in turn until one answers.
    const auto local = asio::ip::make_address(options.localAddress, ec);
    for (auto it = endpoints.begin(); !ec && it != endpoints.end(); ++it) {
      std::error_code ignored;
      socket.close(ignored);
      socket.open(it->endpoint().protocol(), ec);
      if (!ec) socket.bind({local, 0}, ec);
      if (!ec) socket.connect(it->endpoint(), ec);
      if (!ec) break;
      if (std::next(it) != endpoints.end()) ec.clear();
    }
  }
  if (ec) {
    throw ConnectionClosed("Cannot connect to " + options.host + " port " +
                           std::to_string(options.port) + ": " + ec.message());
  }
  auto channel = std::make_unique<FrameChannel>(
      std::make_unique<Socket>(std::move(socket), std::move(io)), options.maxFrameSize);
  channel->socket().applyOptions(options.socket);
  const Deadline deadline = Clock::now() + options.connectTimeout;

  FilterList filters = makeFilters(options.filterIds, options.filterSettings);
  {
    wire::MessageWriter w;
    auto& p = w.begin("hello", 4);
    wire::packText(p, wire::kProtocolName);
    p.pack_int64(wire::kProtocolVersion);
    packFilterDescriptions(p, describeFilters(filters));
    try {
      channel->sendPlain(w.take());
    } catch (const ConnectionClosed&) {
      // A server that refuses at once (too many connections) may have
      // closed before the greeting arrived; its reason is still to be read.
      const wire::Message m = channel->receivePlain(Clock::now() + std::chrono::seconds(1));
      if (m.tag() == "error") throwRefusal(m);
      throw;
    }
  }
  const wire::Message welcome = channel->receivePlain(deadline);
  if (welcome.tag() == "error") throwRefusal(welcome);
  if (welcome.tag() != "welcome") throw ProtocolError("Expected the server's welcome.");
  const bool wantRsa = hasFilter(filters, "RSA");
  if (wire::isNil(welcome.at(1))) {
    if (wantRsa) throw ProtocolError("The server sent no public key for the RSA filter.");
  } else {
    if (!wantRsa) throw ProtocolError("The server sent a public key without the RSA filter.");
    const std::string sessionKey = secureRandomBytes(kSessionKeySize);
    wire::MessageWriter w;
    wire::packBytes(w.begin("key", 2),
                    rsaEncryptWithPublicKey(wire::asBytes(welcome.at(1), "the public key"), sessionKey));
    channel->sendPlain(w.take());
    setPc1Key(filters, sessionKey);
  }
  channel->setFilters(std::move(filters));
  {
    wire::MessageWriter w;
    auto& p = w.begin("connect", 3);
    wire::packText(p, wire::kCheckText);
    p.pack_array(3);
    const std::pair<const char*, const std::string*> props[] = {
        {"DSAuthenticationUser", &options.user},
        {"DSAuthenticationPassword", &options.password},
        {"UniqueId", &options.uniqueId}};
    for (const auto& [name, value] : props) {
      p.pack_array(2);
      wire::packText(p, name);
      wire::packText(p, *value);
    }
    channel->send(w.take());
  }
  const wire::Message verdict = channel->receivePlain(deadline);
  if (verdict.tag() == "error") throwRefusal(verdict);
  if (verdict.tag() != "ok") throw ProtocolError("Expected the server's verdict on the filters.");
  const wire::Message connected = channel->receive(deadline);
  if (connected.tag() == "error") throwRefusal(connected);
  if (connected.tag() != "connected") throw ProtocolError("Expected the server's connect reply.");
  sessionName_ = std::string(wire::asText(connected.at(1), "the session name"));
  channel_ = std::move(channel);
}

bool Client::isConnected() const {
  std::lock_guard lock(mutex_);
  return channel_ != nullptr;
}

std::uint64_t Client::bytesReceived() const { return channel_ ? channel_->socket().bytesRead() : 0; }

std::uint64_t Client::bytesSent() const { return channel_ ? channel_->socket().bytesWritten() : 0; }

std::string Client::sessionName() const {
  std::lock_guard lock(mutex_);
  return sessionName_;
}

void Client::close() {
  std::lock_guard lock(mutex_);
  if (channel_) {
    try {
      wire::MessageWriter w;
      w.begin("bye", 1);
      channel_->send(w.take());
    } catch (const std::exception&) {
    }
  }
  channel_.reset();
}

void Client::requireConnected() const {
  if (!channel_) throw ConnectionClosed("The client is not connected.");
}

wire::Message Client::receiveReply() {
  Deadline deadline;
  if (replyTimeout_.count() > 0) deadline = Clock::now() + replyTimeout_;
  wire::Message m = channel_->receive(deadline);
  if (m.tag() == "error") throw RemoteError(std::string(wire::asText(m.at(1), "an error text")));
  return m;
}

template <class Fn>
auto Client::guarded(Fn&& fn) -> decltype(fn()) {
  requireConnected();
  try {
    return fn();
  } catch (const RemoteError&) {
    throw;  // the session goes on
  } catch (const TimedOut&) {
    channel_.reset();
    throw;
  } catch (const ConnectionClosed& e) {
    // A server that refused a request mid-send tells why before it closes.
    std::string reason;
    try {
      wire::Message m = channel_->receive(Clock::now() + std::chrono::seconds(1));
      if (m.tag() == "error") reason = std::string(wire::asText(m.at(1), "an error text"));
    } catch (const std::exception&) {
    }
    channel_.reset();
    if (!reason.empty()) throw ConnectionClosed(reason);
    throw;
  } catch (...) {
    channel_.reset();
    throw;
  }
}

CallResult Client::call(const std::string& method, const std::vector<Arg>& args,
                        ByteSink* streamSink) {
  std::lock_guard lock(mutex_);
  return guarded([&] {
    wire::MessageWriter w;
    auto& p = w.begin("call", 3);
    wire::packText(p, method);
    p.pack_array(static_cast<std::uint32_t>(args.size()));
    for (const auto& a : args) packArg(p, a);
    channel_->send(w.take());
    for (const auto& a : args) {
      if (a.kind() == Kind::Stream && a.asStream() != nullptr) sendStream(*channel_, *a.asStream());
    }

    const wire::Message reply = receiveReply();
    if (reply.tag() != "result") throw ProtocolError("Expected a call result.");
    CallResult out;
    ArgHeader head = unpackArg(reply.at(1));
    const auto& outs = wire::asArray(reply.at(2), "the out parameters");
    for (std::uint32_t i = 0; i < outs.size; ++i) {
      ArgHeader h = unpackArg(outs.ptr[i]);
      if (h.streamFollows) throw ProtocolError("A stream out parameter.");
      out.outs.push_back(std::move(h.value));
    }
    out.result = std::move(head.value);
    if (head.streamFollows) {
      out.hasStream = true;
      const auto limit = std::numeric_limits<std::uint64_t>::max();
      if (streamSink != nullptr) {
        out.streamBytes = receiveStream(*channel_, *streamSink, head.declaredSize, limit);
      } else {
        StringSink sink;
        out.streamBytes = receiveStream(*channel_, sink, head.declaredSize, limit);
        out.result = Arg::bytes(sink.take());
      }
    }
    return out;
  });
}

CallResult Client::download(const std::string& method, const std::vector<Arg>& args,
                            const std::filesystem::path& file) {
  FileSink sink(file);
  CallResult result = call(method, args, &sink);
  sink.close();
  return result;
}

data::DataPacket Client::fetchProvider(const std::string& provider) {
  data::DataPacket all;
  bool first = true;
  fetchProvider(provider, [&](data::DataPacket& batch) {
    if (first) {
      all = std::move(batch);
      first = false;
      return;
    }
    all.rows.insert(all.rows.end(), std::make_move_iterator(batch.rows.begin()),
                    std::make_move_iterator(batch.rows.end()));
  });
  return all;
}

std::uint64_t Client::fetchProvider(const std::string& provider, const BatchHandler& onBatch) {
  std::lock_guard lock(mutex_);
  return guarded([&] {
    wire::MessageWriter w;
    wire::packText(w.begin("fetch", 2), provider);
    channel_->send(w.take());
    std::uint64_t rows = 0;
    std::uint64_t batches = 0;
    for (;;) {
      const wire::Message reply = receiveReply();
      if (reply.tag() == "fetched") {
        const std::int64_t count = wire::asInt64(reply.at(1), "the row count");
        if (batches == 0 || static_cast<std::uint64_t>(count) != rows) {
          throw ProtocolError("The fetch ended with " + std::to_string(count) + " rows in " +
                              std::to_string(batches) + " batches, but " + std::to_string(rows) +
                              " arrived.");
        }
        return rows;
      }
      if (reply.tag() != "batch") throw ProtocolError("Expected a batch of rows.");
      const std::int64_t size = wire::asInt64(reply.at(1), "the batch size");
      if (size < 0) throw ProtocolError("A batch of unknown size.");
      ReservedSink sink(static_cast<std::uint64_t>(size));
      receiveStream(*channel_, sink, size, static_cast<std::uint64_t>(size));
      data::DataPacket batch = decodePacket(sink.bytes());
      rows += batch.rows.size();
      ++batches;
      onBatch(batch);
    }
  });
}

data::ApplyResult Client::applyUpdates(const std::string& provider, const data::Delta& delta,
                                     int maxErrors) {
  std::lock_guard lock(mutex_);
  return guarded([&] {
    const std::string bytes = encodeDelta(delta);
    wire::MessageWriter w;
    auto& p = w.begin("apply", 4);
    wire::packText(p, provider);
    p.pack_int32(maxErrors);
    p.pack_uint64(bytes.size());
    channel_->send(w.take());
    MemorySource source(bytes);
    sendStream(*channel_, source);
    const wire::Message reply = receiveReply();
    if (reply.tag() != "applied") throw ProtocolError("Expected the outcome of the updates.");
    return unpackApplyResult(reply.at(1), reply.at(2));
  });
}

}  // namespace ostrel::rpc
