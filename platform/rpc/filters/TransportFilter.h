#pragma once
// A transport filter transforms every frame body on its way out and undoes
// that on its way in. A connection runs its filters in send order (see
// inSendOrder in FilterFactory.h: compression first) on send and in the
// reverse order on receive. Client and server must list the same filters in
// the same order with the same properties, which the handshake compares.

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::rpc {

// Name/value settings that both ends must agree on. Secrets (the PC1 key)
// are never listed here, since the list crosses the wire in the clear.
using FilterProperties = std::vector<std::pair<std::string, std::string>>;

// Raised when incoming data cannot be undone (corrupt, truncated, wrong key).
class FilterError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TransportFilter {
 public:
  virtual ~TransportFilter() = default;

  // "PC1", "RSA" or "ZLibCompression".
  virtual std::string id() const = 0;
  virtual FilterProperties properties() const = 0;

  // Whole frame bodies, each frame once and in order: a filter may carry
  // state from one frame to the next (the PC1 keystream does), so the
  // peer's processInput undoes the frames of processOutput in the order
  // they were made, for a filter configured like its peer. processInput
  // throws FilterError on bad input.
  virtual std::string processOutput(std::string data) = 0;
  virtual std::string processInput(std::string data) = 0;
};

using FilterList = std::vector<std::unique_ptr<TransportFilter>>;

}  // namespace ostrel::rpc
