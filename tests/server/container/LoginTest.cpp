// Logins over TCP: program codes and login pairs, labels in SESSIONS,
// pairs that were never set, and NoAuthCheck in hosted mode; with the
// library embedded and on a Firebird server.

#include "tests/server/container/ContainerFixture.h"

namespace ostrel::test {
namespace {

class LoginTest : public InBothDatabaseModes<ContainerFixture> {};

TEST_P(LoginTest, ProgramCodesAndPairs) {
  start();
  ASSERT_EQ(server->startupError(), "");
  const auto& l = folder.logins();
  struct Case {
    std::string user, password;
    bool accepted;
    std::string label;
    std::string userId = {};  // in SESSIONS; empty: the name after its first byte
  };
  const std::vector<Case> cases{
      {"L" + l.adminId, l.adminPass, true, "Admin Program"},
      {"I" + l.adminId, l.adminPass, true, "IO Utility"},
      {"X" + l.adminId, l.adminPass, true, ""},
      {"\u00e9" + l.adminId, l.adminPass, true, "", l.adminId},  // a code beyond ASCII is one character
      {"\u20ac" + l.adminId, l.adminPass, true, "", l.adminId},
      {"I" + l.ioId, l.ioPass, true, "IO Utility"},
      {"A" + l.addId, l.addPass, true, "Add Utility"},
      {"A" + l.adminId, l.adminPass, true, "Add Utility"},
      {"S" + l.searchId, l.searchPass, true, "Search Utility"},
      {"i" + l.ioId, l.ioPass, false, ""},        // codes keep their case
      {"L" + l.ioId, l.ioPass, false, ""},        // the IO pair is for "I" only
      {"A" + l.searchId, l.searchPass, false, ""},
      {"S" + l.addId, l.addPass, false, ""},
      {"L" + l.adminId, l.adminPass + "x", false, ""},
      {"L" + l.adminId, "", false, ""},
      {"L", "", false, ""},
      {"", "", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    std::unique_ptr<rpc::Client> client;
    try {
      client = connect(c.user, c.password);
    } catch (const rpc::ConnectRefused&) {
    }
    ASSERT_EQ(client != nullptr, c.accepted);
    if (!client) continue;
    const auto rows = query(folder.servlogDb(), "SELECT USERID, PROGRAM FROM SESSIONS WHERE SESSIONID = '" +
                                                    client->sessionName() + "'");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(text(rows[0][0]), c.userId.empty() ? c.user.substr(1) : c.userId);
    EXPECT_EQ(text(rows[0][1]), c.label);
    client->close();
  }
}

TEST_P(LoginTest, APairNeverSetMatchesNothing) {
  execute(folder.libraryDb(), "UPDATE OPTIONS SET IO_ID = NULL, IO_PASS = NULL, SEARCH_ID = '', SEARCH_PASS = ''");
  start();
  EXPECT_NE(refusal("I", ""), "");
  EXPECT_NE(refusal("S", ""), "");
  EXPECT_EQ(refusal("L" + admin(), adminPass()), "");
}

TEST_P(LoginTest, WithoutAnOptionsRowNoLoginGetsIn) {
  execute(folder.libraryDb(), "DELETE FROM OPTIONS");
  start();
  ASSERT_EQ(server->startupError(), "");
  EXPECT_EQ(methods::MainAccount()->logins(), methods::ProgramLogins{});
  EXPECT_NE(refusal("L", ""), "");
  EXPECT_NE(refusal("X", ""), "");
  EXPECT_NE(refusal("", ""), "");
}

TEST_P(LoginTest, HostedModeStillChecksClientsWithoutAnAccount) {
  writeOptions({"IsTavenorHosted=Y"});
  start();
  ASSERT_TRUE(server->isTavenorHosted());
  ASSERT_TRUE(methods::NoAuthCheck());
  EXPECT_NE(refusal("L" + admin(), "wrong"), "");
  EXPECT_NE(refusal("", ""), "");
  EXPECT_EQ(refusal("L" + admin(), adminPass()), "");
}

TEST_P(LoginTest, ProgramCodeMWorksWithoutASessionRow) {
  start();
  auto client = connect("M" + admin(), adminPass());
  EXPECT_EQ(client->call("EchoString", {rpc::Arg::text("hi")}).result.asText(), "hi");
  EXPECT_TRUE(sessionsRows().empty());
  client->close();
  ASSERT_TRUE(eventually([&] { return server->sessions().count() == 0; }));
  // A second session's row reaching LOG shows the first one's disconnect is done.
  auto other = connect("L" + admin(), adminPass());
  other->close();
  ASSERT_TRUE(eventually([&] { return logRows().size() == 1; }));
  EXPECT_EQ(text(logRows()[0][3]), "Admin Program");
}

INSTANTIATE_TEST_SUITE_P(DatabaseModes, LoginTest, kBothDatabaseModes, databaseModeName);

}  // namespace
}  // namespace ostrel::test
