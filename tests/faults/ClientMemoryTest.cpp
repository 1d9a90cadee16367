// What clients can make the real server hold in memory: 32 sessions each
// send an EchoString of 60 MB of one letter, some 60 KB on the wire once
// deflated, at the same time. The server holds them within its memory
// budget (MemoryBudgetMB of ostrel.ini), refuses what does not fit with a
// clear error, stays alive, and gives the memory back once the sessions
// have ended. The figures are the server process's own (VmRSS and VmHWM of
// /proc/<pid>/status).

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <thread>

#include "platform/rpc/FilterHandshake.h"
#include "platform/rpc/FrameChannel.h"
#include "platform/rpc/filters/RsaKeyPair.h"
#include "tests/faults/RunningService.h"

namespace ostrel::test {
namespace {

using namespace std::chrono_literals;
using rpc::Arg;

constexpr std::size_t kSessions = 32;
constexpr std::size_t kEchoBytes = 60u << 20;
constexpr std::size_t kBudgetMiB = 512;

// A field of /proc/<pid>/status in KiB; -1 when it cannot be read.
long statusKiB(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  return -1;
}

// The call ["call", "EchoString", [[1, text]]] as the ZLibCompression
// filter sends it: a flag byte and a zlib stream. Made once.
const std::string& deflatedEchoCall() {
  static const std::string deflated = [] {
    rpc::wire::MessageWriter w;
    auto& p = w.begin("call", 3);
    rpc::wire::packText(p, "EchoString");
    p.pack_array(1);
    p.pack_array(2);
    p.pack_int(1);
    rpc::wire::packText(p, std::string(kEchoBytes, 'e'));
    const std::string body = w.take();
    uLongf size = compressBound(static_cast<uLong>(body.size()));
    std::string out(size + 1, '\0');
    out[0] = 1;
    compress2(reinterpret_cast<Bytef*>(out.data() + 1), &size, reinterpret_cast<const Bytef*>(body.data()),
              static_cast<uLong>(body.size()), 6);
    out.resize(size + 1);
    return out;
  }();
  return deflated;
}

// One session of a client that sends a body deflated in advance, so that
// 32 of them take no 60 MB each in the test.
class RawSession {
 public:
  explicit RawSession(const rpc::ClientOptions& options) {
    asio::ip::tcp::socket socket(io_);
    socket.connect({asio::ip::make_address("127.0.0.1"), options.port});
    channel_ = std::make_unique<rpc::FrameChannel>(std::make_unique<rpc::Socket>(std::move(socket)), 64u << 20);
    const auto deadline = rpc::Clock::now() + 60s;
    rpc::FilterList filters = rpc::makeFilters(rpc::defaultFilterIds(), options.filterSettings);
    rpc::wire::MessageWriter hello;
    auto& p = hello.begin("hello", 4);
    rpc::wire::packText(p, rpc::wire::kProtocolName);
    p.pack_int64(rpc::wire::kProtocolVersion);
    rpc::packFilterDescriptions(p, rpc::describeFilters(filters));
    channel_->sendPlain(hello.take());
    const rpc::wire::Message welcome = channel_->receivePlain(deadline);
    const std::string sessionKey(rpc::kSessionKeySize, 's');
    rpc::wire::MessageWriter key;
    rpc::wire::packBytes(key.begin("key", 2), rpc::rsaEncryptWithPublicKey(
                                                   rpc::wire::asBytes(welcome.at(1), "the public key"), sessionKey));
    channel_->sendPlain(key.take());
    rpc::setPc1Key(filters, sessionKey);
    channel_->setFilters(std::move(filters));
    rpc::wire::MessageWriter connect;
    auto& c = connect.begin("connect", 3);
    rpc::wire::packText(c, rpc::wire::kCheckText);
    c.pack_array(2);
    c.pack_array(2);
    rpc::wire::packText(c, "DSAuthenticationUser");
    rpc::wire::packText(c, options.user);
    c.pack_array(2);
    rpc::wire::packText(c, "DSAuthenticationPassword");
    rpc::wire::packText(c, options.password);
    channel_->send(connect.take());
    if (channel_->receivePlain(deadline).tag() != "ok") throw std::runtime_error("no ok");
    if (channel_->receive(deadline).tag() != "connected") throw std::runtime_error("not connected");
  }

  void sendEchoBomb() {
    channel_->sendPlain(channel_->filter("PC1")->processOutput(deflatedEchoCall()));
  }

  // The reply's tag and, for an error, its text; a deflated reply is
  // inflated in pieces and only its size kept ("result" of N bytes).
  std::string readReply() {
    std::string body = *channel_->receivePlainBody(rpc::Clock::now() + 120s);
    body = channel_->filter("PC1")->processInput(std::move(body));
    if (body.at(0) == 0) {
      const rpc::wire::Message m = rpc::wire::Message::parse(body.substr(1));
      return m.tag() == "error" ? "error: " + std::string(rpc::wire::asText(m.at(1), "text"))
                                : std::string(m.tag());
    }
    z_stream zs{};
    inflateInit(&zs);
    zs.next_in = reinterpret_cast<Bytef*>(body.data() + 1);
    zs.avail_in = static_cast<uInt>(body.size() - 1);
    std::vector<char> piece(1u << 20);
    std::string head;
    std::size_t total = 0;
    for (int rc = Z_OK; rc == Z_OK;) {
      zs.next_out = reinterpret_cast<Bytef*>(piece.data());
      zs.avail_out = static_cast<uInt>(piece.size());
      rc = inflate(&zs, Z_NO_FLUSH);
      const std::size_t got = piece.size() - zs.avail_out;
      if (head.empty()) head.assign(piece.data(), std::min<std::size_t>(got, 16));
      total += got;
      if (rc != Z_OK && rc != Z_STREAM_END) total = 0;
    }
    inflateEnd(&zs);
    return head.find("result") != std::string::npos ? "result of " + std::to_string(total) + " bytes"
                                                    : "unreadable reply";
  }

 private:
  asio::io_context io_;
  std::unique_ptr<rpc::FrameChannel> channel_;
};

TEST(ClientMemoryTest, ThirtyTwoEchoBombsAreHeldWithinTheBudgetAndTheMemoryGoesBack) {
  ProgramFolder folder;
  RunningService service(folder);
  writeFile(folder.path() / "ostrel.ini", "Port=" + std::to_string(service.port()) +
                                              "\r\nMemoryBudgetMB=" + std::to_string(kBudgetMiB) + "\r\n");
  ASSERT_TRUE(service.start()) << service.output();
  deflatedEchoCall();
  {
    auto warm = service.connect();
    EXPECT_EQ(warm->call("EchoString", {Arg::text("warm")}).result.asText(), "warm");
  }
  std::vector<std::unique_ptr<RawSession>> sessions;
  for (std::size_t i = 0; i < kSessions; ++i) sessions.push_back(std::make_unique<RawSession>(service.clientOptions()));
  const long before = statusKiB(service.pid(), "VmRSS");
  ASSERT_GT(before, 0);

  std::vector<std::string> replies(kSessions);
  {
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < kSessions; ++i) threads.emplace_back([&, i] {
      try {
        sessions[i]->sendEchoBomb();
        replies[i] = sessions[i]->readReply();
      } catch (const std::exception& e) {
        replies[i] = std::string("failed: ") + e.what();
      }
    });
    for (auto& t : threads) t.join();
  }
  const long peak = statusKiB(service.pid(), "VmHWM");
  const long held = statusKiB(service.pid(), "VmRSS");

  // Each got its text back or a refusal that says why; none was cut off.
  std::size_t echoed = 0;
  for (const std::string& reply : replies) {
    if (reply.starts_with("result of ")) {
      EXPECT_GT(std::stoull(reply.substr(10)), kEchoBytes) << reply;
      ++echoed;
    } else {
      EXPECT_NE(reply.find("error: The server's memory for clients is in use"), std::string::npos) << reply;
    }
  }
  EXPECT_GT(echoed, 0u);
  // The server is alive and serves a new login.
  auto late = service.connect();
  EXPECT_EQ(late->call("EchoString", {Arg::text("alive")}).result.asText(), "alive");
  late->close();
  sessions.clear();

  // Back near where it started, without waiting for a housekeeping tick.
  long after = statusKiB(service.pid(), "VmRSS");
  for (int i = 0; i < 100 && after > before + (64 << 10); ++i) {
    std::this_thread::sleep_for(100ms);
    after = statusKiB(service.pid(), "VmRSS");
  }
  std::cout << "server RSS before " << before / 1024 << " MB, peak " << peak / 1024 << " MB, held after the replies "
            << held / 1024 << " MB, after " << after / 1024 << " MB; " << echoed << " of " << kSessions
            << " echoed within a budget of " << kBudgetMiB << " MB" << std::endl;
  // The budget, and generous room for what it does not count (threads,
  // socket buffers, the allocator's own).
  EXPECT_LT(peak - before, static_cast<long>(kBudgetMiB + 256) << 10);
  EXPECT_LT(after - before, 64l << 10);
  ASSERT_TRUE(service.stop()) << service.output();
}

}  // namespace
}  // namespace ostrel::test
