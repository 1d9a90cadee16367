// Hosted accounts over TCP: each session works for the account its login
// named, whatever other clients send; refused logins change nothing.

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include "server/core/AccountRegistry.h"
#include "tests/server/container/ContainerFixture.h"

namespace fs = std::filesystem;

namespace ostrel::test {
namespace {

class AccountTest : public ContainerFixture {
 protected:
  // Whether the server runs in hosted mode (IsTavenorHosted=Y).
  virtual bool hosted() const { return true; }

  // Accounts "acme" and "beta" from the account template, each with its own
  // admin password and a marked row; the main library is marked too. A
  // hosted server.
  void SetUp() override {
    ContainerFixture::SetUp();
    execute(folder.libraryDb(), "INSERT INTO LIBRARY (IDNO, TITLE) VALUES (0, 'main-mark')");
    for (const char* account : {"acme", "beta"}) {
      const fs::path dir = folder.path() / account;
      fs::create_directories(dir);
      for (const char* sub : {"db", "data"})
        fs::copy(folder.paths().accountTemplate / sub, dir / sub, fs::copy_options::recursive);
      const fs::path db = dir / "db" / "db.fdb";
      execute(db, std::string("UPDATE OPTIONS SET ADMIN_PASS = '") + account + "-pass'");
      execute(db, std::string("INSERT INTO LIBRARY (IDNO, TITLE) VALUES (0, '") + account + "-mark')");
    }
    writeOptions(hosted() ? std::vector<std::string>{"IsTavenorHosted=Y"} : std::vector<std::string>{});
    start();
    ASSERT_EQ(server->startupError(), "");
  }

  std::unique_ptr<rpc::Client> login(const std::string& account) const {
    return connect("L" + admin(), account.empty() ? adminPass() : account + "-pass", account);
  }

  // The account whose library the session reads ("main" for the main one).
  static std::string markOf(rpc::Client& client) {
    client.call("ExecSQL", {rpc::Arg::text("SELECT TITLE FROM LIBRARY WHERE TITLE LIKE '%-mark'")});
    const data::DataPacket rows = client.fetchProvider("DataSetProvider1");
    if (rows.rows.size() != 1) return "rows: " + std::to_string(rows.rows.size());
    const std::string title = data::valueToText(rows.rows[0][0]);
    return title.substr(0, title.find("-mark"));
  }

  std::string dataRootOf(rpc::Client& client) const {
    return client.call("GetDataDirRoot", {}).result.asText();
  }

  // Content and modification time of every connection file of the folder.
  std::map<std::string, std::pair<std::string, fs::file_time_type>> connectionFiles() const {
    std::map<std::string, std::pair<std::string, fs::file_time_type>> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder.path()))
      if (entry.path().extension() == ".ini")
        files[entry.path().string()] = {readFile(entry.path()), fs::last_write_time(entry.path())};
    return files;
  }
};

TEST_F(AccountTest, FirstCallsAfterOtherLoginsSeeTheSessionsOwnAccount) {
  auto acme = login("acme");
  auto beta = login("beta");
  // Between the logins and the first calls: refusals naming the other
  // accounts and an account that does not exist.
  EXPECT_NE(refusal("L" + admin(), "acme-pass", "beta"), "");
  EXPECT_NE(refusal("L" + admin(), "wrong", "acme"), "");
  EXPECT_NE(refusal("L" + admin(), adminPass(), "nosuch"), "");
  auto plain = login("");

  EXPECT_EQ(markOf(*acme), "acme");
  EXPECT_EQ(dataRootOf(*acme), folder.dir() + "acme/data/");
  EXPECT_EQ(markOf(*beta), "beta");
  EXPECT_EQ(dataRootOf(*beta), folder.dir() + "beta/data/");
  EXPECT_EQ(markOf(*plain), "main");
  EXPECT_EQ(dataRootOf(*plain), folder.dir() + "data/");

  // A client naming no account still gets the main library and its pairs.
  EXPECT_EQ(refusal("L" + admin(), adminPass()), "");
  EXPECT_NE(refusal("L" + admin(), "acme-pass"), "");
  auto later = login("");
  EXPECT_EQ(markOf(*later), "main");

  const auto rows = sessionsRows("ACCOUNTID");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(text(rows[0][0]), "acme");
  EXPECT_EQ(text(rows[1][0]), "beta");
  EXPECT_EQ(text(rows[2][0]), "");
}

TEST_F(AccountTest, RefusedLoginsChangeNoAccountValueOrFile) {
  auto acme = login("acme");  // acme's context exists; beta's does not
  const auto mainLogins = methods::MainAccount()->logins();
  const auto acmeLogins = methods::FindAccount("acme")->logins();
  const auto mainFolders = methods::MainAccount()->folders();
  const auto files = connectionFiles();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a rewrite would show in the times

  // A wrong password for a real account and an id that names no account
  // get one and the same refusal.
  const std::string wrongPassword = refusal("L" + admin(), "wrong", "acme");
  EXPECT_NE(wrongPassword.find("Login refused"), std::string::npos) << wrongPassword;
  // An id that no account can have (not an account id, or a folder of the
  // server's own) is refused with that reason, which tells nothing about
  // the accounts that exist.
  struct Case {
    std::string account, password;
    bool wellFormed;
  } cases[] = {
      {"beta", "acme-pass", true},      {"acme", adminPass(), true},      {"nosuch", adminPass(), true},
      {"blank_db", adminPass(), false}, {"data", adminPass(), false},     {"db", adminPass(), false},
      {"firebird", adminPass(), false}, {"../acme", "acme-pass", false},  {"acme/..", adminPass(), false},
      {"/tmp", adminPass(), false},     {std::string(5000, 'q'), adminPass(), false},
  };
  // Nor does its timing: every refusal of an account login comes no
  // sooner than the refusal time, however soon its check ended.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.account.substr(0, 20));
    const auto began = std::chrono::steady_clock::now();
    const std::string refused = refusal("L" + admin(), c.password, c.account);
    if (c.wellFormed) {
      EXPECT_EQ(refused, wrongPassword);
    } else {
      EXPECT_TRUE(refused.find("account id") != std::string::npos || refused.find("server's own") != std::string::npos)
          << refused;
    }
    EXPECT_GE(std::chrono::steady_clock::now() - began, container::kAccountRefusalTime);
  }

  EXPECT_EQ(methods::MainAccount()->logins(), mainLogins);
  EXPECT_EQ(methods::FindAccount("acme")->logins(), acmeLogins);
  EXPECT_EQ(methods::MainAccount()->folders(), mainFolders);
  EXPECT_EQ(methods::FindAccount("beta"), nullptr);
  EXPECT_EQ(methods::FindAccount("nosuch"), nullptr);
  EXPECT_EQ(connectionFiles(), files);
  EXPECT_EQ(sessionsRows().size(), 1u);
  // The accepted session goes on with its own account.
  EXPECT_EQ(markOf(*acme), "acme");
}

TEST_F(AccountTest, UserLoginChangedReloadsOnlyTheCallersAccount) {
  auto acme = login("acme");
  const auto mainLogins = methods::MainAccount()->logins();
  acme->call("ExecSQLDirect", {rpc::Arg::text("UPDATE OPTIONS SET ADMIN_PASS = 'acme-new'")});
  acme->call("UserLoginChanged", {});
  EXPECT_EQ(methods::FindAccount("acme")->logins().AdminPass, "acme-new");
  EXPECT_EQ(methods::MainAccount()->logins(), mainLogins);
  EXPECT_EQ(refusal("L" + admin(), adminPass()), "");
  EXPECT_EQ(refusal("L" + admin(), "acme-new", "acme"), "");
  EXPECT_NE(refusal("L" + admin(), "acme-new"), "");
}

TEST_F(AccountTest, ParallelSessionsOfSeveralAccountsNeverReadAnotherAccount) {
  const std::vector<std::string> accounts = {"acme", "acme", "acme", "beta", "beta", "beta", "", ""};
  constexpr int kRounds = 12;
  std::atomic<int> crossReads{0}, reads{0}, failures{0};
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < accounts.size(); ++t) {
    threads.emplace_back([&, t] {
      const std::string& account = accounts[t];
      const std::string expected = account.empty() ? "main" : account;
      const std::string other = account == "acme" ? "beta" : "acme";
      try {
        auto session = login(account);
        for (int round = 0; round < kRounds; ++round) {
          // Neighbours log in, some with the wrong account, between calls.
          if (round % 3 == 0) {
            if (refusal("L" + admin(), expected + "-pass", other).empty()) ++crossReads;
          } else if (round % 3 == 1) {
            login(other)->close();
          }
          if (markOf(*session) != expected) ++crossReads;
          ++reads;
          if (round % 4 == 3) session = login(account);  // a fresh session's first call
        }
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
        ++failures;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(reads.load(), static_cast<int>(accounts.size()) * kRounds);
  EXPECT_EQ(crossReads.load(), 0);
}

// What admits a login is the same from the server's start on, hosted or
// not, whatever sessions came before: an account's own pairs for a login
// naming it, the main library's pairs for one naming none.
class AccountLoginRuleTest : public AccountTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool hosted() const override { return GetParam(); }
};

TEST_P(AccountLoginRuleTest, LoginsAreCheckedTheSameBeforeAndAfterOtherSessions) {
  auto checks = [&] {
    return std::vector<bool>{refusal("L" + admin(), "acme-pass", "acme").empty(),
                             refusal("L" + admin(), adminPass(), "acme").empty(),
                             refusal("L" + admin(), "beta-pass", "acme").empty(),
                             refusal("L" + admin(), adminPass()).empty(),
                             refusal("L" + admin(), "acme-pass").empty()};
  };
  const std::vector<bool> expected{true, false, false, true, false};
  EXPECT_EQ(checks(), expected);  // right after the start
  {
    auto acme = login("acme");
    auto beta = login("beta");
    EXPECT_EQ(markOf(*acme), "acme");  // each has made calls
    EXPECT_EQ(markOf(*beta), "beta");
    EXPECT_EQ(checks(), expected);  // while account sessions are open
  }
  EXPECT_EQ(checks(), expected);
}

INSTANTIATE_TEST_SUITE_P(Modes, AccountLoginRuleTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Hosted" : "NotHosted"; });

TEST_F(AccountTest, TheHostsOwnDatabasesServeTheMainLibrarysSessionsOnly) {
  execute(folder.usersDb(), "DELETE FROM USERS");
  auto acme = login("acme");
  auto plain = login("");
  const auto sessionsBefore = sessionsRows();

  // An account's session is refused every statement and every provider on
  // the accounts database, the session log and the web log.
  const std::pair<const char*, const char*> methods[] = {
      {"ExecSQLUsers", "DataSetProviderUsers"},
      {"ExecGetUsers", "DataSetProviderUsers"},
      {"ExecServlog", "DataSetProviderLog"},
      {"ExecWeblog", "DataSetProviderWeblog"},
  };
  for (const auto& [method, provider] : methods) {
    SCOPED_TRACE(method);
    try {
      acme->call(method, {rpc::Arg::text("UPDATE SESSIONS SET CANCEL = 'Y'")});
      ADD_FAILURE() << "accepted";
    } catch (const rpc::RemoteError& e) {
      EXPECT_NE(std::string(e.what()).find("belongs to the host"), std::string::npos) << e.what();
    }
    EXPECT_THROW(acme->fetchProvider(provider), rpc::RemoteError);
    data::Delta delta;
    EXPECT_THROW(acme->applyUpdates(provider, delta, 0), rpc::RemoteError);
  }
  EXPECT_FALSE(acme->call("ExecCreateUser", {rpc::Arg::text("gamma")}).result.asBoolean());
  EXPECT_FALSE(fs::exists(folder.path() / "gamma"));
  EXPECT_EQ(sessionsRows(), sessionsBefore);
  EXPECT_EQ(markOf(*acme), "acme");  // the session goes on

  // The main library's sessions keep them.
  plain->call("ExecServlog", {rpc::Arg::text("SELECT COUNT(*) FROM SESSIONS")});
  EXPECT_EQ(data::valueToText(plain->fetchProvider("DataSetProviderLog").rows.at(0).at(0)), "2");
  plain->call("ExecSQLUsers", {rpc::Arg::text("SELECT COUNT(*) FROM USERS")});
  EXPECT_EQ(data::valueToText(plain->fetchProvider("DataSetProviderUsers").rows.at(0).at(0)), "0");
}

}  // namespace
}  // namespace ostrel::test
