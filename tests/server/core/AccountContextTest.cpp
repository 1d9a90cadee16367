// Account contexts: each account's folders and connection files are its own,
// stay consistent while its sessions select libraries, and never move when
// another account changes.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs/FileNames.h"
#include "platform/text/ConnectionFile.h"
#include "server/core/AccountEngines.h"
#include "server/core/AccountLogin.h"
#include "server/core/AccountRegistry.h"
#include "server/core/ServerGlobals.h"
#include "tests/support/TempDir.h"

namespace ostrel::methods {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;

class AccountContextTest : public testing::Test {
 protected:
  void SetUp() override {
    resetServerGlobals();
    // The main library's db.ini is written before InitDataFolders runs, so the main account has a
    // connection file to read from the start of each test.
    writeFile(app + "db.ini", "[t]\r\nDriverName=Firebird\r\nDatabase=x\r\n");
    // acme and zeta each get both db and data/db. blank_db exists only so that AccountIdProblem
    // can be shown to reject it by name.
    for (const char* sub : {"data/db", "acme/db", "acme/data/db", "zeta/db", "zeta/data/db", "blank_db/db"})
      std::filesystem::create_directories(app + sub);
    // setAppDir must come before InitDataFolders, because the main account's folders are derived
    // from the app dir.
    setAppDir(app);
    InitDataFolders();
  }
  void TearDown() override { resetServerGlobals(); }

  TempDir root;
  const std::string app = root.dir();
};

TEST_F(AccountContextTest, EachAccountHasItsOwnFoldersAndSelection) {
  const auto acme = OpenAccount("acme");
  const auto zeta = OpenAccount("zeta");
  // OpenAccount hands back the same shared context for an id it has already opened, so pointers
  // compare equal. FindAccount only looks an id up and gives null for one never opened, and the
  // empty id opens the main account.
  EXPECT_EQ(OpenAccount("acme"), acme);  // one context per account
  EXPECT_EQ(FindAccount("zeta"), zeta);
  EXPECT_EQ(FindAccount("omega"), nullptr);
  EXPECT_EQ(OpenAccount(""), MainAccount());

  // Served by the account's own engine.
  const std::string acmeDb = AccountEngine(app, "acme").host + ":" + app + "acme/db/";
  EXPECT_EQ(acme->folders().DbFilesDir, acmeDb);
  EXPECT_EQ(zeta->folders().DataDbDir, app + "zeta/data/db/");
  EXPECT_EQ(MainAccount()->folders().DataDbDir, app + "data/db/");
  // Opening acme wrote acme's own connection file. Its single section is named after db.fdb, its
  // Database value is the engine-qualified path, and its lines end in CRLF.
  EXPECT_EQ(readFile(app + "acme/data/db/db.ini"), "[db.fdb]\r\nDriverName=Firebird\r\nDatabase=" + acmeDb + "db.fdb\r\n");

  // A selection in one account leaves the others where they were.
  acme->UpdateDbIniFile(acme->folders().DataDbDir + "db2.ini");
  // setLogins takes eight login fields. Only acme's change; zeta and the main account keep a
  // default ProgramLogins.
  acme->setLogins({"a", "b", "", "", "", "", "", ""});
  EXPECT_EQ(acme->folders().DbIniName, "db2.ini");
  EXPECT_EQ(zeta->folders().DbIniName, "db.ini");
  EXPECT_EQ(MainAccount()->folders().DbIniName, "db.ini");
  EXPECT_EQ(zeta->logins(), ProgramLogins{});
  EXPECT_EQ(MainAccount()->logins(), ProgramLogins{});
}

TEST_F(AccountContextTest, ReadersSeeFoldersAndConnectionFilesThatBelongTogether) {
  // The main account has the empty id, so its expected DbFilesDir is the plain app db/ folder
  // rather than an engine-qualified path.
  const std::vector<std::shared_ptr<AccountContext>> accounts = {OpenAccount("acme"), OpenAccount("zeta"), MainAccount()};
  std::atomic<bool> done{false};
  std::atomic<int> wrongAccount{0}, staleFile{0}, reads{0};
  std::vector<std::thread> threads;
  for (const auto& account : accounts) {
    const std::string& id = account->accountId();
    const std::string expectedDbDir =
        id.empty() ? app + "db/" : AccountEngine(app, id).host + ":" + app + id + "/db/";
    // Each reader copies its account and expected dir, while the counters and the done flag are
    // shared by reference across all threads.
    threads.emplace_back([&, account, expectedDbDir] {
      while (!done.load()) {
        // The check only passes if the file named by DbIniName already holds a section named like
        // it with .fdb, whose last value is DbFilesDir plus that name. For example, db2.ini gives
        // section db2.fdb and value ...db/db2.fdb, so a reader that saw the new name before the
        // file was written counts as stale.
        account->readFolders([&](const Folders& f) {
          if (f.DbFilesDir != expectedDbDir) ++wrongAccount;
          const std::string section = fs::changeFileExt(f.DbIniName, ".fdb");
          const auto params = text::loadConnectionSection(f.DataDbDir + f.DbIniName, section);
          if (!params || params->back().value != f.DbFilesDir + section) ++staleFile;
        });
        ++reads;
      }
    });
  }
  // Every account's sessions select a library and start over, at once.
  std::vector<std::thread> writers;
  for (const auto& account : accounts) {
    writers.emplace_back([account] {
      // The writer alternates: even rounds select db2.ini and odd rounds return to the default
      // through InitDataFolders. Readers therefore see switches in both directions, 150 per
      // account.
      for (int i = 0; i < 150; ++i) {
        if (i % 2 == 0) {
          account->UpdateDbIniFile(account->folders().DataDbDir + "db2.ini");
        } else {
          account->InitDataFolders();
        }
      }
    });
  }
  // Writers are joined before done is set, so readers keep checking through every switch.
  for (std::thread& t : writers) t.join();
  done.store(true);
  for (std::thread& t : threads) t.join();

  // A nonzero read count keeps the zero-error checks from passing without any check having run.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(wrongAccount.load(), 0);
  EXPECT_EQ(staleFile.load(), 0);
}

// AccountIdProblem returns an empty string only for an id naming a real account folder. It rejects
// empty ids, dot segments, separators, drive prefixes, absolute paths, and reserved folder names
// in any case. It also rejects a symlink to a real account, a folder without db, a 65-character
// id, an embedded NUL, a trailing newline or space, and '#'.
TEST_F(AccountContextTest, AccountIdsNameRealAccountFoldersOnly) {
  std::filesystem::create_directory_symlink(app + "acme", app + "alias");
  std::filesystem::create_directories(app + "nodb/data");
  struct Case {
    std::string id;
    bool accepted;
  } cases[] = {
      {"acme", true},       {"zeta", true},          {"omega", false},        {"", false},
      {"..", false},        {".", false},            {"../acme", false},      {"acme/..", false},
      {"acme/db", false},   {"a\\b", false},         {"c:acme", false},       {"/tmp", false},
      {"blank_db", false},  {"Blank_DB", false},     {"data", false},         {"db", false},
      {"backup", false},    {"restore", false},      {"firebird", false},     {"alias", false},
      {"nodb", false},      {std::string(65, 'q'), false}, {std::string("acme\0x", 6), false},
      {"acme\n", false},   {"udf", false},          {".security", false},    {"acme ", false},
      {"a#b", false},
  };
  for (const Case& c : cases) {
    // Streaming the id makes a failure name its case.
    EXPECT_EQ(AccountIdProblem(app, c.id).empty(), c.accepted) << c.id;
  }
}

}  // namespace
}  // namespace ostrel::methods
