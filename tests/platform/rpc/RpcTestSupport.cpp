/*
 * Builds a loopback test server and the session object it creates, and helpers for speaking the
 * wire format by hand. TestServer wires hooks and a log sink that record into TestState and its
 * own log vector, each guarded by a mutex with a condition variable so that tests can wait on
 * them. Every session gets a CountingObject bound to the one shared TestState, whose "Items" table
 * backs the provider calls. Waits give up after kWaitLimit, so a fault fails the test instead of
 * hanging it. Footprint reads /proc/self for the memory, thread and descriptor checks.
 */
#include "tests/platform/rpc/RpcTestSupport.h"

#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__)
// The AddressSanitizer runtime's counterpart of malloc_trim (not declared in
// GCC 12's headers).
extern "C" void __sanitizer_purge_allocator();
#endif

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "platform/rpc/FilterHandshake.h"
#include "platform/rpc/Session.h"
#include "platform/text/Utf8.h"

namespace ostrel::rpc::test {

namespace {

// The one limit used by every wait here: EventLog::waitFor, waitForLog, waitForIdle and the raw
// handshake reads.
constexpr auto kWaitLimit = std::chrono::seconds(20);

// A stream of unknown length made on the fly.
class PatternSource : public ByteSource {
 public:
  explicit PatternSource(std::size_t size) : size_(size) {}
  std::size_t read(char* data, std::size_t size) override {
    const std::size_t n = std::min(size, size_ - position_);
    // Writes the same pattern as patternBytes, computed from the absolute position, so a stream
    // read in chunks of any size matches patternBytes(size). For example, byte 40 is 280 % 251 =
    // 29.
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<char>((position_ + i) * 7 % 251);
    position_ += n;
    // A short read marks the end, and every later call returns 0 because position_ has reached
    // size_.
    return n;
  }

 private:
  std::size_t size_;
  std::size_t position_ = 0;
};

class CountingObject : public TestObject {
 public:
  using TestObject::TestObject;
  // Counts calls on this one object. The server makes one per session, so two sessions count
  // separately.
  int calls = 0;
};

}  // namespace

void EventLog::add(std::string event) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  // Notifies after the lock is released, so that waiters do not wake only to block on the mutex
  // again.
  changed_.notify_all();
}

std::vector<std::string> EventLog::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::size_t EventLog::count(const std::string& event) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count(events_.begin(), events_.end(), event));
}

bool EventLog::waitFor(const std::string& event, std::size_t times) const {
  std::unique_lock lock(mutex_);
  // The predicate counts all occurrences so far, so events added before the wait count too. It
  // returns false only if the limit passes first.
  return changed_.wait_for(lock, kWaitLimit, [&] {
    return static_cast<std::size_t>(std::count(events_.begin(), events_.end(), event)) >= times;
  });
}

TestObject::TestObject(TestState& s) : state(s) {
  // objectsAlive and the create/destroy events let tests check that each session object is freed.
  ++state.objectsAlive;
  state.events.add("create-object");
}

TestObject::~TestObject() {
  --state.objectsAlive;
  state.events.add("destroy-object");
}

data::DataPacket TestObject::fetchProvider(const std::string& name) {
  if (name != "Items") throw std::runtime_error("Provider \"" + name + "\" is not exported.");
  std::lock_guard lock(state.items.mutex);
  return state.items.packet;
}

// Applies changes keyed by the first column. A row whose key is negative
// fails; once more than maxErrors rows failed, the rest are not tried.
data::ApplyResult TestObject::applyUpdates(const std::string& name, const data::Delta& delta,
                                         int maxErrors) {
  if (name != "Items") throw std::runtime_error("Provider \"" + name + "\" is not exported.");
  std::lock_guard lock(state.items.mutex);
  auto& rows = state.items.packet.rows;
  data::ApplyResult result;
  // The key is the first column read as int32. Every row here, and every row of samplePacket,
  // stores its ID that way.
  auto keyOf = [](const data::Row& r) { return std::get<std::int32_t>(r.at(0)); };
  for (const auto& change : delta.rows) {
    // The check comes before each row, so the row that pushes errorCount past maxErrors is still
    // counted. A negative maxErrors never stops the loop.
    if (maxErrors >= 0 && result.errorCount > maxErrors) break;
    // Inserts carry only a current row, while modifies and deletes are found by their original
    // key.
    const data::Row& keyRow = change.kind == data::ChangeKind::Insert ? change.current : change.original;
    const std::int32_t key = keyOf(keyRow);
    if (key < 0) {
      ++result.errorCount;
      result.errors.push_back("Row " + std::to_string(key) + " refused.");
      continue;
    }
    auto it = std::find_if(rows.begin(), rows.end(), [&](const data::Row& r) { return keyOf(r) == key; });
    switch (change.kind) {
      // Inserts do not look for an existing row with the same key, so duplicates are kept.
      case data::ChangeKind::Insert: rows.push_back(change.current); break;
      case data::ChangeKind::Modify:
        // A modify with no matching row, or with an empty changed vector, changes nothing and is
        // not counted as an error.
        for (std::size_t i = 0; it != rows.end() && i < change.changed.size(); ++i) {
          if (change.changed[i]) (*it)[i] = change.current[i];
        }
        break;
      case data::ChangeKind::Delete:
        if (it != rows.end()) rows.erase(it);
        break;
    }
  }
  return result;
}

MethodRegistry testMethods() {
  MethodRegistry r;
  using K = Kind;
  // Each entry gives its parameter kinds and its result kind. out and inOut parameters are written
  // back with a.set.
  r.addFor<TestObject>("EchoString", {K::Text}, K::Text,
                       [](TestObject&, CallArgs& a) { return Arg::text(a.text(0)); });
  r.addFor<TestObject>("AddIntegers", {K::Integer, K::Integer}, K::Integer, [](TestObject&, CallArgs& a) {
    return Arg::integer(a.integer(0) + a.integer(1));
  });
  r.addFor<TestObject>("Negate", {K::Boolean}, K::Boolean,
                       [](TestObject&, CallArgs& a) { return Arg::boolean(!a.boolean(0)); });
  r.addFor<TestObject>("Twice", {K::Int64}, K::Int64,
                       [](TestObject&, CallArgs& a) { return Arg::int64(a.int64(0) * 2); });
  r.addFor<TestObject>("EchoStream", {K::Stream}, K::Stream,
                       [](TestObject&, CallArgs& a) { return Arg::stream(a[0].streamPtr()); });
  r.addFor<TestObject>("StreamSize", {K::Stream}, K::Int64, [](TestObject&, CallArgs& a) {
    ByteSource* s = a.stream(0);
    // A null stream argument is reported as -1, and otherwise the stream is read to its end to
    // count its bytes.
    return Arg::int64(s == nullptr ? -1 : static_cast<std::int64_t>(readAll(*s).size()));
  });
  r.addFor<TestObject>("MakeBytes", {K::Integer}, K::Stream, [](TestObject&, CallArgs& a) {
    return Arg::stream(std::make_shared<PatternSource>(static_cast<std::size_t>(a.integer(0))));
  });
  r.addFor<TestObject>("DownloadFile", {K::Text, out(K::Int64)}, K::Stream,
                       [](TestObject& o, CallArgs& a) {
                         // The name is appended to downloadDir as is, so downloadDir must end with
                         // a separator to name a directory.
                         const std::string path = o.state.downloadDir + a.text(0);
                         // For a missing file, a null stream is returned and the out size is never
                         // set.
                         if (!std::filesystem::is_regular_file(path)) return Arg::stream(nullptr);
                         auto source = std::make_shared<FileSource>(path);
                         a.set(1, Arg::int64(static_cast<std::int64_t>(*source->size())));
                         return Arg::stream(source);
                       });
  r.addFor<TestObject>("Swap", {inOut(K::Text), inOut(K::Integer), K::Boolean}, K::None,
                       [](TestObject&, CallArgs& a) {
                         std::string t = a.text(0);
                         std::reverse(t.begin(), t.end());
                         a.set(0, Arg::text(t));
                         // With ("abc", 5, true) the result is ("cba", 105), and with false it is
                         // ("cba", 6).
                         a.set(1, Arg::integer(a.integer(1) + (a.boolean(2) ? 100 : 1)));
                         return Arg();
                       });
  r.addFor<TestObject>("Fail", {K::Text}, K::Text,
                       [](TestObject&, CallArgs& a) -> Arg { throw std::runtime_error(a.text(0)); });
  r.addFor<TestObject>("WhoAmI", {}, K::Text, [](TestObject&, CallArgs&) {
    Session* s = Session::current();
    // Returns "" when the call runs outside a session, and otherwise "user@session name".
    return Arg::text(s == nullptr ? "" : s->properties().user + "@" + s->sessionName());
  });
  r.addFor<CountingObject>("CountCalls", {}, K::Integer,
                           [](CountingObject& o, CallArgs&) { return Arg::integer(++o.calls); });
  r.addFor<TestObject>("IdleMs", {}, K::Int64, [](TestObject&, CallArgs&) {
    // Unlike WhoAmI, these two use Session::current() without a null check, so they rely on being
    // called inside a session.
    return Arg::int64(Session::current()->idleFor().count());
  });
  r.addFor<TestObject>("CloseMe", {}, K::None, [](TestObject&, CallArgs&) {
    Session::current()->close();
    return Arg();
  });
  return r;
}

FilterSettings testFilterSettings() {
  FilterSettings s;
  s.pc1Key = kTestKey;
  return s;
}

TestServer::TestServer(std::vector<std::string> ids, std::function<void(ServerConfig&)> adjust)
    : filterIds(std::move(ids)) {
  ServerConfig config;
  // Port 0 lets the system pick a free port, which clientOptions reads back through
  // server->port().
  config.address = "127.0.0.1";
  config.port = 0;
  config.filterIds = filterIds;
  config.filterSettings = testFilterSettings();
  // The sink runs on server threads, so lines are appended under logMutex and waitForLog is then
  // woken.
  config.log = [this](const std::string& line) {
    {
      std::lock_guard lock(logMutex);
      log.push_back(line);
    }
    logChanged.notify_all();
  };
  // Runs after the defaults, so a test can override any of them.
  if (adjust) adjust(config);

  ServerHooks hooks;
  hooks.authenticate = [this](const ConnectInfo& info, bool& valid) {
    state.events.add("authenticate:" + info.properties.user + "@" + info.clientAddress);
    // duringCheck runs before the special users and the password are looked at, so it sees every
    // login, even the ones that fail.
    if (state.duringCheck) state.duringCheck(info);
    if (info.properties.user == "Xunchecked") throw std::runtime_error("no room to read the logins");
    // Only the password "secret" logs in, whatever the user.
    valid = info.properties.password == "secret";
  };
  hooks.authorize = [this](Session&, const std::string& request, bool& valid) {
    state.events.add("authorize:" + request);
    valid = request != "Forbidden";
  };
  hooks.connect = [this](Session& session) {
    state.events.add("connect");
    if (session.properties().user == "Xrefuse") session.close();
    if (session.properties().user == "Xthrow") throw std::runtime_error("no room for you");
  };
  hooks.disconnect = [this](Session&) { state.events.add("disconnect"); };
  server = std::make_unique<Server>(
      std::move(config), testMethods(),
      [this](Session&) -> std::unique_ptr<SessionObject> {
        // A CountingObject is made for every session, which the CountCalls registration relies on.
        return std::make_unique<CountingObject>(state);
      },
      std::move(hooks));
  // The server is built last, once state, log and the mutexes that its hooks and sink reach
  // through `this` already exist.
  server->start();
}

// Stops the server in the body, before any member it calls back into is destroyed.
TestServer::~TestServer() { server.reset(); }

ClientOptions TestServer::clientOptions(const std::string& user, const std::string& password) const {
  ClientOptions o;
  o.host = "127.0.0.1";
  o.port = server->port();
  o.user = user;
  o.password = password;
  o.filterIds = filterIds;
  o.filterSettings = testFilterSettings();
  return o;
}

std::unique_ptr<Client> TestServer::connect(const std::string& user) const {
  auto client = std::make_unique<Client>();
  client->connect(clientOptions(user));
  return client;
}

std::vector<std::string> TestServer::logLines() const {
  std::lock_guard lock(logMutex);
  return log;
}

bool TestServer::waitForLog(const std::string& part) const {
  std::unique_lock lock(logMutex);
  return logChanged.wait_for(lock, kWaitLimit, [&] {
    return std::any_of(log.begin(), log.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  });
}

bool TestServer::waitForIdle(std::size_t open) const {
  const auto limit = Clock::now() + kWaitLimit;
  // Polls every 5 ms, because the connection count has nothing to wait on.
  while (server->connectionCount() > open) {
    if (Clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

data::DataPacket samplePacket(int rows) {
  data::DataPacket p;
  p.fields = {{"ID", data::FieldType::Integer, 4, 0, true},
              {"NAME", data::FieldType::String, 80, 0, false},
              {"BIG", data::FieldType::BigInt, 8, 0, false},
              {"PRICE", data::FieldType::Numeric, 18, -2, false},
              {"RATE", data::FieldType::Double, 8, 0, false},
              {"FLAG", data::FieldType::Boolean, 1, 0, false},
              {"BORN", data::FieldType::Date, 4, 0, false},
              {"AT", data::FieldType::Time, 4, 0, false},
              {"STAMP", data::FieldType::Timestamp, 8, 0, false},
              {"PIC", data::FieldType::Blob, 0, 0, false}};
  for (int i = 0; i < rows; ++i) {
    data::Row r;
    // ID equals the row index, so keys run 0..rows-1 and are never negative for applyUpdates.
    r.emplace_back(std::int32_t{i});
    // NAME is null on every fifth row (0, 5, 10 ...), and its text holds a non-ASCII letter.
    r.emplace_back(i % 5 == 0 ? data::Value{data::Null{}} : data::Value{std::string("Tïtle ") + std::to_string(i)});
    r.emplace_back(std::int64_t{5'000'000'000LL + i});
    r.emplace_back(data::Numeric{-12345 - i, -2});
    r.emplace_back(0.5 + i);
    r.emplace_back(i % 2 == 0);
    r.emplace_back(data::Date{2024, 2, 29});
    r.emplace_back(data::Time{23, 59, 58, 1234});
    r.emplace_back(data::Timestamp{{1899, 12, 30}, {0, 0, 1, 0}});
    // The explicit length keeps the leading NUL, which a C-string constructor would stop at.
    r.emplace_back(data::Bytes{std::string("\0\x01\xff", 3)});
    p.rows.push_back(std::move(r));
  }
  return p;
}

std::string patternBytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7) % 251);
  return s;
}

std::unique_ptr<FrameChannel> rawConnect(std::uint16_t port, std::uint32_t maxFrame) {
  // A single io_context is made at the first call and reused, which is why the first rawConnect
  // opens descriptors that later calls do not.
  static asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  return std::make_unique<FrameChannel>(std::make_unique<Socket>(std::move(socket)), maxFrame);
}

wire::Message rawHello(FrameChannel& channel, const std::vector<std::string>& filterIds) {
  wire::MessageWriter hello;
  auto& p = hello.begin("hello", 4);
  wire::packText(p, wire::kProtocolName);
  p.pack_int64(wire::kProtocolVersion);
  packFilterDescriptions(p, describeFilters(makeFilters(filterIds, testFilterSettings())));
  // The hello goes plain because no filters are agreed yet. The reply is awaited for at most
  // kWaitLimit.
  channel.sendPlain(hello.take());
  return channel.receivePlain(Clock::now() + kWaitLimit);
}

wire::Message rawHandshake(FrameChannel& channel, const std::string& user,
                           const std::string& password, const std::vector<std::string>& filterIds) {
  const Deadline deadline = Clock::now() + kWaitLimit;
  wire::Message welcome = rawHello(channel, filterIds);
  // A reply other than "welcome", such as a refusal, is handed back for the test to inspect.
  if (welcome.tag() != "welcome") return welcome;
  // From here on, messages go through the same filters that the hello described.
  channel.setFilters(makeFilters(filterIds, testFilterSettings()));
  wire::MessageWriter connect;
  auto& c = connect.begin("connect", 3);
  wire::packText(c, wire::kCheckText);
  // The login properties are sent as pairs of name and value: user, then password.
  c.pack_array(2);
  c.pack_array(2);
  wire::packText(c, "DSAuthenticationUser");
  wire::packText(c, user);
  c.pack_array(2);
  wire::packText(c, "DSAuthenticationPassword");
  wire::packText(c, password);
  channel.send(connect.take());
  wire::Message verdict = channel.receivePlain(deadline);
  // The verdict comes plain. Only after "ok" is the reply to connect read through the filters,
  // within the same deadline.
  if (verdict.tag() != "ok") return verdict;
  return channel.receive(deadline);
}

Footprint Footprint::now() {
#if defined(__SANITIZE_ADDRESS__)
  // Empties the quarantine of freed memory and gives free pages back.
  __sanitizer_purge_allocator();
#else
  // Freed heap is handed back to the system first, so that VmRSS shows memory in use rather than
  // memory the allocator keeps.
  malloc_trim(0);
#endif
  Footprint f;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // substr skips the "VmRSS:" and "Threads:" labels. stol skips the spaces and stops at " kB",
    // so VmRSS reads in kilobytes.
    if (line.rfind("VmRSS:", 0) == 0) f.rssKb = std::stol(line.substr(6));
    if (line.rfind("Threads:", 0) == 0) f.threads = std::stol(line.substr(8));
  }
  // Each entry of /proc/self/fd is one open descriptor of the process.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++f.descriptors;
  }
  return f;
}

bool everyStrIsUtf8(const msgpack::object& o) {
  switch (o.type) {
    // A str must be valid UTF-8, while bin and every other non-container type always pass.
    case msgpack::type::STR: return text::isValidUtf8({o.via.str.ptr, o.via.str.size});
    case msgpack::type::ARRAY:
      for (std::uint32_t i = 0; i < o.via.array.size; ++i)
        if (!everyStrIsUtf8(o.via.array.ptr[i])) return false;
      return true;
    case msgpack::type::MAP:
      for (std::uint32_t i = 0; i < o.via.map.size; ++i)
        if (!everyStrIsUtf8(o.via.map.ptr[i].key) || !everyStrIsUtf8(o.via.map.ptr[i].val)) return false;
      return true;
    default: return true;
  }
}

}  // namespace ostrel::rpc::test
