#include "tests/support/TestFirebird.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

#include "platform/db/FirebirdRoot.h"

namespace fs = std::filesystem;

namespace ostrel::test {

namespace {
fs::path ownedRoot;
fs::path udfFolder;

void removeOwnedRoot() {
  std::error_code ec;
  if (!ownedRoot.empty()) fs::remove_all(ownedRoot, ec);
  if (!udfFolder.empty()) fs::remove_all(udfFolder, ec);
}

std::string randomKey() {
  static const char kLetters[] = "0123456789abcdef";
  std::random_device random;
  std::string key;
  for (int i = 0; i < 40; ++i) key += kLetters[random() % 16];
  return key;
}

// The copy of the build's module with a configuration of this process.
void makeUdfFolder() {
  udfFolder = fs::temp_directory_path() / ("ostrel-udf-" + std::to_string(::getpid()));
  std::error_code ec;
  fs::remove_all(udfFolder, ec);
  fs::create_directories(udfFolder);
  fs::copy_file(fs::path(OSTREL_UDF_DIR) / "libtavenor.so", udfFolder / "libtavenor.so");
  const std::string key = randomKey();
  writeTestUdfConfig(key, {fs::temp_directory_path()});
  ::setenv("OSTREL_LIBRARY_KEY", key.c_str(), 1);
}
}  // namespace

void writeTestUdfConfig(const std::string& key, const std::vector<fs::path>& folders) {
  std::string text = "Key = " + key + "\n";
  for (const fs::path& folder : folders) text += "Folder = " + folder.string() + "\n";
  const fs::path conf = testUdfFolder() / "tavenor.conf";
  const fs::path part = testUdfFolder() / "tavenor.conf.part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + part.string());
  }
  fs::permissions(part, fs::perms::owner_read | fs::perms::owner_write);
  fs::rename(part, conf);
}

void initTestFirebird() {
  std::atexit(removeOwnedRoot);
  makeUdfFolder();
  const char* preset = std::getenv("FIREBIRD");
  if (preset == nullptr || *preset == '\0') {
    ownedRoot = fs::temp_directory_path() / ("ostrel-fbroot-" + std::to_string(::getpid()));
    if (auto err = db::createFirebirdRoot(ownedRoot, testUdfFolder()); !err.empty())
      throw std::runtime_error("test Firebird root: " + err);
    // The lock files go with the root when the process ends.
    ::setenv("FIREBIRD_LOCK", (ownedRoot / "lock").c_str(), 0);
    db::useFirebirdRoot(ownedRoot);
  } else {
    db::useFirebirdRoot(preset);
  }
}

fs::path testUdfFolder() { return udfFolder; }

fs::path testFirebirdRoot() {
  const char* root = std::getenv("FIREBIRD");
  return root ? fs::path(root) : fs::path();
}

}  // namespace ostrel::test
