// Hosted accounts: a client naming an account switches the process to the
// account's folders and is checked against that account's own login pairs.

#include <filesystem>

#include "tests/server/container/ContainerFixture.h"

namespace fs = std::filesystem;

namespace ostrel::test {
namespace {

class AccountTest : public ContainerFixture {
 protected:
  // Makes account "acme" from the account template, with its own admin
  // password, and starts a hosted server.
  void SetUp() override {
    ContainerFixture::SetUp();
    const fs::path account = folder.path() / "acme";
    fs::create_directories(account);
    for (const char* sub : {"db", "data"})
      fs::copy(folder.paths().accountTemplate / sub, account / sub, fs::copy_options::recursive);
    acmeDb = account / "db" / "db.fdb";
    execute(acmeDb, "UPDATE OPTIONS SET ADMIN_PASS = 'acme-pass'");
    writeOptions({"IsTavenorHosted=Y"});
    start();
    ASSERT_EQ(server->startupError(), "");
  }

  fs::path acmeDb;
};

TEST_F(AccountTest, SwitchesToTheAccountAndChecksItsOwnPairs) {
  auto client = connect("L" + admin(), "acme-pass", "acme");
  const methods::Folders f = methods::currentFolders();
  EXPECT_EQ(f.AccountSubDir, "acme/");
  EXPECT_EQ(f.DbFilesDir, folder.dir() + "acme/db/");
  EXPECT_EQ(f.DataDbDir, folder.dir() + "acme/data/db/");
  EXPECT_EQ(methods::programLogins().AdminPass, "acme-pass");
  const auto rows = sessionsRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(text(rows[0][4]), "acme");

  // The main library's password is not the account's.
  EXPECT_NE(refusal("L" + admin(), adminPass(), "acme"), "");
  EXPECT_EQ(sessionsRows().size(), 1u);

  // A client without an account keeps the account's folders and pairs.
  EXPECT_EQ(refusal("L" + admin(), "acme-pass"), "");
  EXPECT_EQ(methods::currentFolders().AccountSubDir, "");
  EXPECT_EQ(methods::currentFolders().DbFilesDir, folder.dir() + "acme/db/");
  EXPECT_NE(refusal("L" + admin(), adminPass()), "");

  const std::string name = client->sessionName();
  client->close();
  ASSERT_TRUE(eventually([&] { return logRows().size() == 2; }));
  const auto log = query(folder.servlogDb(), "SELECT ACCOUNTID FROM LOG WHERE SESSIONID = '" + name + "'");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(text(log[0][0]), "acme");
}

TEST_F(AccountTest, AccountNamesThatAreNotPlainFolderNamesAreRefused) {
  const methods::Folders before = methods::currentFolders();
  for (const std::string id : {"../acme", "acme/..", "..", ".", "acme/sub", "a\\b", "c:acme", "/tmp"}) {
    SCOPED_TRACE(id);
    EXPECT_NE(refusal("L" + admin(), "acme-pass", id), "");
    EXPECT_NE(refusal("L" + admin(), adminPass(), id), "");
  }
  EXPECT_EQ(methods::currentFolders(), before);
  EXPECT_TRUE(sessionsRows().empty());
}

TEST(AccountNameTest, PlainFolderNames) {
  EXPECT_TRUE(container::IsPlainAccountName("acme"));
  EXPECT_TRUE(container::IsPlainAccountName("acme.2"));
  EXPECT_TRUE(container::IsPlainAccountName("..acme"));
  for (const std::string& id : std::vector<std::string>{"", ".", "..", "a/b", "a\\b", "a:b", "a\nb", std::string("a\0b", 3)})
    EXPECT_FALSE(container::IsPlainAccountName(id)) << id;
}

}  // namespace
}  // namespace ostrel::test
