#include "tests/support/TestFirebird.h"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

#include "platform/db/FirebirdRoot.h"

namespace fs = std::filesystem;

namespace ostrel::test {

namespace {
fs::path ownedRoot;

void removeOwnedRoot() {
  std::error_code ec;
  if (!ownedRoot.empty()) fs::remove_all(ownedRoot, ec);
}
}  // namespace

void initTestFirebird() {
  const char* preset = std::getenv("FIREBIRD");
  if (preset == nullptr || *preset == '\0') {
    ownedRoot = fs::temp_directory_path() / ("ostrel-fbroot-" + std::to_string(::getpid()));
    if (auto err = db::createFirebirdRoot(ownedRoot, testUdfFolder()); !err.empty())
      throw std::runtime_error("test Firebird root: " + err);
    std::atexit(removeOwnedRoot);
    // The lock files go with the root when the process ends.
    ::setenv("FIREBIRD_LOCK", (ownedRoot / "lock").c_str(), 0);
    db::useFirebirdRoot(ownedRoot);
  } else {
    db::useFirebirdRoot(preset);
  }
}

fs::path testUdfFolder() { return OSTREL_UDF_DIR; }

fs::path testFirebirdRoot() {
  const char* root = std::getenv("FIREBIRD");
  return root ? fs::path(root) : fs::path();
}

}  // namespace ostrel::test
