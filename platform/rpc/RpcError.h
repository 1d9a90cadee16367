#pragma once
// Errors of the remote-method transport, as a client or server sees them.

#include <stdexcept>
#include <string>

namespace ostrel::rpc {

// Base of every error raised by this layer.
class RpcError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The peer broke the wire format: a malformed, oversized or truncated frame,
// or a message that does not fit the conversation.
class ProtocolError : public RpcError {
 public:
  using RpcError::RpcError;
};

// The connection ended (closed by the peer, reset, or timed out).
class ConnectionClosed : public RpcError {
 public:
  using RpcError::RpcError;
};

// A read did not complete within its time limit (the handshake's, or the
// client's reply timeout).
class TimedOut : public ConnectionClosed {
 public:
  using ConnectionClosed::ConnectionClosed;
};

// The peer sent no byte for longer than the transfer timeout while a
// frame or a stream of frames was under way.
class TransferStalled : public TimedOut {
 public:
  using TimedOut::TimedOut;
};

// The server refused the connection: different filters or version, a wrong
// key, a refused login, or a connect hook that closed the session.
class ConnectRefused : public RpcError {
 public:
  using RpcError::RpcError;
};

// A request failed on the server (unknown method, wrong arguments, an
// exception in the method). The session goes on.
class RemoteError : public RpcError {
 public:
  using RpcError::RpcError;
};

}  // namespace ostrel::rpc
