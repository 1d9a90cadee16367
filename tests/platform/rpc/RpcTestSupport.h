#pragma once
// A loopback server with a small test session object, for the transport tests.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <msgpack.hpp>

#include "platform/data/DataPacket.h"
#include "platform/rpc/Client.h"
#include "platform/rpc/FrameChannel.h"
#include "platform/rpc/MethodRegistry.h"
#include "platform/rpc/Server.h"

namespace ostrel::rpc::test {

inline const char kTestKey[] = "Kx7#pQ2!vR9$mW4&";

// What the hooks and the session objects of a test server saw, in order.
class EventLog {
 public:
  void add(std::string event);
  std::vector<std::string> events() const;
  std::size_t count(const std::string& event) const;
  // Waits (up to a generous limit, so a fault fails instead of hanging)
  // until `event` has been seen `times` times.
  bool waitFor(const std::string& event, std::size_t times = 1) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> events_;
};

// Every str in `o`, at any depth, is well-formed UTF-8, as a strict
// decoder (Python's) requires.
bool everyStrIsUtf8(const msgpack::object& o);

// Rows behind the test object's provider "Items": ID, NAME, QTY.
struct ProviderTable {
  std::mutex mutex;
  data::DataPacket packet;
};

// Shared by every session object of one test server.
struct TestState {
  EventLog events;
  ProviderTable items;
  std::atomic<int> objectsAlive{0};
  std::string downloadDir;  // DownloadFile serves files from here
  // When set (before the first login), runs at the start of every login
  // check, on the handshake worker.
  std::function<void(const ConnectInfo&)> duringCheck;
};

class TestObject : public SessionObject {
 public:
  explicit TestObject(TestState& state);
  ~TestObject() override;
  data::DataPacket fetchProvider(const std::string& name) override;
  data::ApplyResult applyUpdates(const std::string& name, const data::Delta& delta,
                               int maxErrors) override;
  TestState& state;
};

MethodRegistry testMethods();

// A server on 127.0.0.1 and a free port, with the test object and hooks
// that record into state.events. Logins: any user, password "secret";
// the user "Xrefuse" is closed by the connect hook; the check of the user
// "Xunchecked" fails (throws), as when the server cannot read the logins.
struct TestServer {
  explicit TestServer(std::vector<std::string> filterIds = defaultFilterIds(),
                      std::function<void(ServerConfig&)> adjust = {});
  ~TestServer();

  ClientOptions clientOptions(const std::string& user = "Ltester",
                              const std::string& password = "secret") const;
  std::unique_ptr<Client> connect(const std::string& user = "Ltester") const;
  std::vector<std::string> logLines() const;
  bool waitForLog(const std::string& part) const;
  // Waits (up to a generous limit) until the server serves no connection
  // but `open` ones; false when it does not get there.
  bool waitForIdle(std::size_t open = 0) const;

  TestState state;
  std::vector<std::string> filterIds;
  mutable std::mutex logMutex;
  mutable std::condition_variable logChanged;
  std::vector<std::string> log;
  std::unique_ptr<Server> server;
};

FilterSettings testFilterSettings();

// A sample packet covering every value kind, with nulls.
data::DataPacket samplePacket(int rows);

// Bytes 0..n-1 of a fixed pattern.
std::string patternBytes(std::size_t n);

// A raw connection to speak the wire format by hand.
std::unique_ptr<FrameChannel> rawConnect(std::uint16_t port, std::uint32_t maxFrame = 64u << 20);
// Runs the handshake over a raw channel with filters that need no key
// exchange (none, PC1 with the test key, ZLibCompression); returns the
// reply to the connect message.
wire::Message rawHandshake(FrameChannel& channel, const std::string& user = "Ltester",
                           const std::string& password = "secret",
                           const std::vector<std::string>& filterIds = {});
// Sends the greeting for `filterIds`; returns the server's reply.
wire::Message rawHello(FrameChannel& channel, const std::vector<std::string>& filterIds = {});

// What the test process holds now: resident memory, threads and open
// descriptors (from /proc/self). Memory the allocator keeps freed is given
// back first, so that what is left is what is in use. rawConnect() opens
// descriptors of its own at its first use.
struct Footprint {
  long rssKb = 0;
  long threads = 0;
  long descriptors = 0;
  static Footprint now();
};

}  // namespace ostrel::rpc::test
