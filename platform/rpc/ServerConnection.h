#pragma once
// One accepted connection on the server, served on its own thread from the
// handshake to the disconnect hook.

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
  void serveSession(Session& session);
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

  std::mutex socketMutex_;
  bool socketClosed_ = false;
  std::atomic<bool> finished_{false};
};

}  // namespace ostrel::rpc
