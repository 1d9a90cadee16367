// Start-up: options, the port, the busy flag, the address list, the service
// operations and what destroying the container removes.

#include <asio.hpp>

#include "server/container/OptionValues.h"
#include "tests/server/container/ContainerFixture.h"

namespace fs = std::filesystem;

namespace ostrel::test {
namespace {

class StartupTest : public ContainerFixture {};

TEST(OptionValuesTest, WholeNumbers) {
  struct Case {
    std::string text;
    std::optional<int> value;
  };
  // Leading spaces and one sign are accepted. Trailing characters, doubled signs and decimals give
  // no value. 2147483647 fits in an int; 2147483648 overflows and gives none.
  const std::vector<Case> cases{
      {"1930", 1930}, {"-5", -5},      {"+7", 7},       {"  42", 42},     {"0", 0},
      {"", {}},       {"abc", {}},     {"ten", {}},     {"12a", {}},      {"12 ", {}},
      {"+-3", {}},    {"--3", {}},     {"1.5", {}},     {"2147483647", 2147483647},
      {"2147483648", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(container::parseInteger(c.text), c.value) << '"' << c.text << '"';
}

TEST_F(StartupTest, OptionsTable) {
  struct Case {
    std::vector<std::string> lines;
    int sessionTimeout;
    int ipAddrMode;
    bool hosted;
  };
  // 0 and non-numbers fall back to 60, and -5 is kept. Hosting needs an upper-case Y.
  // "IPAddrMode=x" gives 0. "IPAddrMode = 1" has a key ending in a space, so it matches nothing.
  const std::vector<Case> cases{
      {{}, 60, 0, false},
      {{"SessionTimeout=0", "IPAddrMode=2"}, 60, 2, false},
      {{"SessionTimeout=ten"}, 60, 0, false},
      {{"SessionTimeout=-5"}, -5, 0, false},
      {{"sessiontimeout=15", "SessionTimeout=20"}, 15, 0, false},  // first line wins, any case
      {{"IsTavenorHosted=y"}, 60, 0, false},
      {{"IsTavenorHosted=Y", "IPAddrMode=x"}, 60, 0, true},
      {{"IPAddrMode = 1"}, 60, 0, false},  // the key is the text before '=' as it stands
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines.empty() ? std::string("no options") : c.lines.front());
    // Each case starts from reset globals and a freshly written options file.
    methods::resetServerGlobals();
    methods::setAppDir(folder.dir());
    methods::InitDataFolders();
    writeOptions(c.lines);
    start();
    ASSERT_EQ(server->startupError(), "");
    EXPECT_TRUE(server->isListening());
    EXPECT_EQ(methods::SessionTimeout(), c.sessionTimeout);
    EXPECT_EQ(server->ipAddrMode(), c.ipAddrMode);
    EXPECT_EQ(server->isTavenorHosted(), c.hosted);
    server.reset();
  }
}

TEST_F(StartupTest, WithoutOptionsFileTheDefaultPortIsUsed) {
  fs::remove(folder.path() / "ostrel.ini");
  optionsWritten = true;  // keep it missing
  start();
  EXPECT_EQ(server->port(), container::kDefaultPort);
  EXPECT_EQ(methods::SessionTimeout(), 60);
  EXPECT_EQ(server->ipAddrMode(), 0);
  EXPECT_FALSE(server->isTavenorHosted());
}

// Finds a port nobody listens on, for a start-up that names it.
std::uint16_t freePort() {
  // Binding port 0 lets the system pick a free port. The acceptor closes when the function
  // returns, which frees the port for the server.
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

TEST_F(StartupTest, PortOptionInAnyCase) {
  const std::uint16_t port = freePort();
  writeOptions({"port=" + std::to_string(port)}, false);
  start();
  ASSERT_EQ(server->startupError(), "");
  EXPECT_EQ(server->port(), port);
  EXPECT_EQ(refusal("L" + admin(), adminPass()), "");
}

TEST_F(StartupTest, ABadPortEndsTheStartUp) {
  // A leftover SESSIONS row shows whether start-up got as far as clearing the session log.
  execute(folder.servlogDb(), "INSERT INTO SESSIONS (SESSIONID) VALUES ('left over')");
  // A non-number, a value above 65535 and a negative value.
  for (const std::string port : {"abc", "70000", "-1"}) {
    SCOPED_TRACE(port);
    methods::resetServerGlobals();
    methods::setAppDir(folder.dir());
    methods::InitDataFolders();
    writeOptions({"Port=" + port}, false);
    start();
    // The error names both the bad value and the Port key.
    EXPECT_NE(server->startupError().find(port), std::string::npos) << server->startupError();
    EXPECT_NE(server->startupError().find("Port"), std::string::npos);
    EXPECT_FALSE(server->isListening());
    EXPECT_FALSE(server->Timer1.enabled());
    EXPECT_EQ(methods::MainAccount()->logins(), methods::ProgramLogins{});  // not loaded
    EXPECT_FALSE(server->isAccountid());
    EXPECT_EQ(sessionsRows("SESSIONID").size(), 1u);  // not cleared
    server.reset();
  }
}

TEST_F(StartupTest, APortInUseEndsTheStartUpAndAServiceStartTriesAgain) {
  asio::io_context io;
  // The acceptor holds the port, so start-up fails only at the listen step, after the earlier
  // steps.
  auto blocker = std::make_unique<asio::ip::tcp::acceptor>(
      io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t port = blocker->local_endpoint().port();
  writeOptions({"Port=" + std::to_string(port)}, false);
  start();
  EXPECT_NE(server->startupError(), "");
  EXPECT_FALSE(server->isListening());
  EXPECT_FALSE(server->Timer1.enabled());
  // The steps before listening did their work.
  EXPECT_EQ(methods::MainAccount()->logins().AdminId, admin());

  blocker.reset();
  // With the port freed, ServiceStart retries the listen on the same port.
  server->ServiceStart();
  EXPECT_TRUE(server->isListening());
  EXPECT_EQ(server->port(), port);
  EXPECT_EQ(refusal("L" + admin(), adminPass()), "");
}

TEST_F(StartupTest, PauseAndContinueListenOnTheSamePort) {
  start();
  const std::uint16_t port = server->port();
  auto open = connect("L" + admin(), adminPass());
  server->ServiceStart();  // already listening: nothing changes
  EXPECT_EQ(server->port(), port);

  // Pausing stops new logins but leaves open sessions running.
  server->pauseService();
  EXPECT_FALSE(server->isListening());
  EXPECT_NE(refusal("L" + admin(), adminPass()), "");
  // An open session goes on while paused.
  EXPECT_EQ(open->call("EchoString", {rpc::Arg::text("still here")}).result.asText(), "still here");

  server->continueService();
  EXPECT_TRUE(server->isListening());
  EXPECT_EQ(server->port(), port);
  EXPECT_EQ(refusal("L" + admin(), adminPass()), "");

  server->stopService();
  EXPECT_FALSE(server->isListening());
}

TEST_F(StartupTest, ALeftOverBusyFlagIsDeletedAndAFreshOneRefusesClients) {
  const fs::path flag = folder.paths().dbDir / "backup.$$$";
  writeFile(flag, "busy\r\n");
  start();
  ASSERT_EQ(server->startupError(), "");
  // A busy flag found at start-up is deleted.
  EXPECT_FALSE(fs::exists(flag));
  EXPECT_EQ(refusal("L" + admin(), adminPass()), "");
  ASSERT_TRUE(eventually([&] { return sessionsRows().empty(); }));  // its end is recorded

  writeFile(flag, "busy\r\n");
  // A flag written while the server runs refuses logins, and no SESSIONS row is made for them.
  EXPECT_NE(refusal("L" + admin(), adminPass()), "");
  EXPECT_TRUE(sessionsRows().empty());
  fs::remove(flag);
  EXPECT_EQ(refusal("L" + admin(), adminPass()), "");
}

TEST_F(StartupTest, AddressRestriction) {
  struct Case {
    std::string mode;
    std::string list;  // ostrelip.txt; "-" for none
    bool accepted;
  };
  const std::vector<Case> cases{
      {"1", "10.0.0.1\r\n127.0.0.1\r\n", true},
      {"1", "10.0.0.1\r\n", false},
      {"1", "127.0.0.1 \r\n", false},  // lines are whole entries, not trimmed
      {"1", "-", false},               // no list: nobody
      {"2", "10.0.0.1\r\n", true},     // only 1 restricts
      {"0", "-", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.list);
    methods::resetServerGlobals();
    methods::setAppDir(folder.dir());
    methods::InitDataFolders();
    // Removes the previous case's address list.
    fs::remove(folder.path() / "ostrelip.txt");
    if (c.list != "-") writeFile(folder.path() / "ostrelip.txt", c.list);
    writeOptions({"IPAddrMode=" + c.mode});
    start();
    ASSERT_EQ(server->startupError(), "");
    EXPECT_EQ(refusal("L" + admin(), adminPass()).empty(), c.accepted);
    if (!c.accepted) {
      EXPECT_TRUE(sessionsRows().empty());
    }
    server.reset();
  }
}

TEST_F(StartupTest, DestroyRemovesTheBuiltBundles) {
  start();
  const methods::Folders f = methods::MainAccount()->folders();
  writeFile(f.AppDir + "scripts.zip", "zip");
  writeFile(f.DataDbDir + "ddlists.zip", "zip");
  writeFile(f.DataDbDir + "reports.zip", "zip");
  server.reset();
  // Destroying the container deletes scripts.zip from AppDir and ddlists.zip from DataDbDir, while
  // reports.zip stays.
  EXPECT_FALSE(fs::exists(f.AppDir + "scripts.zip"));
  EXPECT_FALSE(fs::exists(f.DataDbDir + "ddlists.zip"));
  EXPECT_TRUE(fs::exists(f.DataDbDir + "reports.zip"));
}

}  // namespace
}  // namespace ostrel::test
