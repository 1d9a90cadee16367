#include "platform/rpc/BatchSender.h"

#include "platform/rpc/PacketCodec.h"
#include "platform/rpc/StreamTransfer.h"

namespace ostrel::rpc {

namespace {
constexpr std::size_t kMaxWaiting = 2;
}

void sendBatch(FrameChannel& channel, const data::DataPacket& packet) {
  std::string bytes = encodePacket(packet);
  memory::MemoryReservation held =
      channel.memoryBudget() ? memory::MemoryReservation(*channel.memoryBudget()) : memory::MemoryReservation();
  if (channel.memoryBudget()) held.grow(bytes.size());
  wire::MessageWriter w;
  w.begin("batch", 2).pack_uint64(bytes.size());
  channel.send(w.take());
  MemorySource source(std::move(bytes));
  sendStream(channel, source);
}

BatchSender::BatchSender(FrameChannel& channel) : channel_(channel), thread_([this] { run(); }) {}

BatchSender::~BatchSender() { finish(); }

void BatchSender::push(data::DataPacket& packet) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return queue_.size() < kMaxWaiting || failure_ || refusal_; });
  if (failure_) std::rethrow_exception(failure_);
  if (refusal_) std::rethrow_exception(refusal_);
  rows_ += packet.rows.size();
  queue_.push_back(std::move(packet));
  changed_.notify_all();
}

std::exception_ptr BatchSender::finish() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
  return failure_;
}

void BatchSender::run() {
  for (;;) {
    data::DataPacket packet;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return !queue_.empty() || closing_; });
      if (queue_.empty()) return;
      packet = std::move(queue_.front());
      queue_.pop_front();
    }
    changed_.notify_all();
    try {
      sendBatch(channel_, packet);
    } catch (const memory::MemoryBudgetSpent&) {
      {
        std::lock_guard lock(mutex_);
        refusal_ = std::current_exception();
        queue_.clear();
      }
      changed_.notify_all();
      return;
    } catch (...) {
      {
        std::lock_guard lock(mutex_);
        failure_ = std::current_exception();
        queue_.clear();
      }
      changed_.notify_all();
      return;
    }
  }
}

}  // namespace ostrel::rpc
