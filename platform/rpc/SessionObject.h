#pragma once
// The per-session service object: one is created for a session at its first
// request and destroyed when the session ends. Remote methods run on it, and
// providers are reached through it.

#include <string>

#include "platform/db/DataPacket.h"

namespace ostrel::rpc {

class SessionObject {
 public:
  virtual ~SessionObject() = default;

  // All rows of the exported provider `name`, with column descriptions.
  // Throws (the client gets the message) for an unknown or non-exported one.
  virtual db::DataPacket fetchProvider(const std::string& name);

  // Applies a client's changes through provider `name`, stopping once more
  // than `maxErrors` rows failed (-1: never stop).
  virtual db::ApplyResult applyUpdates(const std::string& name, const db::Delta& delta,
                                       int maxErrors);
};

}  // namespace ostrel::rpc
