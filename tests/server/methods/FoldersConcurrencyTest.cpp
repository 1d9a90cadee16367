// Readers of the process-wide folders must never see a set that mixes two
// accounts while another thread switches accounts over and over.

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/text/ConnectionFile.h"
#include "server/methods/DataFolders.h"
#include "server/methods/ServerGlobals.h"
#include "tests/support/TempDir.h"

namespace ostrel::methods {
namespace {

using test::TempDir;
using test::writeFile;

// The account a folder value belongs to, judged by its position below
// AppDir ("" for the shared folders).
std::string accountOf(const std::string& appDir, const std::string& folder) {
  if (folder.rfind(appDir, 0) != 0) return "?";
  const std::string rest = folder.substr(appDir.size());
  for (const char* account : {"acme/", "zeta/"}) {
    if (rest.rfind(account, 0) == 0) return account;
  }
  return "";
}

TEST(FoldersConcurrencyTest, SnapshotsNeverMixTwoAccounts) {
  resetServerGlobals();
  TempDir root;
  const std::string app = root.dir();
  writeFile(app + "db.ini", "[t]\r\nDatabase=x\r\n");
  for (const char* account : {"acme/", "zeta/"}) std::filesystem::create_directories(app + account + "data/db");
  setAppDir(app);
  SwitchAccount("acme/");

  std::atomic<bool> done{false};
  std::atomic<int> mixed{0}, staleFile{0}, snapshots{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const Folders f = currentFolders();
        const std::string account = f.AccountSubDir;
        for (const std::string* folder : {&f.DbFilesDir, &f.DataDbDir, &f.ViewFolder, &f.BackupDir, &f.RestoreDir}) {
          if (accountOf(f.AppDir, *folder) != account) ++mixed;
        }
        snapshots.fetch_add(1);
      }
    });
  }
  // A reader that loads the library's connection file together with the
  // folders always finds it pointing into the same account.
  readers.emplace_back([&] {
    while (!done.load()) {
      readFolders([&](const Folders& f) {
        const auto params = text::loadConnectionSection(f.DataDbDir + f.DbIniName, "db.fdb");
        if (!params || params->back().value != f.DbFilesDir + "db.fdb") ++staleFile;
      });
    }
  });

  for (int i = 0; i < 400; ++i) SwitchAccount(i % 2 == 0 ? "zeta/" : "acme/");
  done.store(true);
  for (std::thread& t : readers) t.join();

  EXPECT_GT(snapshots.load(), 0);
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_EQ(staleFile.load(), 0);
  resetServerGlobals();
}

TEST(FoldersLockTest, NestedUseOnOneThread) {
  resetServerGlobals();
  setAppDir("/lib/");
  std::string nested;
  readFolders([&](const Folders&) {
    nested = currentFolders().AppDir + ServerPort();  // reads inside a read
    EXPECT_THROW(setServerPort("931"), std::logic_error);
  });
  EXPECT_EQ(nested, "/lib/");
  modifyFolders([&](Folders& f) {
    f.DataDbDir = currentFolders().AppDir + "data/db/";
    setSessionTimeout(5);
  });
  EXPECT_EQ(currentFolders().DataDbDir, "/lib/data/db/");
  EXPECT_EQ(SessionTimeout(), 5);
  resetServerGlobals();
}

}  // namespace
}  // namespace ostrel::methods
