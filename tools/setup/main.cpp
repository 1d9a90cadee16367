// ostrel-setup [--force] [--db-host HOST[/PORT] [--db-user USER]] DIR:
// creates a complete program folder at DIR.

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "platform/db/FirebirdRoot.h"
#include "platform/service/UnitFile.h"
#include "server/core/DataFolders.h"
#include "tools/setup/FolderAccess.h"
#include "tools/setup/ProgramFolderBuilder.h"
#include "tools/setup/SetupError.h"

namespace {

constexpr const char* kUsage =
    "usage: ostrel-setup [--force] [--db-host HOST[/PORT] [--db-user USER]] DIR\n"
    "Creates a complete program folder at DIR: the databases in DIR/db/, the\n"
    "data folders, connection files, server options, the account template,\n"
    "the external function module DIR/udf/libtavenor.so and the private\n"
    "Firebird root DIR/firebird/. Program logins are generated and written to\n"
    "DIR/program-logins.txt, readable only by its owner.\n"
    "A folder that already holds databases is refused unless --force is given,\n"
    "which replaces them.\n"
    "With --db-host the library databases are served by the Firebird server\n"
    "HOST (an address such as 127.0.0.1 or 10.0.0.5; PORT defaults to 3050),\n"
    "which reads them in DIR/db/ under that same path. The server's user USER\n"
    "(default firebird, as Debian's package runs it) gets read and write\n"
    "rights on DIR/db/, DIR/backup/, DIR/restore/ and DIR/data/ and on what is\n"
    "made there later (POSIX ACLs), and passage through DIR; when that user\n"
    "is not known here, or the rights cannot be set, the tool prints the\n"
    "commands that set them. It prints what else that server needs.\n";

constexpr const char* kDefaultDbUser = "firebird";

// HOST[/PORT]: a host of letters, digits, dots and dashes that the server
// recognises as a database host, and an optional port number.
bool isDbHost(const std::string& value) {
  const auto slash = value.find('/');
  const std::string host = value.substr(0, slash);
  if (host.empty()) return false;
  for (char c : host)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') return false;
  if (slash != std::string::npos) {
    const std::string port = value.substr(slash + 1);
    if (port.empty() || port.size() > 5) return false;
    for (char c : port)
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    const int number = std::stoi(port);
    if (number < 1 || number > 65535) return false;
  }
  std::string splitHost, path;
  ostrel::methods::splitDbHostOf(value + ":/db/", splitHost, path);
  return splitHost == value;
}

// The build's external function module: beside this program, else where
// the build put it.
std::filesystem::path findTavenorModule() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && std::filesystem::is_regular_file(self.parent_path() / "libtavenor.so", ec))
    return self.parent_path() / "libtavenor.so";
  const std::filesystem::path built = std::filesystem::path(OSTREL_UDF_DIR) / "libtavenor.so";
  if (std::filesystem::is_regular_file(built, ec)) return built;
  return {};
}

// Grants the database server's user its rights on the program folder when
// that user is known here; else, or when that fails, prints the commands
// that grant them on the machine where the folder is.
void grantDbUserRights(const ostrel::setup::ProgramFolderPaths& paths, const std::string& user) {
  std::string err;
  if (const passwd* entry = ::getpwnam(user.c_str()); entry == nullptr) {
    err = "no user " + user + " on this machine";
  } else {
    err = ostrel::setup::grantDatabaseHostAccess(paths, entry->pw_uid);
  }
  if (err.empty()) {
    std::printf(
        "The database server's user %s may read and write %s/, %s/, %s/ and %s/\n"
        "and what is made there later (default ACL entries), and pass through %s/.\n",
        user.c_str(), paths.dbDir.c_str(), paths.backupDir.c_str(), paths.restoreDir.c_str(),
        paths.dataRoot.c_str(), paths.root.c_str());
    return;
  }
  const std::string u = user;
  std::fprintf(stderr,
               "ostrel-setup: the rights of %s were not set (%s); set them where the folder is:\n"
               "  setfacl -m u:%s:x %s\n",
               u.c_str(), err.c_str(), u.c_str(), paths.root.c_str());
  for (const auto& folder : {paths.dbDir, paths.backupDir, paths.restoreDir, paths.dataRoot})
    std::fprintf(stderr, "  setfacl -R -m u:%s:rwX,d:u:%s:rwX %s\n", u.c_str(), u.c_str(), folder.c_str());
  std::fprintf(stderr, "  setfacl -x u:%s %s %s %s\n", u.c_str(), paths.servlogDb().c_str(),
               paths.usersDb().c_str(), paths.weblogDb().c_str());
}

// The configuration of Debian's Firebird server on this machine.
constexpr const char* kLocalFirebirdConf = "/etc/firebird/3.0/firebird.conf";

// Warns when the Firebird server configuration `conf` (when this machine
// has it) lets its users open and create databases anywhere: no
// DatabaseAccess line (the default is Full) or one that says Full.
void warnAboutDatabaseAccess(const std::string& conf) {
  std::ifstream in(conf);
  if (!in) return;
  std::string line, access;
  while (std::getline(in, line)) {
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    const std::string setting = line.substr(start);
    if (setting.rfind("DatabaseAccess", 0) != 0) continue;
    const auto equals = setting.find('=');
    if (equals == std::string::npos) continue;
    access = setting.substr(equals + 1);
    access.erase(0, access.find_first_not_of(" \t"));
  }
  if (access.empty() || access.rfind("Full", 0) == 0)
    std::printf(
        "\nWARNING: %s allows DatabaseAccess = Full: any user of that Firebird server who\n"
        "may create databases can create files in the program folder's database, backup\n"
        "and data folders. Set DatabaseAccess = Restrict to the database folder.\n",
        conf.c_str());
}

void printDbHostNeeds(const ostrel::setup::ProgramFolderPaths& paths, const std::string& host) {
  std::printf(
      "\nThe library databases are served by the Firebird server %s. It needs:\n"
      "  - to read and write %s/ under that same path (it runs on this machine, or\n"
      "    the program folder is mounted there at the same path), as its own user;\n"
      "    it writes backups in %s/, its backup log in the library's data folder\n"
      "    under %s/ and a restore's working file in %s/tmp/, which must be shared\n"
      "    at the same paths too\n"
      "  - in its firebird.conf, the library module: UdfAccess = Restrict %s\n"
      "    (on another machine, copy %s/libtavenor.so and tavenor.conf there and name that folder)\n"
      "  - to read the module's key file, and no one else: for Debian's service,\n"
      "    chgrp firebird %s/tavenor.conf && chmod 0640 %s/tavenor.conf\n"
      "  - the user SYSDBA with the password this server uses: OSTREL_SYSDBA_PASSWORD,\n"
      "    or SysdbaPassword in %s (mode 0600)\n"
      "  - no other user who may create databases in those folders: in its firebird.conf,\n"
      "    DatabaseAccess = Restrict %s; give no other user of that server the right to\n"
      "    create databases (GRANT CREATE DATABASE, RDB$ADMIN) nor SYSDBA's password.\n"
      "    This server swaps in and restores only files it made itself, but a server of\n"
      "    this program's own is safest\n",
      host.c_str(), paths.dbDir.c_str(), paths.backupDir.c_str(), paths.dataRoot.c_str(), paths.dbDir.c_str(),
      paths.udfDir.c_str(), paths.udfDir.c_str(), paths.udfDir.c_str(), paths.udfDir.c_str(),
      (paths.root / "secrets.conf").c_str(), paths.dbDir.c_str());
  warnAboutDatabaseAccess(kLocalFirebirdConf);
}

}  // namespace

int main(int argc, char** argv) {
  bool force = false;
  std::string dir;
  std::string dbHost;
  std::string dbUser;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--force") {
      force = true;
    } else if (arg == "--db-host" || arg.starts_with("--db-host=")) {
      if (arg == "--db-host" && i + 1 >= argc) {
        std::fprintf(stderr, "ostrel-setup: --db-host needs HOST[/PORT]\n%s", kUsage);
        return 2;
      }
      dbHost = arg == "--db-host" ? argv[++i] : arg.substr(std::strlen("--db-host="));
      if (!isDbHost(dbHost)) {
        std::fprintf(stderr,
                     "ostrel-setup: --db-host %s: give HOST[/PORT] with a host the server recognises as a\n"
                     "database host, an address such as 127.0.0.1 or 10.0.0.5 (its first '.' among its\n"
                     "first four characters)\n%s",
                     dbHost.c_str(), kUsage);
        return 2;
      }
    } else if (arg == "--db-user" || arg.starts_with("--db-user=")) {
      if (arg == "--db-user" && i + 1 >= argc) {
        std::fprintf(stderr, "ostrel-setup: --db-user needs USER\n%s", kUsage);
        return 2;
      }
      dbUser = arg == "--db-user" ? argv[++i] : arg.substr(std::strlen("--db-user="));
      if (dbUser.empty()) {
        std::fprintf(stderr, "ostrel-setup: --db-user needs USER\n%s", kUsage);
        return 2;
      }
    } else if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (!arg.empty() && arg[0] == '-') {
      std::fprintf(stderr, "ostrel-setup: unknown option %s\n%s", arg.c_str(), kUsage);
      return 2;
    } else if (dir.empty()) {
      dir = arg;
    } else {
      std::fprintf(stderr, "ostrel-setup: only one folder may be given\n%s", kUsage);
      return 2;
    }
  }
  if (dir.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (!dbUser.empty() && dbHost.empty()) {
    std::fprintf(stderr, "ostrel-setup: --db-user goes with --db-host\n%s", kUsage);
    return 2;
  }
  if (dbUser.empty()) dbUser = kDefaultDbUser;

  try {
    const std::filesystem::path root = std::filesystem::absolute(dir).lexically_normal();
    // The folder must be one the systemd service can run from.
    if (const std::string problem = ostrel::service::unitPathProblem((root / "ostrel").string()); !problem.empty()) {
      std::fprintf(stderr, "ostrel-setup: %s: %s\n", root.c_str(), problem.c_str());
      return 1;
    }
    // The Firebird client reads FIREBIRD once, at its first use: point it at
    // the new folder's root (unless the caller chose one) before any attach.
    ostrel::db::useFirebirdRoot(ostrel::db::programFirebirdRoot(root));
    ostrel::setup::BuildOptions options;
    options.force = force;
    options.dbHost = dbHost;
    options.tavenorModule = findTavenorModule();
    const ostrel::setup::BuildResult result = ostrel::setup::buildProgramFolder(root, options);
    std::printf("Program folder ready: %s\n", result.paths.dir().c_str());
    std::printf("Program logins written to %s (readable only by you).\n", result.paths.loginsFile().c_str());
    if (options.tavenorModule.empty())
      std::fprintf(stderr,
                   "ostrel-setup: libtavenor.so not found beside this program: libraries on a database\n"
                   "host that is not reachable as files cannot be created or deleted\n");
    if (!dbHost.empty()) {
      grantDbUserRights(result.paths, dbUser);
      printDbHostNeeds(result.paths, dbHost);
    }
    return 0;
  } catch (const ostrel::setup::SetupError& e) {
    std::fprintf(stderr, "ostrel-setup: %s\n", e.what());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ostrel-setup: %s\n", e.what());
    return 1;
  }
}
