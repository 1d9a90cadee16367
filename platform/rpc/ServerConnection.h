#pragma once
// One accepted connection on the server.
//
// Until its login completes, the connection has no thread of its own: it
// waits in the server's waiting room for its client's next message, and a
// handshake worker takes it through each step (greeting, key exchange,
// connect properties, login) as the bytes come. Its login check takes a
// turn of its own in the login queue, and a login that must wait (the
// delay after failed logins, before it is checked or before its refusal)
// waits in the waiting room on a timer. It may send only small frames
// meanwhile, and has the handshake timeout to get through. Once logged in
// it gets a thread of its own, which serves its session's requests until
// it ends and then runs the disconnect hook.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/rpc/FrameChannel.h"
#include "platform/rpc/Session.h"
#include "platform/rpc/SessionObject.h"
#include "platform/rpc/Wire.h"
#include "platform/rpc/filters/TransportFilter.h"

namespace ostrel::rpc {

class RsaKeyPair;
class Server;

class ServerConnection {
 public:
  enum class Progress {
    NeedsBytes,  // waits for the client's next message: park it
    NeedsTurn,   // its login check is next: queue it for a worker
    Waits,       // waits until wakeAt(), then needs a worker: park it on a timer
    LoggedIn,    // give it a thread that calls serve()
    Ended,       // refused or gone; it has ended itself
  };

  ServerConnection(Server& server, std::unique_ptr<Socket> socket);

  const std::string& address() const { return address_; }
  int nativeHandle() { return channel_.socket().nativeHandle(); }
  Clock::time_point handshakeDeadline() const { return handshakeDeadline_; }
  // How long it may wait for its client's next bytes: until the handshake
  // deadline, or less once a frame has begun and then stalls.
  Clock::time_point waitUntil() const;
  // After Progress::Waits: when it needs a worker again.
  Clock::time_point wakeAt() const { return wakeAt_; }
  // Whether its next step is the login check, and the account (UniqueId)
  // the login names; for the login queue, between steps.
  bool checksLoginNext() const { return stage_ == Stage::Login; }
  const std::string& accountNamed() const { return accountNamed_; }

  // On a handshake worker: the handshake and login steps, as far as the
  // bytes that have come allow. Never throws.
  Progress advance();
  // On the session's own thread, after LoggedIn: serves requests to the
  // end of the session, then ends. Never throws.
  void serve();
  // The handshake time ran out while the connection waited for bytes:
  // tells the client without waiting, and ends.
  void expire();
  // From any thread: ends the connection at once (shuts its socket down).
  void abort();
  bool finished() const { return finished_.load(); }

 private:
  friend class Server;
  enum class Stage { Hello, Key, Connect, Login, Refusing, Serving };

  // Each step takes one message's body; false when it refused the client
  // (already told and logged).
  bool readHello(std::string body);
  bool readKey(std::string body);
  bool readConnect(std::string body);
  // The login throttle, the authentication and connect hooks; false when
  // the login was refused (already told and logged). Sets `progress` when
  // the login goes on: logged in, or waiting.
  bool login(Progress& progress);
  // Answers a refused login without waiting for the client; `text` is
  // logged either way.
  void refuseLoginNow(const std::string& text);
  // Whether the client has closed its end (seen without waiting).
  bool peerClosed();
  // Runs a step; an error ends the connection as run() would: told to the
  // peer where it can be, logged.
  template <class Step>
  bool guarded(Step&& step);

  void serveRequests(Session& session);
  // `held` holds the request's frame; the handlers take what they hold
  // beside it from the same budget and free the frame once it is read.
  void handleCall(Session& session, wire::Message request, memory::MemoryReservation& held);
  void handleFetch(Session& session, const wire::Message& request);
  void handleApply(Session& session, const wire::Message& request, memory::MemoryReservation& held);
  // Sends a reply, with room in the budget for what the filters make of it.
  void sendReply(std::string body, memory::MemoryReservation& held);
  SessionObject& sessionObject(Session& session);
  void authorize(Session& session, const std::string& request);

  void sendError(const std::string& text, bool plain = false);
  // Tells the peer why, logs it, and ends sending with a short grace period
  // for the peer to read the reply.
  void refuse(const std::string& text, bool plain);
  // Frees what the connection holds, runs the disconnect hook when the
  // session was authenticated, and tells the server.
  void end();
  void log(const std::string& text) const;

  Server& server_;
  FrameChannel channel_;
  std::string address_;
  std::unique_ptr<SessionObject> object_;
  Clock::time_point handshakeDeadline_;
  Clock::time_point lastBytes_ = Clock::time_point::max();  // while a frame is partly read: when bytes last came
  Stage stage_ = Stage::Hello;
  // Between the handshake's steps.
  FilterList filters_;
  std::shared_ptr<const RsaKeyPair> keyPair_;
  ConnectProperties properties_;
  std::string accountNamed_;
  Clock::time_point wakeAt_{};
  std::string refusal_;  // while Refusing: the answer, due at wakeAt_
  std::shared_ptr<Session> session_;

  bool repliesPlain_ = true;  // until "ok": the client reads its replies without filters
  bool authenticated_ = false;
  bool loggedIn_ = false;
  // The server's count of it, guarded by the server's count lock: its
  // admission number while it counts as logging in (0 once not, or once
  // its place went to another), and whether it counts as a session.
  std::uint64_t pendingNumber_ = 0;
  // Its place among the connections logging in was given to another.
  bool displaced_ = false;
  bool counted_ = false;

  std::mutex socketMutex_;
  bool socketClosed_ = false;
  std::atomic<bool> finished_{false};
};

}  // namespace ostrel::rpc
