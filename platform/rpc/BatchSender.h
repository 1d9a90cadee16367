#pragma once
// Sends the packets of a provider fetch as "batch" messages on a thread of
// its own, so that the provider reads the next rows from the database while
// the previous ones are encoded, filtered and written. At most two packets
// wait; a provider that reads faster than the connection writes waits too.
// With a memory budget on the channel, each encoded batch takes its room
// there while it is sent; one that finds none is not sent, and the fetch
// ends with that refusal in place of the batch (see refusal()).
//
// While a sender lives, nothing else may use the channel.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "platform/data/DataPacket.h"
#include "platform/rpc/FrameChannel.h"

namespace ostrel::rpc {

// Sends one packet as ["batch", byteCount] and the stream of its bytes.
// Throws MemoryBudgetSpent, before anything is sent, when the channel's
// memory budget has no room for the encoded batch.
void sendBatch(FrameChannel& channel, const data::DataPacket& packet);

class BatchSender {
 public:
  explicit BatchSender(FrameChannel& channel);
  ~BatchSender();
  BatchSender(const BatchSender&) = delete;
  BatchSender& operator=(const BatchSender&) = delete;

  // Queues the packet, taking its rows. Throws the error of an earlier
  // send (the connection is broken) or its refusal: the fetch must stop.
  void push(data::DataPacket& packet);
  // After finish(): the refusal that stopped the fetch while the
  // connection stayed usable (no room for a batch), or null.
  std::exception_ptr refusal() const { return refusal_; }
  // Waits until every queued packet is sent and ends the thread; returns
  // the error that stopped sending, or null.
  std::exception_ptr finish();
  // Rows queued so far.
  std::uint64_t rows() const { return rows_; }

 private:
  void run();

  FrameChannel& channel_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<data::DataPacket> queue_;
  bool closing_ = false;
  std::exception_ptr failure_;
  std::exception_ptr refusal_;
  std::uint64_t rows_ = 0;
  std::thread thread_;  // last: starts once the members above exist
};

}  // namespace ostrel::rpc
