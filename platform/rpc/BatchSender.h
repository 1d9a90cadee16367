#pragma once
// Sends the packets of a provider fetch as "batch" messages on a thread of
// its own, so that the provider reads the next rows from the database while
// the previous ones are encoded, filtered and written. At most two packets
// wait; a provider that reads faster than the connection writes waits too.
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
void sendBatch(FrameChannel& channel, const data::DataPacket& packet);

class BatchSender {
 public:
  explicit BatchSender(FrameChannel& channel);
  ~BatchSender();
  BatchSender(const BatchSender&) = delete;
  BatchSender& operator=(const BatchSender&) = delete;

  // Queues the packet, taking its rows. Throws the error of an earlier
  // send: the connection is broken and the fetch must stop.
  void push(data::DataPacket& packet);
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
  std::uint64_t rows_ = 0;
  std::thread thread_;  // last: starts once the members above exist
};

}  // namespace ostrel::rpc
