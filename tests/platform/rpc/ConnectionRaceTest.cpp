// Clients that log in, guess wrong, stop half way through the handshake
// and hang up, all at once on many threads, while the server ends under
// them: every connection is ended wherever it is (waiting for its client's
// bytes, queued for a handshake worker, on a worker, in a session), no
// connection outlives the server, and nothing is touched after it is freed.
// The sanitized builds turn a fault here into a report; an optimised build
// tends to abort on the damaged heap.

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>

#include "tests/platform/rpc/RpcTestSupport.h"

namespace ostrel::rpc::test {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kZlib{"ZLibCompression"};

std::string header(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

// A connection from `address` that stops at some step of the handshake
// (picked by `kind`); null when the server is gone.
std::unique_ptr<FrameChannel> halfOpen(asio::io_context& io, std::uint16_t port, const char* address, int kind) {
  try {
    asio::ip::tcp::socket socket(io);
    socket.open(asio::ip::tcp::v4());
    socket.bind({asio::ip::make_address(address), 0});
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    auto channel = std::make_unique<FrameChannel>(std::make_unique<Socket>(std::move(socket)), 1u << 20);
    switch (kind % 4) {
      case 0: break;  // silent
      case 1: rawHello(*channel, kZlib); break;
      case 2: {  // one byte short of a frame
        const std::string bytes = header(1000) + std::string(999, '\x01');
        channel->socket().writeAll(bytes.data(), bytes.size());
        break;
      }
      case 3: {  // a greeting, then the connect message cut short
        rawHello(*channel, kZlib);
        const std::string bytes = header(200) + "connect";
        channel->socket().writeAll(bytes.data(), bytes.size());
        break;
      }
    }
    return channel;
  } catch (const std::exception&) {
    return nullptr;
  }
}

ClientOptions optionsFor(std::uint16_t port, const char* address, const char* password) {
  ClientOptions o;
  o.port = port;
  o.user = "Ltester";
  o.password = password;
  o.filterIds = kZlib;
  o.filterSettings = testFilterSettings();
  o.localAddress = address;
  o.connectTimeout = 20s;
  o.replyTimeout = 20s;
  return o;
}

TEST(RpcConnectionRace, TheServerEndsUnderClientsAtEveryStepOfTheirLogin) {
  constexpr int kRounds = 6;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto ts = std::make_unique<TestServer>(kZlib, [](ServerConfig& c) {
      // Few workers, so that connections queue for them.
      c.handshakeWorkers = 4;
      c.handshakeWorkersPerAddress = 2;
      c.loginThrottle.firstDelay = 1ms;
      c.loginThrottle.maxDelay = 4ms;
    });
    const std::uint16_t port = ts->server->port();
    std::atomic<bool> stop{false};
    std::atomic<int> sessions{0}, guesses{0}, held{0};
    std::vector<std::thread> clients;
    // Honest clients: log in, call, log out.
    for (int t = 0; t < 4; ++t) {
      clients.emplace_back([&] {
        while (!stop) {
          try {
            Client client;
            client.connect(optionsFor(port, "127.0.0.1", "secret"));
            client.call("EchoString", {Arg::text("in")});
            ++sessions;
          } catch (const RpcError&) {
          }
        }
      });
    }
    // Guessers.
    for (int t = 0; t < 2; ++t) {
      clients.emplace_back([&] {
        while (!stop) {
          try {
            Client client;
            client.connect(optionsFor(port, "127.0.0.2", "wrong"));
          } catch (const RpcError&) {
          }
          ++guesses;
        }
      });
    }
    // Connections left half way, each hung up after a while.
    for (int t = 0; t < 3; ++t) {
      clients.emplace_back([&, t] {
        asio::io_context io;
        std::deque<std::unique_ptr<FrameChannel>> open;
        for (int i = 0; !stop; ++i) {
          if (auto c = halfOpen(io, port, "127.0.0.3", i + t)) {
            open.push_back(std::move(c));
            ++held;
          }
          if (open.size() > 60) open.pop_front();
        }
      });
    }
    // The server ends once every kind of client is well under way.
    for (const auto limit = Clock::now() + 60s;
         (sessions < 20 || guesses < 10 || held < 200) && Clock::now() < limit;) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_GE(sessions.load(), 20);
    EXPECT_GE(held.load(), 200);
    ts->server.reset();
    stop = true;
    for (auto& t : clients) t.join();
    // Every session that got in was served to its end.
    EXPECT_EQ(ts->state.events.count("disconnect"), ts->state.events.count("connect"));
    EXPECT_EQ(ts->state.objectsAlive.load(), 0);
  }
}

}  // namespace
}  // namespace ostrel::rpc::test
