// Hostile account ids, user names and passwords at login, and hostile
// names for new accounts: no login names a folder outside the program
// folder or passes with altered credentials, a refused login makes no
// account and no session row, and a new account is a plain folder of the
// program folder or nothing.

#include <cctype>

#include "server/core/AccountRegistry.h"
#include "server/methods/AccountLogins.h"
#include "tests/probes/ProbeFixture.h"
#include "tests/probes/ProbeTable.h"

namespace fs = std::filesystem;

namespace ostrel::test {
namespace {

using rpc::Arg;
using namespace std::string_literals;

// An account id: 1 to 64 ASCII letters, digits, '_' and '-', beginning
// with a letter or a digit.
bool isAccountName(const std::string& name) {
  if (name.empty() || name.size() > 64 || !std::isalnum(static_cast<unsigned char>(name.front()))) return false;
  for (const char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  }
  return true;
}

class AccountProbe : public ProbeFixture {};

TEST_P(AccountProbe, LoginsAndNewAccountsStayInTheProgramFolder) {
  CaseCount count("account ids and logins");
  const std::size_t sessionsBefore = sessionsRows().size();
  std::vector<Hostile> ids = hostile();
  for (const std::string& near : {"acme/../acme"s, "./acme"s, "ACME"s, "acme "s, "acme\0x"s, "../program/acme"s,
                                  "udf"s, "db"s, "blank_db"s, "data"s, "firebird"s, "backup"s,
                                  "x') DROP TABLE DBS --"s, "Acme_West-2"s})
    ids.push_back({"account " + near, near, std::nullopt});

  // Logins: a hostile account id, user name or password is refused.
  for (const Hostile& h : ids) {
    if (h.text.empty()) continue;  // no account id: the main library
    count.add("login account id", 0);
    EXPECT_NE(refusal("L" + admin(), kAccountPass, h.text), "") << caseName("login account id", 0, h.label);
    EXPECT_NE(refusal("L" + admin(), adminPass(), h.text), "") << caseName("login account id", 0, h.label);
    EXPECT_EQ(methods::FindAccount(h.text), nullptr) << h.label;
  }
  for (const Hostile& h : hostile()) {
    count.add("login user", 0);
    EXPECT_NE(refusal(h.text, adminPass()), "") << caseName("login user", 0, h.label);
    count.add("login password", 0);
    EXPECT_NE(refusal("L" + admin(), h.text), "") << caseName("login password", 0, h.label);
    EXPECT_NE(refusal("L" + admin(), h.text, kAccount), "") << caseName("login password", 0, h.label);
    if (h.text.empty()) continue;
    // Appended to the right name or password, as a NUL would cut them.
    EXPECT_NE(refusal("L" + admin() + h.text, adminPass()), "") << caseName("login user", 0, h.label);
    EXPECT_NE(refusal("L" + admin(), adminPass() + h.text), "") << caseName("login password", 0, h.label);
  }
  EXPECT_EQ(sessionsRows().size(), sessionsBefore);

  // New accounts are the host's to make: an account's session makes none,
  // and the main library's session makes plain names folders of the
  // program folder.
  if (hosted()) {
    count.add("ExecCreateUser", 0);
    EXPECT_FALSE(callBool(*prober, "ExecCreateUser", {Arg::text("newacct")}));
    EXPECT_FALSE(fs::exists(folder.path() / "newacct"));
  }
  std::unique_ptr<rpc::Client> host = hosted() ? login(false) : nullptr;
  rpc::Client& creator = hosted() ? *host : *prober;
  std::vector<std::string> made;
  for (const Hostile& h : ids) {
    const bool plain = isAccountName(h.text) && !fs::exists(folder.path() / h.text);
    const bool reserved = h.text == "db" || h.text == "blank_db" || h.text == "data" || h.text == "firebird" ||
                          h.text == "backup" || h.text == "restore" || h.text == "udf";
    count.add("ExecCreateUser", 0);
    if (isAccountName(h.text) || h.text.empty()) {
      EXPECT_EQ(callBool(creator, "ExecCreateUser", {Arg::text(h.text)}), plain && !reserved)
          << caseName("ExecCreateUser", 0, h.label);
    } else {
      // Anything else is no account id, and the error says so.
      EXPECT_NE(callError(creator, "ExecCreateUser", {Arg::text(h.text)}).find("account id"), std::string::npos)
          << caseName("ExecCreateUser", 0, h.label);
    }
    if (plain && !reserved) {
      EXPECT_TRUE(fs::is_directory(folder.path() / h.text / "db")) << h.label;
      made.push_back(h.text);
      allowChangesBelow(h.text + "/");
    }
  }
  ASSERT_FALSE(made.empty());

  // A new account logs in and is recorded as named; one whose name holds
  // quotes and SQL is no account id and was refused above.
  const std::string newName = "Acme_West-2";
  ASSERT_NE(std::find(made.begin(), made.end(), newName), made.end());
  // It has login pairs of its own, which the host finds in its file.
  const std::string pairs = readFile(methods::AccountLoginsFile(folder.dir(), newName));
  auto pairValue = [&pairs](const std::string& key) {
    const std::size_t at = pairs.find("\n" + key + "=");
    if (at == std::string::npos) return std::string();
    const std::size_t begin = at + key.size() + 2;
    return pairs.substr(begin, pairs.find('\n', begin) - begin);
  };
  EXPECT_NE(refusal("L" + admin(), adminPass(), newName), "") << "the host's pair opens the new account";
  auto account = connect("L" + pairValue("ADMIN_ID"), pairValue("ADMIN_PASS"), newName);
  EXPECT_EQ(account->call("GetDataDirRoot", {}).result.asText(), (folder.path() / newName / "data").string() + "/");
  const std::vector<data::Row> rows = sessionsRows("ACCOUNTID");
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(text(rows.back()[0]), newName);
  account->close();
  if (host) host->close();
  EXPECT_FALSE(query(folder.libraryDb(), "SELECT COUNT(*) FROM DBS").empty());
  expectNothingElseChanged();
}

INSTANTIATE_TEST_SUITE_P(Accounts, AccountProbe, ::testing::Values(Prober::Main, Prober::Hosted), proberName);

}  // namespace
}  // namespace ostrel::test
