#include "platform/rpc/ServerConnection.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <exception>
#include <limits>

#include "platform/rpc/BatchSender.h"
#include "platform/rpc/FilterHandshake.h"
#include "platform/rpc/PacketCodec.h"
#include "platform/rpc/SecureRandom.h"
#include "platform/rpc/Server.h"
#include "platform/rpc/StreamTransfer.h"
#include "platform/rpc/filters/RsaKeyPair.h"
#include "platform/text/LogText.h"

namespace ostrel::rpc {

namespace {

using text::quotedForLog;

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

// The kind of the parameter that the `index`-th argument a client sends
// fills; None when the method has no such parameter.
Kind sentParameterKind(const MethodDef& method, std::size_t index) {
  for (const Param& p : method.params) {
    if (!p.sent()) continue;
    if (index == 0) return p.kind;
    --index;
  }
  return Kind::None;
}

// Takes the bytes of a stream that no method will read.
class DiscardSink : public ByteSink {
 public:
  void write(const char*, std::size_t) override {}
};

// The same filter list with every id, name and value quoted, for a message
// that names them: the client's list may hold any text.
std::vector<FilterDescription> quoted(const std::vector<FilterDescription>& filters) {
  std::vector<FilterDescription> out;
  out.reserve(filters.size());
  for (const auto& f : filters) {
    FilterDescription q{quotedForLog(f.id), {}};
    for (const auto& [name, value] : f.properties) {
      q.properties.emplace_back(quotedForLog(name), quotedForLog(value));
    }
    out.push_back(std::move(q));
  }
  return out;
}

// Replies from this size on take room in the memory budget while the
// filters work on them; smaller ones are not worth the count.
constexpr std::size_t kCountedReplyBytes = 64 * 1024;

// The bytes of text a value holds (what decoding or packing it copies).
std::size_t textBytes(const Arg& value) {
  return value.kind() == Kind::Text ? value.asText().size() : 0;
}

// Whether a typed value as a client sent it is text: [1, str].
bool isTextArg(const msgpack::object& object) {
  if (object.type != msgpack::type::ARRAY || object.via.array.size != 2) return false;
  const msgpack::object& kind = object.via.array.ptr[0];
  return kind.type == msgpack::type::POSITIVE_INTEGER && kind.via.u64 == static_cast<std::uint64_t>(Kind::Text);
}

// The bytes of text in the arguments of a call as a client sent them.
std::size_t textArgBytes(const msgpack::object_array& list) {
  std::size_t bytes = 0;
  for (std::uint32_t i = 0; i < list.size; ++i) {
    if (!isTextArg(list.ptr[i])) continue;
    const msgpack::object& value = list.ptr[i].via.array.ptr[1];
    if (value.type == msgpack::type::STR) bytes += value.via.str.size;
  }
  return bytes;
}

std::string uploadOverLimit(std::uint64_t limit) {
  return "The call's streams exceed the upload limit of " + std::to_string(limit) + " bytes.";
}

}  // namespace

ServerConnection::ServerConnection(Server& server, std::unique_ptr<Socket> socket)
    : server_(server), channel_(std::move(socket), server.config_.maxFrameSize) {
  const ServerConfig& config = server_.config_;
  address_ = channel_.socket().remoteAddress();
  channel_.socket().applyOptions(config.socket);
  channel_.setReceiveLimit(std::min(config.maxLoginFrameSize, config.maxFrameSize));
  channel_.setStallTimeout(config.transferTimeout);
  handshakeDeadline_ = Clock::now() + config.handshakeTimeout;
}

void ServerConnection::log(const std::string& text) const {
  server_.log((address_.empty() ? std::string("?") : address_) + ": " + text);
}

void ServerConnection::abort() {
  std::lock_guard lock(socketMutex_);
  if (!socketClosed_) channel_.socket().shutdown();
}

void ServerConnection::sendError(const std::string& text, bool plain) {
  wire::MessageWriter w;
  wire::packValidText(w.begin("error", 2), text);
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

bool ServerConnection::peerClosed() {
  char c = 0;
  return ::recv(nativeHandle(), &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

template <class Step>
bool ServerConnection::guarded(Step&& step) {
  try {
    return step();
  } catch (const TransferStalled& e) {
    refuse(e.what(), repliesPlain_);
  } catch (const TimedOut& e) {
    if (loggedIn_) {
      // The client stopped reading what the server sends: its reply is
      // held no longer than the send timeout.
      log(std::string("Session closed: the client did not read its reply in time (") + e.what() + ")");
    } else {
      refuse(std::string("Handshake not completed in time: ") + e.what(), repliesPlain_);
    }
  } catch (const FrameError& e) {
    refuse(e.what(), repliesPlain_);
  } catch (const FilterError& e) {
    refuse(std::string("Transport filter error: ") + e.what(), repliesPlain_);
  } catch (const ProtocolError& e) {
    refuse(e.what(), repliesPlain_);
  } catch (const ConnectionClosed&) {
    // The client went away; its session ends.
  } catch (const std::exception& e) {
    log(std::string("Connection failed: ") + e.what());
  }
  return false;
}

ServerConnection::Progress ServerConnection::advance() {
  Progress progress = Progress::Ended;
  const bool going = guarded([&] {
    for (;;) {
      switch (stage_) {
        case Stage::Serving: progress = Progress::LoggedIn; return true;
        case Stage::Login: return login(progress);
        case Stage::Refusing: refuseLoginNow(refusal_); return false;
        default: break;
      }
      // The handshake's messages are read as their bytes come, without
      // waiting: a client that sends slowly waits in the waiting room.
      std::optional<std::string> body;
      try {
        body = channel_.receiveBodyIfComplete();
      } catch (const FilterError& e) {
        if (stage_ != Stage::Connect) throw;
        refuse(std::string("The client's data cannot be read through the transport filters: the PC1 "
                           "keys differ, or the data is damaged (") +
                   e.what() + ").",
               true);
        return false;
      }
      if (!body) {
        lastBytes_ = channel_.framePartlyRead() ? Clock::now() : Clock::time_point::max();
        progress = Progress::NeedsBytes;
        return true;
      }
      lastBytes_ = Clock::time_point::max();
      bool stepDone = false;
      switch (stage_) {
        case Stage::Hello: stepDone = readHello(std::move(*body)); break;
        case Stage::Key: stepDone = readKey(std::move(*body)); break;
        case Stage::Connect: stepDone = readConnect(std::move(*body)); break;
        default: break;
      }
      if (!stepDone) return false;
      if (stage_ == Stage::Login) {
        // The check takes a turn of its own, so that the queue can hold it
        // to its address's and its account's shares of the workers.
        progress = Progress::NeedsTurn;
        return true;
      }
    }
  });
  Session::setCurrent(nullptr);  // the worker serves other connections next
  if (!going) {
    end();
    return Progress::Ended;
  }
  return progress;
}

Clock::time_point ServerConnection::waitUntil() const {
  if (lastBytes_ == Clock::time_point::max()) return handshakeDeadline_;
  return std::min(handshakeDeadline_, lastBytes_ + server_.config_.transferTimeout);
}

void ServerConnection::serve() {
  if (session_ && stage_ == Stage::Serving) {
    session_->attach(&channel_.socket());
    Session::setCurrent(session_.get());
    guarded([&] {
      serveRequests(*session_);
      return true;
    });
  }
  end();
}

void ServerConnection::expire() {
  const bool stalled = waitUntil() < handshakeDeadline_;
  const std::string text =
      stalled ? "The transfer stalled: no data for " + std::to_string(server_.config_.transferTimeout.count()) + " ms."
              : "Handshake not completed in time: the login did not complete within " +
                    std::to_string(server_.config_.handshakeTimeout.count()) + " ms.";
  server_.refuseWithoutWaiting(nativeHandle(), text);
  end();
}

void ServerConnection::end() {
  // The session object goes first, so that nothing of the session holds
  // databases open while the disconnect hook works.
  try {
    object_.reset();
  } catch (...) {
  }
  if (session_) {
    // Out of the manager first: while the disconnect hook works, the
    // session no longer counts as open.
    server_.sessions_.remove(session_->sessionName());
    if (authenticated_ && server_.hooks_.disconnect) {
      Session::setCurrent(session_.get());
      try {
        server_.hooks_.disconnect(*session_);
      } catch (const std::exception& e) {
        log(std::string("Disconnect hook failed: ") + e.what());
      }
    }
    session_->detach();
    Session::setCurrent(nullptr);
  }
  {
    std::lock_guard lock(socketMutex_);
    channel_.socket().close();
    socketClosed_ = true;
  }
  server_.connectionEnded(*this);
  finished_ = true;
}

bool ServerConnection::readHello(std::string body) {
  const ServerConfig& config = server_.config_;

  // Each message is dropped as soon as what is needed of it is out, so
  // that a connection waiting for its next step holds little.
  std::vector<FilterDescription> clientFilters;
  {
    const wire::Message hello = wire::Message::parse(std::move(body));
    if (hello.tag() != "hello" ||
        wire::asText(hello.at(1), "the protocol name") != wire::kProtocolName) {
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
    clientFilters = unpackFilterDescriptions(hello.at(3));
  }

  try {
    filters_ = makeFilters(config.filterIds, config.filterSettings);
    if (hasFilter(filters_, "RSA")) {
      const auto& s = config.filterSettings;
      keyPair_ = s.rsaUseGlobalKey ? RsaKeyPair::global(s.rsaKeyLength, s.rsaKeyExponent)
                                   : RsaKeyPair::generate(s.rsaKeyLength, s.rsaKeyExponent);
    }
  } catch (const std::exception& e) {
    refuse(std::string("The server's transport filters cannot be set up: ") + e.what(), true);
    return false;
  }
  const auto serverFilters = describeFilters(filters_);
  if (!compareFilterLists(serverFilters, clientFilters).empty()) {
    std::string difference = compareFilterLists(quoted(serverFilters), quoted(clientFilters));
    refuse(difference.empty() ? "The transport filters differ." : difference, true);
    return false;
  }

  wire::MessageWriter welcome;
  auto& p = welcome.begin("welcome", 2);
  if (keyPair_) {
    wire::packBytes(p, keyPair_->publicKeyDer());
  } else {
    p.pack_nil();
  }
  channel_.sendPlain(welcome.take());
  if (keyPair_) {
    stage_ = Stage::Key;
  } else {
    channel_.setFilters(std::move(filters_));
    stage_ = Stage::Connect;
  }
  return true;
}

bool ServerConnection::readKey(std::string body) {
  std::string sessionKey;
  {
    const wire::Message keyMessage = wire::Message::parse(std::move(body));
    if (keyMessage.tag() != "key") {
      refuse("Expected the session key, got " + quotedForLog(keyMessage.tag()) + ".", true);
      return false;
    }
    try {
      sessionKey = keyPair_->decrypt(wire::asBytes(keyMessage.at(1), "the session key"));
    } catch (const FilterError& e) {
      refuse(std::string("The session key cannot be decrypted: ") + e.what(), true);
      return false;
    }
  }
  keyPair_.reset();
  if (sessionKey.size() != kSessionKeySize) {
    refuse("The session key has " + std::to_string(sessionKey.size()) + " bytes instead of " +
               std::to_string(kSessionKeySize) + ".",
           true);
    return false;
  }
  setPc1Key(filters_, sessionKey);
  channel_.setFilters(std::move(filters_));
  stage_ = Stage::Connect;
  return true;
}

bool ServerConnection::readConnect(std::string body) {
  // The first filtered message proves that both ends key the filters alike.
  std::optional<wire::Message> connect;
  try {
    connect = wire::Message::parse(std::move(body));
    if (connect->tag() != "connect" ||
        wire::asText(connect->at(1), "the check text") != wire::kCheckText) {
      throw ProtocolError("wrong check text");
    }
  } catch (const std::exception& e) {
    refuse(std::string("The client's data cannot be read through the transport filters: the PC1 "
                       "keys differ, or the data is damaged (") +
               e.what() + ").",
           true);
    return false;
  }
  wire::MessageWriter ok;
  ok.begin("ok", 1);
  channel_.sendPlain(ok.take());
  repliesPlain_ = false;

  const auto& props = wire::asArray(connect->at(2), "the connect properties");
  for (std::uint32_t i = 0; i < props.size; ++i) {
    const auto& kv = wire::asArray(props.ptr[i], "a connect property");
    if (kv.size != 2) throw ProtocolError("Malformed message: a connect property needs 2 parts.");
    const std::string_view name = wire::asText(kv.ptr[0], "a property name");
    std::string value(wire::asText(kv.ptr[1], "a property value"));
    if (name == "DSAuthenticationUser") {
      properties_.user = std::move(value);
    } else if (name == "DSAuthenticationPassword") {
      properties_.password = std::move(value);
    } else if (name == "UniqueId") {
      properties_.uniqueId = std::move(value);
    }
  }
  accountNamed_ = properties_.uniqueId;
  stage_ = Stage::Login;
  return true;
}

bool ServerConnection::login(Progress& progress) {
  const ServerHooks& hooks = server_.hooks_;
  const ServerConfig& config = server_.config_;
  LoginThrottle& throttle = server_.loginThrottle_;
  if (peerClosed()) return false;  // the client left while its login waited

  // After failed logins the address waits (on a timer, holding no
  // worker). Its check must come early enough that even a refusal after
  // its delay reaches the client before the handshake time is over.
  const std::string throttled = properties_.uniqueId + '\n' + properties_.user;
  const auto margin = std::min<Clock::duration>(config.loginThrottle.maxDelay + config.handshakeTimeout / 10,
                                                config.handshakeTimeout / 2);
  const auto latest = handshakeDeadline_ - margin;
  auto now = Clock::now();
  const auto ready = throttle.readyAt(address_, throttled, now);
  if (ready > latest || now > latest) {
    refuseLoginNow(throttle.hasFailed(address_, now)
                       ? "Login refused: too many failed logins from this address. Try again later."
                       : "Login refused: too many logins from this address at once. Try again later.");
    return false;
  }
  if (ready > now) {
    wakeAt_ = ready;
    progress = Progress::Waits;
    return true;
  }

  session_ = std::make_shared<Session>(config.sessionNamePrefix + randomSessionName(), address_, std::move(properties_));
  session_->attach(&channel_.socket());
  Session::setCurrent(session_.get());

  std::string refusal;
  bool wrongCredentials = false;
  Clock::time_point refuseNotBefore{};
  try {
    bool valid = true;
    if (hooks.authenticate) {
      valid = false;
      hooks.authenticate(ConnectInfo{session_->properties(), address_, *session_, refuseNotBefore}, valid);
    }
    if (!valid) {
      refusal = "Login refused: the user name or password is not valid.";
      wrongCredentials = true;
    }
  } catch (const std::exception& e) {
    // The server could not check the login: no guess to slow down.
    refusal = std::string("Login failed: the server cannot check the login now: ") + e.what();
  }
  if (!refusal.empty()) {
    now = Clock::now();
    Clock::time_point answerAt = std::max(now, refuseNotBefore);
    if (wrongCredentials) answerAt = std::max(answerAt, now + throttle.failed(address_, throttled, now));
    answerAt = std::min(answerAt, handshakeDeadline_);
    if (answerAt <= now) {
      refuseLoginNow(refusal);
      return false;
    }
    refusal_ = std::move(refusal);
    stage_ = Stage::Refusing;
    wakeAt_ = answerAt;
    progress = Progress::Waits;
    return true;
  }
  throttle.succeeded(throttled);

  // From here the disconnect hook runs at the end, whatever follows.
  authenticated_ = true;
  if (const std::string full = server_.sessionBegins(*this); !full.empty()) {
    refuse(full, false);
    return false;
  }
  server_.sessions_.add(session_);
  try {
    if (hooks.connect) hooks.connect(*session_);
  } catch (const std::exception& e) {
    refusal = std::string("Connection refused: ") + e.what();
  }
  if (refusal.empty() && session_->isClosed()) {
    refusal = "Connection refused: the server closed the session.";
  }
  if (!refusal.empty()) {
    // The credentials were right: a refusal by the server (busy with a
    // restore, say) is no guess to slow down, and is answered at once.
    server_.sessions_.remove(session_->sessionName());
    refuse(refusal, false);
    return false;
  }

  channel_.setReceiveLimit(config.maxFrameSize);
  channel_.setMemoryBudget(config.memoryBudget);
  wire::MessageWriter w;
  wire::packText(w.begin("connected", 2), session_->sessionName());
  channel_.send(w.take());
  loggedIn_ = true;
  stage_ = Stage::Serving;
  progress = Progress::LoggedIn;
  return true;
}

void ServerConnection::refuseLoginNow(const std::string& text) {
  if (peerClosed()) {
    log(text + " (the client did not wait for the answer)");
    return;
  }
  log(text);
  sendError(text, repliesPlain_);
  // Nothing here waits: what the client sent after its connect message is
  // read past without waiting, so that closing does not reset the
  // connection before it has read the answer.
  try {
    channel_.socket().shutdownSend();
    char sink[4096];
    for (int i = 0; i < 16 && ::recv(nativeHandle(), sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
    }
  } catch (const std::exception&) {
  }
}

void ServerConnection::serveRequests(Session& session) {
  while (!session.isClosed()) {
    std::optional<std::string> body;
    try {
      body = channel_.receiveBody({}, FrameWait::Idle);
    } catch (const memory::MemoryBudgetSpent& e) {
      // The frame was read whole and through the cipher; only inflating it
      // found no room. The request is refused and the session goes on.
      log(e.what());
      sendError(e.what());
      continue;
    }
    if (!body) return;  // the client closed the connection
    memory::MemoryReservation requestMemory = channel_.takeReceivedMemory();
    wire::Message request = wire::Message::parse(std::move(*body));
    // The session is busy for the span of the request.
    struct Activity {
      explicit Activity(Session& s) : session(s) { session.requestStarted(); }
      ~Activity() { session.requestEnded(); }
      Session& session;
    } activity(session);
    try {
      if (request.tag() == "call") {
        handleCall(session, std::move(request), requestMemory);
      } else if (request.tag() == "fetch") {
        handleFetch(session, request);
      } else if (request.tag() == "apply") {
        handleApply(session, request, requestMemory);
      } else if (request.tag() == "bye") {
        return;
      } else if (request.tag() == "chunk" || request.tag() == "end" || request.tag() == "abort") {
        throw ProtocolError("A stream part outside a request.");
      } else {
        throw RequestFailed("Unknown request " + quotedForLog(request.tag()) + ".");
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
  if (!valid) throw RpcError("Not authorised: " + quotedForLog(request) + ".");
}

void ServerConnection::handleCall(Session& session, wire::Message request, memory::MemoryReservation& held) {
  const ServerConfig& config = server_.config_;
  const std::string name(wire::asText(request.at(1), "the method name"));
  const auto& list = wire::asArray(request.at(2), "the argument list");

  // The decoded text arguments are copies: they take room in the budget
  // before they are made. Without room the call fails, but its streams
  // are still read past.
  const std::size_t frameBytes = held.bytes();
  const std::size_t argBytes = textArgBytes(list);
  std::optional<std::string> memoryFailure;
  try {
    held.grow(argBytes);
  } catch (const memory::MemoryBudgetSpent& e) {
    memoryFailure = e.what();
    log(e.what());
  }
  std::vector<ArgHeader> headers;
  headers.reserve(list.size);
  for (std::uint32_t i = 0; i < list.size; ++i)
    headers.push_back(memoryFailure && isTextArg(list.ptr[i]) ? ArgHeader{} : unpackArg(list.ptr[i]));
  const MethodDef* method = memoryFailure ? nullptr : server_.methods_.find(name);
  // The frame is read: its memory goes back before the method runs.
  { const wire::Message done = std::move(request); }
  held.shrink(frameBytes);

  // Stream arguments follow the call, in order. They are read whatever
  // becomes of the call, so that the next frame is a request; but only a
  // stream the method takes at that place is kept, the others are read
  // past. All of them together may bring at most maxUploadBytes; beyond,
  // the call fails and the connection ends.
  std::optional<std::string> streamFailure;
  std::uint64_t uploadLeft = config.maxUploadBytes;
  std::vector<Arg> sent;
  sent.reserve(headers.size());
  for (std::size_t i = 0; i < headers.size(); ++i) {
    ArgHeader& h = headers[i];
    if (h.streamFollows) {
      if (h.declaredSize > 0 && static_cast<std::uint64_t>(h.declaredSize) > uploadLeft) {
        throw ProtocolError(uploadOverLimit(config.maxUploadBytes));
      }
      std::shared_ptr<SpooledStream> spool;
      DiscardSink discard;
      if (method != nullptr && sentParameterKind(*method, i) == Kind::Stream) {
        spool = std::make_shared<SpooledStream>(
            config.spoolMemoryLimit,
            config.tempDir.empty() ? std::filesystem::temp_directory_path() : config.tempDir,
            config.spoolKeepFree ? config.spoolKeepFree() : 0);
      }
      try {
        uploadLeft -= receiveStream(channel_, spool ? static_cast<ByteSink&>(*spool) : discard,
                                    h.declaredSize, uploadLeft);
      } catch (const StreamTooLong&) {
        throw ProtocolError(uploadOverLimit(config.maxUploadBytes));
      } catch (const StreamAborted& e) {
        streamFailure = e.what();
      } catch (const StreamSinkError& e) {
        streamFailure = std::string("The server cannot keep the stream: ") + e.what();
      }
      if (spool) h.value = Arg::stream(std::move(spool));
    }
    sent.push_back(std::move(h.value));
  }
  if (memoryFailure) throw RequestFailed(*memoryFailure);
  if (streamFailure) throw RequestFailed(*streamFailure);
  if (method == nullptr) throw RequestFailed("Unknown method " + quotedForLog(name) + ".");

  Arg result;
  std::vector<Arg> returned;
  std::size_t resultBytes = 0;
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
  // The arguments are gone; the result and the reply it is packed into
  // (the same bytes again) take their room, or the call fails.
  held.shrink(argBytes);
  resultBytes = textBytes(result);
  for (const auto& value : returned) resultBytes += textBytes(value);
  requestStep([&] { held.grow(2 * resultBytes); });

  wire::MessageWriter w;
  w.reserve(resultBytes + 256);
  auto& p = w.begin("result", 3);
  packResultArg(p, result);
  p.pack_array(static_cast<std::uint32_t>(returned.size()));
  for (const auto& value : returned) packResultArg(p, value);
  StreamPtr stream = result.kind() == Kind::Stream ? result.streamPtr() : nullptr;
  result = Arg();
  returned.clear();
  held.shrink(resultBytes);
  sendReply(w.take(), held);
  if (stream) {
    if (auto failure = sendStream(channel_, *stream)) {
      log("Method \"" + name + "\": its stream failed: " + *failure);
    }
  }
}

void ServerConnection::sendReply(std::string body, memory::MemoryReservation& held) {
  // The filters may make a body of up to its own size beside it (a
  // deflate that does not pay, a stored copy with its flag byte).
  memory::MemoryReservation filtered(held.budget());
  if (body.size() >= kCountedReplyBytes) {
    try {
      filtered.grow(body.size());
    } catch (const memory::MemoryBudgetSpent& e) {
      throw RequestFailed(e.what());
    }
  }
  channel_.send(std::move(body));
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
                                          [&](data::DataPacket& packet) { sender.push(packet); });
  } catch (...) {
    providerFailure = std::current_exception();
  }
  // Every batch queued is out (or the connection broke) before the channel
  // is used here again.
  if (std::exception_ptr transportFailure = sender.finish()) std::rethrow_exception(transportFailure);
  if (sender.refusal()) providerFailure = sender.refusal();
  if (providerFailure) {
    requestStep([&] { std::rethrow_exception(providerFailure); });
  }
  wire::MessageWriter w;
  w.begin("fetched", 2).pack_uint64(sender.rows());
  channel_.send(w.take());
}

void ServerConnection::handleApply(Session& session, const wire::Message& request,
                                   memory::MemoryReservation& held) {
  const std::string provider(wire::asText(request.at(1), "the provider name"));
  const std::int32_t maxErrors = wire::asInt32(request.at(2), "the maximum error count");
  const std::int64_t size = wire::asInt64(request.at(3), "the delta size");
  if (size < 0 || static_cast<std::uint64_t>(size) > server_.config_.maxDeltaBytes) {
    throw ProtocolError("A delta of " + std::to_string(size) + " bytes is over the limit of " +
                        std::to_string(server_.config_.maxDeltaBytes) + ".");
  }
  // The delta's bytes take their room before they come; without room they
  // are read past and the request fails.
  std::optional<std::string> memoryFailure;
  try {
    held.grow(static_cast<std::size_t>(size));
  } catch (const memory::MemoryBudgetSpent& e) {
    memoryFailure = e.what();
    log(e.what());
  }
  StringSink sink;
  DiscardSink discard;
  try {
    receiveStream(channel_, memoryFailure ? static_cast<ByteSink&>(discard) : sink, size,
                  static_cast<std::uint64_t>(size));
  } catch (const StreamAborted& e) {
    throw RequestFailed(e.what());
  }
  if (memoryFailure) throw RequestFailed(*memoryFailure);
  const data::ApplyResult result = requestStep([&] {
    const data::Delta delta = decodeDelta(sink.bytes(), server_.config_.maxDeltaMemory, &held);
    authorize(session, provider);
    return sessionObject(session).applyUpdates(provider, delta, maxErrors);
  });
  std::size_t errorBytes = 0;
  for (const std::string& error : result.errors) errorBytes += error.size();
  requestStep([&] { held.grow(errorBytes); });
  wire::MessageWriter w;
  packApplyResult(w.begin("applied", 3), result);
  sendReply(w.take(), held);
}

}  // namespace ostrel::rpc
