// The session log over real connections: SESSIONS rows, their move into
// LOG, cancelling, the timeout test, the ACCOUNTID columns, clearing at
// start-up and an unreachable log database.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "platform/rpc/Streams.h"
#include "server/core/TextRoutines.h"
#include "tests/server/container/ContainerFixture.h"

namespace fs = std::filesystem;

namespace ostrel::test {
namespace {

// Shuts down every socket of this process whose peer is 127.0.0.1:`port`,
// as a client machine that vanishes would: the server's reads end at once.
void cutConnectionsTo(std::uint16_t port) {
  // Each entry in /proc/self/fd is one open descriptor of this process, named by its number.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    // getpeername fails on descriptors that are not connected sockets, such as files, pipes and
    // listeners, so those are skipped.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
    // Only client-side sockets match: the server's accepted sockets have a client's port as their
    // peer. shutdown ends both directions but leaves the descriptor to its owner, so the server's
    // read sees the end of the stream.
    if (peer.sin_family == AF_INET && ntohs(peer.sin_port) == port) ::shutdown(fd, SHUT_RDWR);
  }
}

class SessionLogTest : public ContainerFixture {
 protected:
  // Polls, because a session's row reaches LOG only some time after the client's close returns.
  bool logHas(std::size_t rows) const {
    return eventually([&] { return logRows().size() == rows; });
  }
};

TEST_F(SessionLogTest, ASessionIsRecordedAndMovedToLogWhenItEnds) {
  start();
  // Taken before connecting, so the stored start date can be compared with it.
  const data::Timestamp before = methods::NowLocal();
  auto client = connect("S" + folder.logins().searchId, folder.logins().searchPass);
  const auto rows = sessionsRows("SESSIONID, IPADDR, USERID, PROGRAM, ACCOUNTID, STARTDATE, STARTTIME, CANCEL");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(text(rows[0][0]), client->sessionName());
  EXPECT_EQ(text(rows[0][1]), "127.0.0.1");
  EXPECT_EQ(text(rows[0][2]), folder.logins().searchId);
  EXPECT_EQ(text(rows[0][3]), "Search Utility");
  // Not a hosted server, so the session has no account.
  EXPECT_EQ(text(rows[0][4]), "");
  EXPECT_EQ(std::get<data::Date>(rows[0][5]), before.date);
  // The start time is stored without seconds.
  EXPECT_EQ(std::get<data::Time>(rows[0][6]).second, 0);
  EXPECT_TRUE(data::isNull(rows[0][7]));

  // Opened before the first session closes, so the two LOG rows come in end order: log[0] is the
  // search session and log[1] the admin session.
  auto second = connect("L" + admin(), adminPass());
  client->close();
  ASSERT_TRUE(logHas(1));
  second->close();
  ASSERT_TRUE(logHas(2));
  EXPECT_TRUE(sessionsRows().empty());

  const auto log = logRows("SESSIONID, IPADDR, USERID, PROGRAM, ACCOUNTID, NOTE, STARTDATE, STARTTIME, ENDDATE, ENDTIME");
  EXPECT_EQ(text(log[0][0]), client->sessionName());
  EXPECT_EQ(text(log[0][1]), "127.0.0.1");
  EXPECT_EQ(text(log[0][2]), folder.logins().searchId);
  EXPECT_EQ(text(log[0][3]), "Search Utility");
  EXPECT_EQ(text(log[0][5]), "");
  // Start date and time are carried into LOG unchanged from the SESSIONS row.
  EXPECT_EQ(log[0][6], rows[0][5]);
  EXPECT_EQ(log[0][7], rows[0][6]);
  EXPECT_GE(std::get<data::Date>(log[0][8]), before.date);
  EXPECT_FALSE(data::isNull(log[0][9]));
  EXPECT_EQ(text(log[1][3]), "Admin Program");
}

TEST_F(SessionLogTest, QuotesInValuesAreStoredAsTyped) {
  // The doubled quotes store o'brien and it's, so the login must match them as typed.
  execute(folder.libraryDb(), "UPDATE OPTIONS SET ADMIN_ID = 'o''brien', ADMIN_PASS = 'it''s'");
  start();
  auto client = connect("Lo'brien", "it's");
  const auto rows = sessionsRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(text(rows[0][2]), "o'brien");
  client->close();
  ASSERT_TRUE(logHas(1));
  EXPECT_EQ(text(logRows()[0][2]), "o'brien");
}

TEST_F(SessionLogTest, AClientThatDisappearsMidCallEndsItsSession) {
  start();
  auto client = connect("L" + admin(), adminPass());
  ASSERT_EQ(sessionsRows().size(), 1u);

  // A stream argument that breaks off half way: the client's connection
  // is cut while the server is still reading the call.
  struct CutSource : rpc::ByteSource {
    std::uint16_t serverPort;
    int reads = 0;
    explicit CutSource(std::uint16_t port) : serverPort(port) {}
    std::size_t read(char* data, std::size_t size) override {
      // The first three reads fill the buffer with 'x'. The fourth cuts the connection and throws,
      // so the server has received only part of the argument.
      if (++reads > 3) {
        cutConnectionsTo(serverPort);
        throw std::runtime_error("the client went away");
      }
      std::fill(data, data + size, 'x');
      return size;
    }
  };
  // The call fails on the client side. The server must still end the session: its row moves to
  // LOG, SESSIONS is empty and no live session remains.
  EXPECT_ANY_THROW(client->call("EchoString", {rpc::Arg::stream(std::make_shared<CutSource>(server->port()))}));
  ASSERT_TRUE(logHas(1));
  EXPECT_TRUE(sessionsRows().empty());
  EXPECT_TRUE(eventually([&] { return server->sessions().count() == 0; }));
}

TEST_F(SessionLogTest, CancelledSessionsCloseOnePerTick) {
  start();
  auto a = connect("L" + admin(), adminPass());
  auto b = connect("I" + folder.logins().ioId, folder.logins().ioPass);
  auto c = connect("L" + admin(), adminPass());
  // Marks a and b but not c.
  execute(folder.servlogDb(), "UPDATE SESSIONS SET CANCEL = 'Y' WHERE SESSIONID IN ('" + a->sessionName() +
                                  "', '" + b->sessionName() + "')");

  // Calling the handler directly runs one housekeeping tick synchronously. Each tick closes one
  // marked session, and which of the two goes first is not fixed.
  server->Timer1Timer();
  auto log = logRows();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(text(log[0][5]), "cancelled");
  const std::string first = text(log[0][0]);
  ASSERT_TRUE(first == a->sessionName() || first == b->sessionName());
  // The live session count drops from 3 to 2 asynchronously, after the tick has already written
  // LOG.
  ASSERT_TRUE(eventually([&] { return server->sessions().count() == 2; }));

  server->Timer1Timer();
  log = logRows();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(text(log[1][5]), "cancelled");
  EXPECT_NE(text(log[1][0]), first);
  ASSERT_TRUE(eventually([&] { return server->sessions().count() == 1; }));

  // The cancelled clients are gone; their ends add no second row.
  EXPECT_ANY_THROW(a->call("EchoString", {rpc::Arg::text("x")}));
  EXPECT_EQ(c->call("EchoString", {rpc::Arg::text("x")}).result.asText(), "x");
  c->close();
  // c's own close adds the third row, with an empty note, so neither cancelled session wrote a
  // second row.
  ASSERT_TRUE(logHas(3));
  EXPECT_EQ(text(logRows()[2][0]), c->sessionName());
  EXPECT_EQ(text(logRows()[2][5]), "");
  EXPECT_TRUE(server->Timer1.enabled());
}

TEST_F(SessionLogTest, AMarkedRowWithoutSessionNameDoesNotBlockCancelling) {
  start();
  // Rows stored before the session's own, so a plain scan meets them first.
  execute(folder.servlogDb(), "INSERT INTO SESSIONS (SESSIONID, USERID, CANCEL) VALUES (NULL, 'ghost', 'Y')");
  execute(folder.servlogDb(), "INSERT INTO SESSIONS (SESSIONID, USERID, CANCEL) VALUES ('', 'ghost', 'Y')");
  auto client = connect("L" + admin(), adminPass());
  execute(folder.servlogDb(), "UPDATE SESSIONS SET CANCEL = 'Y' WHERE SESSIONID = '" + client->sessionName() + "'");
  server->Timer1Timer();
  const auto log = logRows();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(text(log[0][0]), client->sessionName());
  EXPECT_EQ(text(log[0][5]), "cancelled");
}

TEST_F(SessionLogTest, ATickWhileBusyDoesNothing) {
  start();
  auto client = connect("L" + admin(), adminPass());
  execute(folder.servlogDb(), "UPDATE SESSIONS SET CANCEL = 'Y'");
  {
    // For the guard's scope the timer counts as busy, and a tick then returns without closing the
    // marked session.
    container::HousekeepingTimer::BusyGuard busy(server->Timer1);
    server->Timer1Timer();
    EXPECT_TRUE(logRows().empty());
    EXPECT_TRUE(server->Timer1.enabled());
  }
  // With the guard gone, the same call logs the marked session.
  server->Timer1Timer();
  EXPECT_EQ(logRows().size(), 1u);
}

// A backup or restore run by a housekeeping tick can take minutes: sessions
// that end meanwhile are logged at once, not held up until the tick ends.
// The backup tool here waits until the test lets it go on.
TEST_F(SessionLogTest, ASessionEndingWhileATickRunsABackupIsLoggedAtOnce) {
  start();
  TempDir tools("ostrel-held-gbak");
  const fs::path started = tools.path() / "started", release = tools.path() / "release";
  const fs::path gbak = tools.path() / methods::kGbakName;
  writeFile(gbak, "#!/bin/sh\ntouch '" + started.string() + "'\nwhile [ ! -e '" + release.string() +
                      "' ]; do sleep 0.05; done\nexit 1\n");
  ::chmod(gbak.c_str(), 0755);
  // Points the tools folder at the temp dir, so the tick's backup runs the script above.
  methods::MainAccount()->modifyFolders([&](methods::Folders& f) { f.FirebirdBinDir = tools.path().string() + "/"; });
  // Asks for a backup of db.fdb on the next tick.
  writeFile(folder.path() / "ostrel_br.ini", "[db.fdb]\r\nBackup=y\r\n");

  auto client = connect("L" + admin(), adminPass());
  // Runs the tick on its own thread, because it blocks inside the script until `release` appears.
  std::thread tick([&] { server->Timer1Timer(); });
  const bool toolRuns = eventually([&] { return fs::exists(started); });
  client->close();
  // Checked while the script is still blocked. If the tool never started, the short-circuit skips
  // the LOG checks.
  const bool logged = toolRuns && logHas(1) && sessionsRows().empty();
  // The release must come before the join, or the join would wait forever on the blocked script.
  writeFile(release, "");
  tick.join();
  ASSERT_TRUE(toolRuns) << "the tick did not run the backup";
  EXPECT_TRUE(logged) << "the ended session waited for the tick's backup";
  // The tick sets Backup back to n even though the tool exited with status 1.
  EXPECT_EQ(readFile(folder.path() / "ostrel_br.ini"), "[db.fdb]\r\nBackup=n\r\n");
}

TEST_F(SessionLogTest, SessionTimeoutEndsSessionsIdleForLongerThanItsMinutes) {
  struct Case {
    std::string timeout;
    bool idleEnds;
  };
  // With 200 ms units, "1" is 200 ms, which the 500 ms idle wait exceeds. "100000" is 20000 s,
  // which is never reached. "-5" ends nothing.
  const std::vector<Case> cases{{"1", true}, {"-5", false}, {"100000", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeout);
    // Globals are rebuilt for each case so the previous server's options do not carry over.
    methods::resetServerGlobals();
    methods::setAppDir(folder.dir());
    methods::InitDataFolders();
    writeOptions({"SessionTimeout=" + c.timeout});
    container::ContainerSettings settings;
    settings.bindAddress = "127.0.0.1";
    settings.housekeepingPeriod = std::chrono::hours(1);
    settings.sessionTimeoutUnit = std::chrono::milliseconds(200);  // "minutes" of 200 ms
    server = std::make_unique<container::TLibServer>(settings);
    auto idle = connect("L" + admin(), adminPass());
    auto busy = connect("L" + admin(), adminPass());
    // 500 ms is 2.5 "minutes", while busy's call below resets its idle time just before the tick.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    busy->call("EchoString", {rpc::Arg::text("x")});  // active just now
    server->Timer1Timer();
    if (c.idleEnds) {
      EXPECT_TRUE(eventually([&] { return server->sessions().count() == 1; }));
      EXPECT_ANY_THROW(idle->call("EchoString", {rpc::Arg::text("x")}));
      EXPECT_TRUE(eventually([&] { return logRows().size() == 1; }));  // its history is kept
    } else {
      EXPECT_EQ(server->sessions().count(), 2u);
      EXPECT_EQ(idle->call("EchoString", {rpc::Arg::text("x")}).result.asText(), "x");
    }
    EXPECT_EQ(busy->call("EchoString", {rpc::Arg::text("y")}).result.asText(), "y");
    idle.reset();
    busy.reset();
    server.reset();
    // Empties LOG so the next case counts its rows from zero.
    execute(folder.servlogDb(), "DELETE FROM LOG");
  }
}

TEST_F(SessionLogTest, AccountIdColumnsAreAddedOnce) {
  // A fresh log database has no ACCOUNTID in either table.
  ASSERT_FALSE(hasAccountId("LOG"));
  ASSERT_FALSE(hasAccountId("SESSIONS"));
  start();
  ASSERT_EQ(server->startupError(), "");
  EXPECT_TRUE(server->isAccountid());
  EXPECT_TRUE(hasAccountId("LOG"));
  EXPECT_TRUE(hasAccountId("SESSIONS"));
  const auto type = query(folder.servlogDb(),
                          "SELECT f.RDB$FIELD_LENGTH, f.RDB$CHARACTER_LENGTH FROM RDB$RELATION_FIELDS r "
                          "JOIN RDB$FIELDS f ON f.RDB$FIELD_NAME = r.RDB$FIELD_SOURCE "
                          "WHERE r.RDB$RELATION_NAME = 'LOG' AND r.RDB$FIELD_NAME = 'ACCOUNTID'");
  ASSERT_EQ(type.size(), 1u);
  EXPECT_EQ(text(type[0][1]), "80");
  server.reset();

  // LOG has it: no ALTER runs, even though SESSIONS lacks it now.
  execute(folder.servlogDb(), "ALTER TABLE SESSIONS DROP ACCOUNTID");
  start();
  EXPECT_EQ(server->startupError(), "");
  EXPECT_FALSE(hasAccountId("SESSIONS"));
  server.reset();

  // LOG lacks it and SESSIONS has it: the first ALTER fails and ends the start-up.
  execute(folder.servlogDb(), "ALTER TABLE LOG DROP ACCOUNTID");
  // SESSIONS already has the column, so adding it there fails.
  execute(folder.servlogDb(), "ALTER TABLE SESSIONS ADD ACCOUNTID VARCHAR(80)");
  start();
  EXPECT_NE(server->startupError(), "");
  EXPECT_FALSE(server->isListening());
  EXPECT_FALSE(server->isAccountid());
  EXPECT_FALSE(hasAccountId("LOG"));
}

TEST_F(SessionLogTest, StartUpMovesSessionsOfAnEndedServerIntoTheHistory) {
  // A log that an earlier run of the server has prepared.
  for (const char* table : {"SESSIONS", "LOG"})
    execute(folder.servlogDb(), std::string("ALTER TABLE ") + table + " ADD ACCOUNTID VARCHAR(80)");
  execute(folder.servlogDb(),
          "INSERT INTO SESSIONS (SESSIONID, IPADDR, USERID, PROGRAM, STARTDATE, STARTTIME, ACCOUNTID) "
          "VALUES ('old1', '10.0.0.7', 'x', 'Admin Program', '2026-01-02', '09:15', 'acme')");
  execute(folder.servlogDb(), "INSERT INTO SESSIONS (SESSIONID, USERID) VALUES ('old2', 'y')");
  // A row with no session name is left in SESSIONS. The named rows old1 and old2 move to LOG with
  // the server-ended note.
  execute(folder.servlogDb(), "INSERT INTO SESSIONS (SESSIONID, USERID) VALUES (NULL, 'kept')");
  start();
  ASSERT_EQ(server->startupError(), "");
  const auto rows = sessionsRows("USERID");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(text(rows[0][0]), "kept");

  const auto log = logRows("SESSIONID, IPADDR, USERID, PROGRAM, STARTDATE, STARTTIME, ACCOUNTID, NOTE, ENDDATE");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(text(log[0][0]), "old1");
  EXPECT_EQ(text(log[0][1]), "10.0.0.7");
  EXPECT_EQ(text(log[0][2]), "x");
  EXPECT_EQ(text(log[0][3]), "Admin Program");
  EXPECT_EQ(log[0][4], data::Value(data::Date{2026, 1, 2}));
  EXPECT_EQ(text(log[0][6]), "acme");
  EXPECT_EQ(text(log[0][7]), container::kServerEndedNote);
  EXPECT_TRUE(std::holds_alternative<data::Date>(log[0][8]));  // the restart's date
  EXPECT_EQ(text(log[1][0]), "old2");
}

TEST_F(SessionLogTest, AnUnreachableLogEndsTheStartUp) {
  // Moving the log database away makes it unreachable at start-up, so the server neither listens
  // nor enables its timer.
  fs::rename(folder.servlogDb(), folder.path() / "elsewhere.fdb");
  start();
  EXPECT_NE(server->startupError(), "");
  EXPECT_FALSE(server->isListening());
  EXPECT_FALSE(server->Timer1.enabled());
}

}  // namespace
}  // namespace ostrel::test
