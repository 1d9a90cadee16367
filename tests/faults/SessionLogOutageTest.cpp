// The session log database cut off while the server runs, then back: the
// server stays up, refuses new logins with a clear error while it cannot
// record them, keeps serving the sessions it has, and catches up without
// a restart: sessions that ended meanwhile move into LOG, new logins get
// their SESSIONS rows, and the housekeeping tick works again.
//
// The log is cut off by `gfix -shut full -force 0` on servlog.fdb, later
// `gfix -online` (the log is always opened embedded, in the program
// folder's db/): every attachment is ended and no new one is allowed.

#include <algorithm>
#include <map>
#include <sstream>

#include "tests/server/container/ContainerFixture.h"
#include "tests/support/ChildProcess.h"

namespace ostrel::test {
namespace {

class SessionLogOutageTest : public ContainerFixture {
 protected:
  void cutLogOff() { gfix({"-shut", "full", "-force", "0"}); }
  void bringLogBack() { gfix({"-online"}); }

  void gfix(const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv{"gfix"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    argv.push_back(folder.servlogDb().string());
    const ChildResult result = runChild(argv);
    ASSERT_EQ(result.exitCode, 0) << result.output;
  }

  std::unique_ptr<rpc::Client> login() const { return connect("L" + admin(), adminPass()); }

  // How many LOG rows each session id has.
  std::map<std::string, int> logCounts() const {
    std::map<std::string, int> counts;
    for (const data::Row& row : logRows("SESSIONID")) ++counts[text(row[0])];
    return counts;
  }

  static std::string echo(rpc::Client& client, const std::string& word) {
    return client.call("EchoString", {rpc::Arg::text(word)}).result.asText();
  }

  static std::size_t libraryRows(rpc::Client& client) {
    client.call("ExecSQL", {rpc::Arg::text("SELECT IDNO FROM LIBRARY")});
    return client.fetchProvider("DataSetProvider1").rows.size();
  }

  // SESSIONS as a client reads it through the session log method.
  static std::string sessionsSeenBy(rpc::Client& client) {
    client.call("ExecServlog", {rpc::Arg::text("SELECT COUNT(*) FROM SESSIONS")});
    return data::valueToText(client.fetchProvider("DataSetProviderLog").rows.at(0).at(0));
  }

  static std::size_t linesContaining(const std::string& text, const std::string& part) {
    std::istringstream lines(text);
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line);)
      if (line.find(part) != std::string::npos) ++count;
    return count;
  }
};

TEST_F(SessionLogOutageTest, TheServerCatchesUpOnceTheLogIsBack) {
  start();
  ASSERT_EQ(server->startupError(), "");
  constexpr std::size_t kEndingDuringOutage = 5;
  auto staying = login();
  auto cancelledLater = login();
  std::vector<std::unique_ptr<rpc::Client>> ending;
  std::vector<std::string> endedIds;
  for (std::size_t i = 0; i < kEndingDuringOutage; ++i) {
    ending.push_back(login());
    endedIds.push_back(ending.back()->sessionName());
  }
  ASSERT_EQ(sessionsRows().size(), 2 + kEndingDuringOutage);
  const std::size_t libraryBefore = libraryRows(*staying);
  EXPECT_EQ(sessionsSeenBy(*staying), std::to_string(2 + kEndingDuringOutage));

  ::testing::internal::CaptureStderr();
  cutLogOff();

  // Open sessions go on with work that does not need the log.
  EXPECT_EQ(echo(*staying, "during"), "during");
  EXPECT_EQ(libraryRows(*staying), libraryBefore);
  // A call that reads the log fails, and the session goes on.
  EXPECT_THROW(sessionsSeenBy(*staying), rpc::RpcError);
  EXPECT_EQ(echo(*staying, "after a failed call"), "after a failed call");

  // A login cannot be recorded: it is refused, and says why.
  constexpr int kRefusedLogins = 6;
  for (int i = 0; i < kRefusedLogins; ++i) {
    const std::string why = refusal("L" + admin(), adminPass());
    EXPECT_NE(why.find("session log"), std::string::npos) << why;
  }

  // Sessions end together while their rows cannot be moved (a connection
  // counts until its disconnect handler is done); ticks come and go.
  for (auto& client : ending) client->close();
  ASSERT_TRUE(eventually([&] { return server->DSServer1.connectionCount() == 2; }));
  // The tick's other work goes on: a backup asked for now is made.
  const auto requests = folder.path() / "ostrel_br.ini";
  writeFile(requests, "[db.fdb]\r\nBackup=y\r\n");
  for (int i = 0; i < 3; ++i) server->Timer1Timer();
  EXPECT_EQ(readFile(requests), "[db.fdb]\r\nBackup=n\r\n");
  EXPECT_TRUE(server->isListening());
  EXPECT_TRUE(server->Timer1.enabled());
  EXPECT_EQ(echo(*staying, "still"), "still");

  bringLogBack();
  const std::string outageOutput = ::testing::internal::GetCapturedStderr();
  std::cerr << outageOutput;
  // The container reports the outage, but not once per refused login,
  // failed end and tick (the transport's own line per refused login stays:
  // its login throttle bounds those).
  EXPECT_EQ(linesContaining(outageOutput, "ostrel: the session log"), 1u) << outageOutput;
  EXPECT_EQ(linesContaining(outageOutput, "ostrel: "), 1u) << outageOutput;

  // The next tick moves the sessions that ended meanwhile into LOG.
  server->Timer1Timer();
  auto counts = logCounts();
  for (const std::string& id : endedIds) EXPECT_EQ(counts[id], 1) << id;

  // New logins are recorded again.
  auto afterwards = login();
  EXPECT_EQ(sessionsRows().size(), 3u);
  EXPECT_EQ(sessionsSeenBy(*staying), "3");

  // Cancelling through the log works again.
  execute(folder.servlogDb(),
          "UPDATE SESSIONS SET CANCEL = 'Y' WHERE SESSIONID = '" + cancelledLater->sessionName() + "'");
  server->Timer1Timer();
  ASSERT_TRUE(eventually([&] { return server->sessions().count() == 2; }));

  const std::string stayingId = staying->sessionName();
  const std::string afterwardsId = afterwards->sessionName();
  staying->close();
  afterwards->close();
  ASSERT_TRUE(eventually([&] { return sessionsRows().empty(); }));

  // Exactly one LOG row for every session that got a SESSIONS row.
  counts = logCounts();
  EXPECT_EQ(counts.size(), 3 + kEndingDuringOutage);
  std::vector<std::string> everyId = endedIds;
  everyId.insert(everyId.end(), {stayingId, cancelledLater->sessionName(), afterwardsId});
  for (const std::string& id : everyId) EXPECT_EQ(counts[id], 1) << id;
  EXPECT_TRUE(server->Timer1.enabled());
}


}  // namespace
}  // namespace ostrel::test
