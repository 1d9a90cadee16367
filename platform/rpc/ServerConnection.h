#pragma once
// One accepted connection on the server, served on its own thread from the
// handshake to the disconnect hook.
//
// Until its login completes, the connection holds one of the server's login
// slots, may send only small frames, and has the handshake timeout to get
// there. A failed login waits on the login throttle (without its slot)
// before it is refused.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "platform/rpc/FrameChannel.h"
#include "platform/rpc/Session.h"
#include "platform/rpc/SessionObject.h"
#include "platform/rpc/Wire.h"

namespace ostrel::rpc {

class Server;

class ServerConnection {
 public:
  ServerConnection(Server& server, std::unique_ptr<Socket> socket);

  // Serves the connection to its end; never throws.
  void run();
  // From any thread: ends the connection at once (shuts its socket down).
  void abort();
  bool finished() const { return finished_.load(); }

 private:
  // False when the handshake refused the client (already told and logged).
  bool handshake(ConnectProperties& properties);
  // The authentication and connect hooks; false when the login was refused
  // (already told and logged).
  bool login(const std::shared_ptr<Session>& session);
  // Waits on the login throttle, then refuses.
  void refuseLogin(const std::string& text);
  // Waits until `until`, reading past whatever the peer sends; false when
  // the peer closed or the server aborted the connection first.
  bool waitQuietly(Clock::time_point until);
  void releaseLoginSlot();

  void serveRequests(Session& session);
  void handleCall(Session& session, const wire::Message& request);
  void handleFetch(Session& session, const wire::Message& request);
  void handleApply(Session& session, const wire::Message& request);
  SessionObject& sessionObject(Session& session);
  void authorize(Session& session, const std::string& request);

  void sendError(const std::string& text, bool plain = false);
  // Tells the peer why, logs it, and ends sending with a short grace period
  // for the peer to read the reply.
  void refuse(const std::string& text, bool plain);
  void finish();
  void log(const std::string& text) const;

  Server& server_;
  FrameChannel channel_;
  std::string address_;
  std::unique_ptr<SessionObject> object_;
  Clock::time_point handshakeDeadline_;
  bool holdsLoginSlot_ = true;
  bool repliesPlain_ = true;  // until "ok": the client reads its replies without filters
  bool authenticated_ = false;
  bool loggedIn_ = false;

  std::mutex socketMutex_;
  bool socketClosed_ = false;
  std::atomic<bool> finished_{false};
};

}  // namespace ostrel::rpc
