// The external function module "tavenor" (libtavenor.so): two functions
// that the database server runs for the library server when the database
// folder lies on the database host and cannot be reached as files.
//
//   DECLARE EXTERNAL FUNCTION F_CREATEDB CSTRING(128), CSTRING(128), CSTRING(128)
//     RETURNS INTEGER BY VALUE ENTRY_POINT 'CreateDb' MODULE_NAME 'tavenor';
//   DECLARE EXTERNAL FUNCTION F_DROPDB CSTRING(128), CSTRING(128), CSTRING(128)
//     RETURNS INTEGER BY VALUE ENTRY_POINT 'DropDb' MODULE_NAME 'tavenor';
//
// Both take the database folder as the database host sees it, a library
// file name and the library server's key, and return 0 on success or an
// errno value: EACCES for a caller without the key (or a module without a
// trustworthy configuration), EPERM for a folder outside the configured
// library folders or a database that is not a further library, EINVAL for
// a folder that is not absolute or a name that is not a bare ".fdb" name,
// EEXIST for a database that exists already, ENOENT for one that does not,
// EBUSY for one still in use, EIO when the engine failed.
//
// Any user of the database server who may declare external functions, and
// any tenant whose own SQL runs on one of its databases, can declare these
// two as well; the module runs with the database server's rights. So it
// answers only callers that show the key of its configuration file
// "tavenor.conf" beside the module (or where the engine's environment
// variable OSTREL_TAVENOR_CONF names it), and only for folders that file
// names:
//
//   Key = <the library server's key, as LibraryKey in its secrets.conf>
//   Folder = /srv/library/          (one line per folder; its sub-folders count)
//
// The file is used only when no one but its owner (root or the database
// server's own user) may change it and others may not read it; otherwise
// every call is refused.
//
// CreateDb makes the library as the library server's own way does: a
// consistent copy of "blank.fdb" of that folder, made by a backup and
// restore even while others write to "blank.fdb". DropDb drops the
// database through the engine, which refuses while anyone is attached.
//
// The module runs inside the engine, in the middle of the statement that
// called it; its own database work runs on a thread of its own, so that it
// never re-enters the engine on the calling statement's thread.

#include <firebird/Interface.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <ibase.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/db/DatabaseCopy.h"
#include "server/core/LibraryFileName.h"

#define TAVENOR_ENTRY extern "C" __attribute__((visibility("default")))

namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The folder with a trailing '/', or empty when it is not absolute.
std::string checkedFolder(const char* folder) {
  if (folder == nullptr || folder[0] != '/') return {};
  std::string text = folder;
  if (text.back() != '/') text += '/';
  return text;
}

bool checkedName(const char* name) { return name != nullptr && ostrel::methods::isLibraryFileName(name); }

constexpr const char* kConfigName = "tavenor.conf";
constexpr std::size_t kMaxConfigBytes = 64 * 1024;

struct Config {
  std::string key;
  std::vector<std::string> folders;  // real paths, each ending in '/'
};

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// The real path of an existing folder, with a trailing '/'; empty when it
// cannot be resolved.
std::string realFolder(const std::string& folder) {
  char resolved[PATH_MAX];
  if (::realpath(folder.c_str(), resolved) == nullptr) return {};
  std::string text = resolved;
  if (text.back() != '/') text += '/';
  return text;
}

// Where the configuration lies: OSTREL_TAVENOR_CONF of the engine's
// environment when its starter set it (as trusted as the module file
// itself, which the same starter chose), else beside the module.
std::string configPath() {
  if (const char* preset = std::getenv("OSTREL_TAVENOR_CONF"); preset != nullptr && *preset == '/') return preset;
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&configPath), &info) == 0 || info.dli_fname == nullptr) return {};
  const std::string module = info.dli_fname;
  const auto slash = module.rfind('/');
  if (slash == std::string::npos) return {};
  return module.substr(0, slash + 1) + kConfigName;
}

// The configuration, read afresh at every call so that a changed file
// counts at once; an empty key when there is none to trust.
Config readConfig() {
  const std::string path = configPath();
  if (path.empty()) return {};

  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return {};
  struct stat st {};
  std::string content;
  const bool trusted = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & (S_IWGRP | S_IRWXO)) == 0 &&
                       (st.st_uid == 0 || st.st_uid == ::geteuid()) &&
                       static_cast<std::size_t>(st.st_size) <= kMaxConfigBytes;
  if (trusted) {
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0 && content.size() <= kMaxConfigBytes)
      content.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  if (!trusted) return {};

  Config config;
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    const std::string line = content.substr(start, end - start);
    start = end + 1;
    const auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string name = trimmed(line.substr(0, equals));
    const std::string value = trimmed(line.substr(equals + 1));
    if (name == "Key" && config.key.empty()) {
      config.key = value;
    } else if (name == "Folder" && !value.empty() && value[0] == '/') {
      if (std::string real = realFolder(value); !real.empty()) config.folders.push_back(real);
    }
  }
  return config;
}

// Compares in time that does not depend on where the texts differ.
bool sameKey(const std::string& expected, const char* given) {
  if (given == nullptr) return false;
  const std::size_t length = std::strlen(given);
  unsigned char difference = length == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < length; ++i)
    difference |= static_cast<unsigned char>(given[i] ^ expected[i % (expected.empty() ? 1 : expected.size())]);
  return difference == 0;
}

// 0 when the caller holds the key and `folder` (absolute, with a trailing
// '/') lies in a configured library folder; the error code otherwise.
int admitted(const char* key, const std::string& folder) {
  const Config config = readConfig();
  if (config.key.empty() || !sameKey(config.key, key)) return EACCES;
  if (folder.empty()) return EINVAL;
  const std::string real = realFolder(folder);
  if (real.empty()) return ENOENT;
  for (const std::string& allowed : config.folders)
    if (real.starts_with(allowed)) return 0;
  return EPERM;
}

// Runs `work` on a thread of its own and returns its result.
template <class Work>
int onOwnThread(Work work) {
  int result = EIO;
  try {
    std::thread([&] { result = work(); }).join();
  } catch (...) {
    return EIO;
  }
  return result;
}

int dropDatabase(const std::string& database) {
  Firebird::IMaster* master = Firebird::fb_get_master_interface();
  Firebird::ThrowStatusWrapper status(master->getStatus());
  int result = 0;
  try {
    Firebird::IXpbBuilder* dpb =
        master->getUtilInterface()->getXpbBuilder(&status, Firebird::IXpbBuilder::DPB, nullptr, 0);
    dpb->insertString(&status, isc_dpb_user_name, "SYSDBA");
    Firebird::IAttachment* attachment = nullptr;
    try {
      attachment = master->getDispatcher()->attachDatabase(&status, database.c_str(), dpb->getBufferLength(&status),
                                                           dpb->getBuffer(&status));
    } catch (...) {
      dpb->dispose();
      throw;
    }
    dpb->dispose();
    try {
      attachment->dropDatabase(&status);  // releases the attachment on success
    } catch (...) {
      attachment->detach(&status);
      throw;
    }
  } catch (const Firebird::FbException&) {
    result = exists(database) ? EBUSY : 0;
  }
  status.dispose();
  return result;
}

}  // namespace

TAVENOR_ENTRY int CreateDb(const char* folder, const char* name, const char* key) {
  const std::string dir = checkedFolder(folder);
  if (const int refused = admitted(key, dir); refused != 0) return refused;
  if (dir.empty() || !checkedName(name)) return EINVAL;
  const std::string target = dir + name;
  if (exists(target)) return EEXIST;
  const std::string source = dir + "blank.fdb";
  if (!exists(source)) return ENOENT;
  return onOwnThread([&] { return ostrel::db::copyDatabase({}, source, target).error; });
}

TAVENOR_ENTRY int DropDb(const char* folder, const char* name, const char* key) {
  const std::string dir = checkedFolder(folder);
  if (const int refused = admitted(key, dir); refused != 0) return refused;
  if (dir.empty() || !checkedName(name)) return EINVAL;
  if (ostrel::methods::isProtectedDatabaseName(name)) return EPERM;
  const std::string database = dir + name;
  struct stat st {};
  if (::lstat(database.c_str(), &st) != 0) return ENOENT;
  if (!S_ISREG(st.st_mode)) return EPERM;  // a link could lead to any database of the host
  return onOwnThread([&] { return dropDatabase(database); });
}
