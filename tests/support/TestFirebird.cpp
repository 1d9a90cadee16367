#include "tests/support/TestFirebird.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "platform/db/FirebirdRoot.h"
#include "tests/support/FileLock.h"
#include "tests/support/TempDir.h"
#include "tools/setup/FolderAccess.h"

namespace fs = std::filesystem;

namespace ostrel::test {

namespace {

std::string randomKey() {
  static const char kLetters[] = "0123456789abcdef";
  std::random_device random;
  std::string key;
  for (int i = 0; i < 40; ++i) key += kLetters[random() % 16];
  return key;
}

fs::path sharedUdfConfig() { return testCacheFolder() / "tavenor.conf"; }
fs::path sharedUdfKey() { return testCacheFolder() / "tavenor.key"; }

// The external function module's configuration shared by the tests of one
// build, and its key: made once, under the root's lock. The module reads it
// through OSTREL_TAVENOR_CONF, which every test process, its servers
// included, inherits. Readable by the servers' group, as a site's setup
// leaves it, and admitting every folder below the temporary folder.
void makeSharedUdfConfig() {
  if (fs::exists(sharedUdfConfig()) && fs::exists(sharedUdfKey())) return;
  const std::string key = randomKey();
  writeFile(sharedUdfKey(), key);
  fs::permissions(sharedUdfKey(), fs::perms::owner_read | fs::perms::owner_write);
  writeTestUdfConfig(sharedUdfConfig(), key, {fs::temp_directory_path()});
  letServerUserRead(sharedUdfConfig());
}

// The shared root, made once under a lock; later processes only use it.
fs::path sharedRoot() {
  const fs::path cache = testCacheFolder();
  fs::create_directories(cache);
  const fs::path root = cache / "firebird-root";
  FileLock lock(cache / "firebird-root.lock");
  makeSharedUdfConfig();
  const fs::path ready = root / ".ready";
  if (!fs::exists(ready)) {
    if (auto err = db::createFirebirdRoot(root, testUdfFolder()); !err.empty())
      throw std::runtime_error("test Firebird root: " + err);
    // The servers keep their locks beside the tests' own; Firebird itself
    // hands the lock files a root process makes to its package user.
    const ServerAccount& account = serverAccount();
    if (account.separate && ::chown((root / "lock").c_str(), account.uid, account.gid) != 0)
      throw std::runtime_error("cannot hand " + (root / "lock").string() + " to " + account.name);
    fs::permissions(root / "lock", fs::perms::owner_all | fs::perms::group_all);
    writeFile(ready, "");
  }
  return root;
}

ServerAccount findServerAccount() {
  ServerAccount account;
  const char* preset = std::getenv("OSTREL_FIREBIRD_USER");
  account.name = (preset != nullptr && *preset != '\0') ? preset : "firebird";
  if (::geteuid() != 0) {
    account.uid = ::geteuid();
    account.gid = ::getegid();
    return account;
  }
  const passwd* user = ::getpwnam(account.name.c_str());
  if (user == nullptr)
    throw std::runtime_error("no user " + account.name +
                             " to run the test Firebird servers as (install firebird3.0-server, or set "
                             "OSTREL_FIREBIRD_USER)");
  account.uid = user->pw_uid;
  account.gid = user->pw_gid;
  account.separate = account.uid != ::geteuid();
  return account;
}

}  // namespace

void initTestFirebird() {
  const char* preset = std::getenv("FIREBIRD");
  const fs::path root = preset == nullptr || *preset == '\0' ? sharedRoot() : fs::path(preset);
  // The servers keep their locks in the shared root's lock folder, handed
  // to their user; the tests' embedded attachments must use the same one.
  if (preset == nullptr || *preset == '\0') ::setenv("FIREBIRD_LOCK", (root / "lock").c_str(), 0);
  db::useFirebirdRoot(root);
  {
    FileLock lock(testCacheFolder() / "firebird-root.lock");
    makeSharedUdfConfig();
  }
  letServerUserPass(testCacheFolder());
  ::setenv("OSTREL_TAVENOR_CONF", sharedUdfConfig().c_str(), 0);
  ::setenv("OSTREL_LIBRARY_KEY", readFile(sharedUdfKey()).c_str(), 0);
}

fs::path testUdfFolder() { return OSTREL_UDF_DIR; }

void letServerUserRead(const fs::path& file) {
  const ServerAccount& account = serverAccount();
  if (!account.separate) return;
  if (::chown(file.c_str(), static_cast<uid_t>(-1), account.gid) != 0)
    throw std::runtime_error("cannot give " + file.string() + " to the group of " + account.name);
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

void writeTestUdfConfig(const fs::path& conf, const std::string& key, const std::vector<fs::path>& folders) {
  std::string text = "Key = " + key + "\n";
  for (const fs::path& folder : folders) text += "Folder = " + folder.string() + "\n";
  const fs::path part = conf.string() + ".part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + part.string());
  }
  fs::permissions(part, fs::perms::owner_read | fs::perms::owner_write);
  fs::rename(part, conf);
}

fs::path testFirebirdRoot() {
  const char* root = std::getenv("FIREBIRD");
  return root ? fs::path(root) : fs::path();
}

fs::path testCacheFolder() {
  if (const char* dir = std::getenv("OSTREL_TEST_CACHE"); dir != nullptr && *dir != '\0') return dir;
  return OSTREL_TEST_CACHE_DIR;
}

const ServerAccount& serverAccount() {
  static const ServerAccount account = findServerAccount();
  return account;
}

void letServerUserPass(const fs::path& folder) {
  const ServerAccount& account = serverAccount();
  if (!account.separate) return;
  for (fs::path p = fs::absolute(folder); p != p.root_path(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) throw std::runtime_error("cannot read " + p.string());
    if ((st.st_mode & S_IXOTH) != 0) continue;
    if (auto err = setup::grantPassage(p, account.uid); !err.empty()) throw std::runtime_error(err);
  }
}

void letServerUserIn(const fs::path& folder) {
  const ServerAccount& account = serverAccount();
  if (!account.separate) return;
  if (auto err = setup::grantTreeAccess(folder, account.uid); !err.empty()) throw std::runtime_error(err);
  letServerUserPass(folder.parent_path());
}

}  // namespace ostrel::test
