#include "platform/db/FirebirdRoot.h"

#include <langinfo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace ostrel::db {

namespace {

constexpr const char* kConf =
    "# Private Firebird root of this program folder.\n"
    "# SuperClassic lets several processes share a database file in embedded mode.\n"
    "ServerMode = SuperClassic\n"
    "# Every attachment has its own cache in SuperClassic: keep it small.\n"
    "DefaultDbCachePages = 64\n";

std::string copyIfMissing(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  if (fs::exists(to, ec)) return {};
  fs::copy_file(from, to, ec);
  if (ec) return "cannot copy " + from.string() + " to " + to.string() + ": " + ec.message();
  return {};
}

std::string linkIfMissing(const fs::path& target, const fs::path& link) {
  std::error_code ec;
  if (fs::symlink_status(link, ec).type() != fs::file_type::not_found) return {};
  fs::create_symlink(target, link, ec);
  if (ec) return "cannot link " + link.string() + ": " + ec.message();
  return {};
}

constexpr const char* kSharedMemoryDir = "/dev/shm";

// FNV-1a: a short, stable name for a path.
std::string hashName(const std::string& text) {
  std::uint64_t hash = 14695981039346656037ull;
  for (const unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  char name[17];
  std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(hash));
  return name;
}

// A folder of this user or of root, or of the owner of the root's own
// lock folder (the service user, to whom installing the service gives the
// program folder's lock folder and this one): every program on one root
// then agrees on one lock folder whoever runs it.
bool isTrustedFolder(const fs::path& folder, const fs::path& root) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (st.st_uid == ::geteuid() || st.st_uid == 0) return true;
  struct stat own {};
  return ::lstat((root / "lock").c_str(), &own) == 0 && S_ISDIR(own.st_mode) && own.st_uid == st.st_uid;
}

}  // namespace

fs::path sharedLockFolder(const fs::path& root) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(fs::absolute(root, ec), ec);
  if (ec) real = fs::absolute(root, ec).lexically_normal();
  return fs::path(kSharedMemoryDir) / ("ostrel-firebird-" + hashName(real.string()));
}

fs::path lockFolderFor(const fs::path& root) {
  std::error_code ec;
  const fs::path shared = sharedLockFolder(root);
  if (fs::is_directory(kSharedMemoryDir, ec)) {
    ::mkdir(shared.c_str(), 0775);
    if (isTrustedFolder(shared, root)) return shared;
  }
  const fs::path own = root / "lock";
  fs::create_directories(own, ec);
  return own;
}

std::string udfAccessLine(const fs::path& udfFolder) {
  if (udfFolder.empty()) return "UdfAccess = None\n";
  return "UdfAccess = Restrict " + udfFolder.string() + "\n";
}

std::string firebirdConf(const fs::path& udfFolder, const std::vector<fs::path>& databaseFolders) {
  std::string conf = kConf;
  conf += "# External functions: the library server's own module only.\n" + udfAccessLine(udfFolder);
  if (!databaseFolders.empty()) {
    conf += "# Databases: this program folder's own only (hosted accounts have engines of their own).\n";
    conf += "DatabaseAccess = Restrict ";
    for (std::size_t i = 0; i < databaseFolders.size(); ++i) conf += (i == 0 ? "" : ";") + databaseFolders[i].string();
    conf += "\nExternalFileAccess = None\n";
  }
  return conf;
}

std::string createFirebirdRoot(const fs::path& root, const fs::path& udfFolder,
                               const std::vector<fs::path>& databaseFolders) {
  std::error_code ec;
  for (const char* sub : {"intl", "bin", "lock"}) {
    fs::create_directories(root / sub, ec);
    if (ec) return "cannot create " + (root / sub).string() + ": " + ec.message();
  }
  {
    std::ofstream conf(root / "firebird.conf", std::ios::binary | std::ios::trunc);
    conf << firebirdConf(udfFolder, databaseFolders);
    if (!conf) return "cannot write " + (root / "firebird.conf").string();
  }
  const fs::path system = kSystemFirebirdDir;
  // The character set module is copied, not linked: it finds its
  // configuration beside its real location.
  for (const char* file : {"intl/libfbintl.so", "intl/fbintl.conf", "firebird.msg"}) {
    if (auto err = copyIfMissing(system / file, root / file); !err.empty()) return err;
  }
  for (const char* tool : {"gbak", "gfix"}) {
    if (auto err = linkIfMissing(fs::path("/usr/bin") / tool, root / "bin" / tool); !err.empty())
      return err;
  }
  return {};
}

void useFirebirdRoot(const fs::path& root) {
  const char* current = std::getenv("FIREBIRD");
  if (current == nullptr || *current == '\0') ::setenv("FIREBIRD", root.c_str(), 1);
  const char* lock = std::getenv("FIREBIRD_LOCK");
  if (lock == nullptr || *lock == '\0') {
    const fs::path lockDir = lockFolderFor(std::getenv("FIREBIRD"));
    ::setenv("FIREBIRD_LOCK", lockDir.c_str(), 1);
  }
  // The engine converts database and backup paths between UTF-8 and the
  // character set of the process's locale; under the plain "C" locale
  // (ASCII) every path beyond ASCII is refused. File names here are UTF-8,
  // in this process and in the gbak and gfix it starts.
  if (std::strcmp(nl_langinfo(CODESET), "UTF-8") != 0) {
    std::setlocale(LC_CTYPE, "C.UTF-8");
    ::setenv("LC_ALL", "C.UTF-8", 1);
  }
}

fs::path programFirebirdRoot(const fs::path& appDir) { return appDir / "firebird"; }

}  // namespace ostrel::db
