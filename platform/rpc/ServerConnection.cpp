#include "platform/rpc/ServerConnection.h"

#include <exception>
#include <limits>

#include "platform/rpc/BatchSender.h"
#include "platform/rpc/FilterHandshake.h"
#include "platform/rpc/PacketCodec.h"
#include "platform/rpc/SecureRandom.h"
#include "platform/rpc/Server.h"
#include "platform/rpc/StreamTransfer.h"
#include "platform/rpc/filters/RsaKeyPair.h"

namespace ostrel::rpc {

namespace {

constexpr auto kRefusalGrace = std::chrono::milliseconds(1000);

// A request that failed on its own: the client is told, the session goes on.
class RequestFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Runs `step`, turning every error it raises into RequestFailed.
template <class Fn>
auto requestStep(Fn&& step) -> decltype(step()) {
  try {
    return step();
  } catch (const std::exception& e) {
    throw RequestFailed(e.what());
  } catch (...) {
    throw RequestFailed("Unknown error.");
  }
}

}  // namespace

ServerConnection::ServerConnection(Server& server, std::unique_ptr<Socket> socket)
    : server_(server), channel_(std::move(socket), server.config_.maxFrameSize) {
  address_ = channel_.socket().remoteAddress();
}

void ServerConnection::log(const std::string& text) const {
  server_.log((address_.empty() ? std::string("?") : address_) + ": " + text);
}

void ServerConnection::abort() {
  std::lock_guard lock(socketMutex_);
  if (!socketClosed_) channel_.socket().shutdown();
}

void ServerConnection::finish() {
  std::lock_guard lock(socketMutex_);
  channel_.socket().close();
  socketClosed_ = true;
}

void ServerConnection::sendError(const std::string& text, bool plain) {
  wire::MessageWriter w;
  wire::packText(w.begin("error", 2), text);
  try {
    if (plain) {
      channel_.sendPlain(w.take());
    } else {
      channel_.send(w.take());
    }
  } catch (const std::exception&) {
    // The peer is gone; nothing more to tell it.
  }
}

void ServerConnection::refuse(const std::string& text, bool plain) {
  log(text);
  sendError(text, plain);
  // Read past whatever the peer still sends, for a moment at most, so that
  // closing does not reset the connection before the peer has read the reply.
  try {
    channel_.socket().shutdownSend();
    const auto deadline = Clock::now() + kRefusalGrace;
    char sink[16 * 1024];
    while (channel_.socket().readSome(sink, sizeof sink, deadline) > 0) {
    }
  } catch (const std::exception&) {
  }
}

void ServerConnection::run() {
  std::shared_ptr<Session> session;
  try {
    channel_.socket().applyOptions(server_.config_.socket);
    ConnectProperties properties;
    if (handshake(properties)) {
      session = std::make_shared<Session>(randomSessionName(), address_, std::move(properties));
      session->attach(&channel_.socket());
      Session::setCurrent(session.get());
      server_.sessions_.add(session);
      serveSession(*session);
    }
  } catch (const TimedOut& e) {
    refuse(std::string("Handshake not completed in time: ") + e.what(), !channel_.filtersOn());
  } catch (const FrameError& e) {
    refuse(e.what(), !channel_.filtersOn());
  } catch (const FilterError& e) {
    refuse(std::string("Transport filter error: ") + e.what(), !channel_.filtersOn());
  } catch (const ProtocolError& e) {
    refuse(e.what(), !channel_.filtersOn());
  } catch (const ConnectionClosed&) {
    // The client went away; its session ends below.
  } catch (const std::exception& e) {
    log(std::string("Connection failed: ") + e.what());
  }

  // The session object goes first, so that nothing of the session holds
  // databases open while the disconnect hook works.
  try {
    object_.reset();
  } catch (...) {
  }
  if (session) {
    // Out of the manager first: while the disconnect hook works, the
    // session no longer counts as open, but it is still the thread's own.
    server_.sessions_.remove(session->sessionName());
    if (server_.hooks_.disconnect) {
      try {
        server_.hooks_.disconnect(*session);
      } catch (const std::exception& e) {
        log(std::string("Disconnect hook failed: ") + e.what());
      }
    }
    session->detach();
    Session::setCurrent(nullptr);
  }
  finish();
  finished_ = true;
}

bool ServerConnection::handshake(ConnectProperties& properties) {
  const ServerConfig& config = server_.config_;
  const Deadline deadline = Clock::now() + config.handshakeTimeout;

  const wire::Message hello = channel_.receivePlain(deadline);
  if (hello.tag() != "hello" || wire::asText(hello.at(1), "the protocol name") != wire::kProtocolName) {
    refuse("Not a client of this server: the first message is not a greeting.", true);
    return false;
  }
  const std::int64_t version = wire::asInt64(hello.at(2), "the protocol version");
  if (version != wire::kProtocolVersion) {
    refuse("Protocol version " + std::to_string(version) + " is not supported; the server speaks " +
               std::to_string(wire::kProtocolVersion) + ".",
           true);
    return false;
  }
  const auto clientFilters = unpackFilterDescriptions(hello.at(3));

  FilterList filters;
  std::shared_ptr<const RsaKeyPair> keyPair;
  try {
    filters = makeFilters(config.filterIds, config.filterSettings);
    if (hasFilter(filters, "RSA")) {
      const auto& s = config.filterSettings;
      keyPair = s.rsaUseGlobalKey ? RsaKeyPair::global(s.rsaKeyLength, s.rsaKeyExponent)
                                  : RsaKeyPair::generate(s.rsaKeyLength, s.rsaKeyExponent);
    }
  } catch (const std::exception& e) {
    refuse(std::string("The server's transport filters cannot be set up: ") + e.what(), true);
    return false;
  }
  const std::string difference = compareFilterLists(describeFilters(filters), clientFilters);
  if (!difference.empty()) {
    refuse(difference, true);
    return false;
  }

  wire::MessageWriter welcome;
  auto& p = welcome.begin("welcome", 2);
  if (keyPair) {
    wire::packBytes(p, keyPair->publicKeyDer());
  } else {
    p.pack_nil();
  }
  channel_.sendPlain(welcome.take());

  if (keyPair) {
    const wire::Message keyMessage = channel_.receivePlain(deadline);
    if (keyMessage.tag() != "key") {
      refuse("Expected the session key, got \"" + std::string(keyMessage.tag()) + "\".", true);
      return false;
    }
    std::string sessionKey;
    try {
      sessionKey = keyPair->decrypt(wire::asBytes(keyMessage.at(1), "the session key"));
    } catch (const FilterError& e) {
      refuse(std::string("The session key cannot be decrypted: ") + e.what(), true);
      return false;
    }
    if (sessionKey.size() != kSessionKeySize) {
      refuse("The session key has " + std::to_string(sessionKey.size()) + " bytes instead of " +
                 std::to_string(kSessionKeySize) + ".",
             true);
      return false;
    }
    setPc1Key(filters, sessionKey);
  }
  channel_.setFilters(std::move(filters));

  // The first filtered message proves that both ends key the filters alike.
  std::optional<wire::Message> connect;
  try {
    auto body = channel_.receiveBody(deadline);
    if (!body) throw ConnectionClosed("The client closed the connection.");
    connect = wire::Message::parse(std::move(*body));
    if (connect->tag() != "connect" ||
        wire::asText(connect->at(1), "the check text") != wire::kCheckText) {
      throw ProtocolError("wrong check text");
    }
  } catch (const TimedOut&) {
    throw;
  } catch (const ConnectionClosed&) {
    throw;
  } catch (const std::exception&) {
    refuse("The client's data cannot be read through the transport filters: the PC1 keys differ.",
           true);
    return false;
  }
  wire::MessageWriter ok;
  ok.begin("ok", 1);
  channel_.sendPlain(ok.take());

  const auto& props = wire::asArray(connect->at(2), "the connect properties");
  for (std::uint32_t i = 0; i < props.size; ++i) {
    const auto& kv = wire::asArray(props.ptr[i], "a connect property");
    if (kv.size != 2) throw ProtocolError("Malformed message: a connect property needs 2 parts.");
    const std::string_view name = wire::asText(kv.ptr[0], "a property name");
    std::string value(wire::asText(kv.ptr[1], "a property value"));
    if (name == "DSAuthenticationUser") {
      properties.user = std::move(value);
    } else if (name == "DSAuthenticationPassword") {
      properties.password = std::move(value);
    } else if (name == "UniqueId") {
      properties.uniqueId = std::move(value);
    }
  }
  return true;
}

void ServerConnection::serveSession(Session& session) {
  const ServerHooks& hooks = server_.hooks_;
  bool valid = true;
  try {
    if (hooks.authenticate) {
      valid = false;
      hooks.authenticate(ConnectInfo{session.properties(), address_, session}, valid);
    }
  } catch (const std::exception& e) {
    refuse(std::string("Login failed: ") + e.what(), false);
    return;
  }
  if (!valid) {
    refuse("Login refused: the user name or password is not valid.", false);
    return;
  }
  try {
    if (hooks.connect) hooks.connect(session);
  } catch (const std::exception& e) {
    refuse(std::string("Connection refused: ") + e.what(), false);
    return;
  }
  if (session.isClosed()) {
    refuse("Connection refused: the server closed the session.", false);
    return;
  }
  wire::MessageWriter w;
  wire::packText(w.begin("connected", 2), session.sessionName());
  channel_.send(w.take());
  serveRequests(session);
}

void ServerConnection::serveRequests(Session& session) {
  while (!session.isClosed()) {
    auto body = channel_.receiveBody();
    if (!body) return;  // the client closed the connection
    const wire::Message request = wire::Message::parse(std::move(*body));
    try {
      if (request.tag() == "call") {
        handleCall(session, request);
      } else if (request.tag() == "fetch") {
        handleFetch(session, request);
      } else if (request.tag() == "apply") {
        handleApply(session, request);
      } else if (request.tag() == "bye") {
        return;
      } else if (request.tag() == "chunk" || request.tag() == "end" || request.tag() == "abort") {
        throw ProtocolError("A stream part outside a request.");
      } else {
        throw RequestFailed("Unknown request \"" + std::string(request.tag()) + "\".");
      }
    } catch (const RequestFailed& e) {
      sendError(e.what());
    }
  }
}

SessionObject& ServerConnection::sessionObject(Session& session) {
  if (!object_) {
    if (!server_.factory_) throw RpcError("The server has no session objects.");
    object_ = server_.factory_(session);
    if (!object_) throw RpcError("The session object could not be created.");
  }
  return *object_;
}

void ServerConnection::authorize(Session& session, const std::string& request) {
  if (!server_.hooks_.authorize) return;
  bool valid = true;
  server_.hooks_.authorize(session, request, valid);
  if (!valid) throw RpcError("Not authorised: " + request + ".");
}

void ServerConnection::handleCall(Session& session, const wire::Message& request) {
  const std::string name(wire::asText(request.at(1), "the method name"));
  const auto& list = wire::asArray(request.at(2), "the argument list");
  std::vector<ArgHeader> headers;
  headers.reserve(list.size);
  for (std::uint32_t i = 0; i < list.size; ++i) headers.push_back(unpackArg(list.ptr[i]));

  // Stream arguments follow the call, in order. They are read in full even
  // when the call is then refused, so that the next frame is a request.
  std::optional<std::string> streamFailure;
  std::vector<Arg> sent;
  sent.reserve(headers.size());
  for (auto& h : headers) {
    if (h.streamFollows) {
      auto spool = std::make_shared<SpooledStream>(
          server_.config_.spoolMemoryLimit,
          server_.config_.tempDir.empty() ? std::filesystem::temp_directory_path()
                                          : server_.config_.tempDir);
      try {
        receiveStream(channel_, *spool, h.declaredSize, std::numeric_limits<std::uint64_t>::max());
      } catch (const StreamAborted& e) {
        streamFailure = e.what();
      } catch (const StreamSinkError& e) {
        streamFailure = std::string("The server cannot keep the stream: ") + e.what();
      }
      h.value = Arg::stream(std::move(spool));
    }
    sent.push_back(std::move(h.value));
  }
  if (streamFailure) throw RequestFailed(*streamFailure);

  const MethodDef* method = server_.methods_.find(name);
  if (method == nullptr) throw RequestFailed("Unknown method \"" + name + "\".");

  Arg result;
  std::vector<Arg> returned;
  requestStep([&] {
    CallArgs args = server_.methods_.bind(*method, std::move(sent));
    authorize(session, name);
    SessionObject& object = sessionObject(session);
    result = method->handler(object, args);
    if (result.kind() != method->result) {
      throw RpcError(std::string("Method \"") + name + "\" returned " + kindName(result.kind()) +
                     " instead of " + kindName(method->result) + ".");
    }
    returned = args.returnedValues();
  });

  wire::MessageWriter w;
  auto& p = w.begin("result", 3);
  packArg(p, result);
  p.pack_array(static_cast<std::uint32_t>(returned.size()));
  for (const auto& value : returned) packArg(p, value);
  channel_.send(w.take());
  if (result.kind() == Kind::Stream && result.asStream() != nullptr) {
    if (auto failure = sendStream(channel_, *result.asStream())) {
      log("Method \"" + name + "\": its stream failed: " + *failure);
    }
  }
}

// The provider hands its rows over in packets as it reads them; each goes
// out as a "batch" from a sender thread while the next is read, and the
// client decodes one while the next travels. An error of the provider,
// before or between batches, takes the place of the next batch once those
// before it are out, and the session goes on; an error of the connection
// itself ends the connection.
void ServerConnection::handleFetch(Session& session, const wire::Message& request) {
  const std::string provider(wire::asText(request.at(1), "the provider name"));
  std::exception_ptr providerFailure;
  BatchSender sender(channel_);
  try {
    authorize(session, provider);
    sessionObject(session).streamProvider(provider,
                                          [&](db::DataPacket& packet) { sender.push(packet); });
  } catch (...) {
    providerFailure = std::current_exception();
  }
  // Every batch queued is out (or the connection broke) before the channel
  // is used here again.
  if (std::exception_ptr transportFailure = sender.finish()) std::rethrow_exception(transportFailure);
  if (providerFailure) {
    requestStep([&] { std::rethrow_exception(providerFailure); });
  }
  wire::MessageWriter w;
  w.begin("fetched", 2).pack_uint64(sender.rows());
  channel_.send(w.take());
}

void ServerConnection::handleApply(Session& session, const wire::Message& request) {
  const std::string provider(wire::asText(request.at(1), "the provider name"));
  const std::int32_t maxErrors = wire::asInt32(request.at(2), "the maximum error count");
  const std::int64_t size = wire::asInt64(request.at(3), "the delta size");
  if (size < 0 || static_cast<std::uint64_t>(size) > server_.config_.maxDeltaBytes) {
    throw ProtocolError("A delta of " + std::to_string(size) + " bytes is over the limit of " +
                        std::to_string(server_.config_.maxDeltaBytes) + ".");
  }
  StringSink sink;
  try {
    receiveStream(channel_, sink, size, static_cast<std::uint64_t>(size));
  } catch (const StreamAborted& e) {
    throw RequestFailed(e.what());
  }
  const db::ApplyResult result = requestStep([&] {
    const db::Delta delta = decodeDelta(sink.bytes());
    authorize(session, provider);
    return sessionObject(session).applyUpdates(provider, delta, maxErrors);
  });
  wire::MessageWriter w;
  packApplyResult(w.begin("applied", 3), result);
  channel_.send(w.take());
}

}  // namespace ostrel::rpc
