#include "tests/support/TestFirebird.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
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

// The shared root, made once under a lock; later processes only use it.
fs::path sharedRoot() {
  const fs::path cache = testCacheFolder();
  fs::create_directories(cache);
  const fs::path root = cache / "firebird-root";
  FileLock lock(cache / "firebird-root.lock");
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
  db::useFirebirdRoot(preset == nullptr || *preset == '\0' ? sharedRoot() : fs::path(preset));
}

fs::path testUdfFolder() { return OSTREL_UDF_DIR; }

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
