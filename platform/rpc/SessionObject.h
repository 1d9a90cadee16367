#pragma once
// The per-session service object: one is created for a session at its first
// request and destroyed when the session ends. Remote methods run on it, and
// providers are reached through it.

#include <functional>
#include <string>

#include "platform/data/DataPacket.h"

namespace ostrel::rpc {

class SessionObject {
 public:
  // Receives the packets of a streamed fetch one by one; it may move the
  // rows out. It throws when the packet cannot be passed on (the client is
  // gone); the fetch must then stop.
  using PacketSink = std::function<void(data::DataPacket&)>;

  virtual ~SessionObject() = default;

  // All rows of the exported provider `name`, with column descriptions.
  // Throws (the client gets the message) for an unknown or non-exported one.
  virtual data::DataPacket fetchProvider(const std::string& name);

  // The rows of the exported provider `name` in packets, each with the
  // column descriptions, handed to `sink` as they are read so that the
  // transport sends each while the next is read. At least one packet. An
  // exception (before or between packets) reaches the client as the error
  // of its fetch. The default hands fetchProvider()'s packet over whole.
  virtual void streamProvider(const std::string& name, const PacketSink& sink);

  // Applies a client's changes through provider `name`, stopping once more
  // than `maxErrors` rows failed (-1: never stop).
  virtual data::ApplyResult applyUpdates(const std::string& name, const data::Delta& delta,
                                       int maxErrors);
};

}  // namespace ostrel::rpc
