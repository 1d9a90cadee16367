#include "tools/setup/ProgramFolderBuilder.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <system_error>

#include "platform/db/FirebirdRoot.h"
#include "platform/fs/AtomicFile.h"
#include "platform/fs/FileWrite.h"
#include "tools/setup/EmbeddedSqlScripts.h"
#include "tools/setup/SetupError.h"
#include "tools/setup/SqlScript.h"

namespace ostrel::setup {

namespace fs = std::filesystem;

namespace {

constexpr const char* kServerOptions = "Port=930\r\nSessionTimeout=60\r\nIPAddrMode=0\r\n";

[[noreturn]] void fileError(const std::string& what, const fs::path& path, const std::error_code& ec) {
  throw SetupError(SetupError::Kind::File, what + " " + path.string() + ": " + ec.message());
}

void prepareProgramFolder(const fs::path& root) {
  std::error_code ec;
  if (fs::exists(root, ec) && !fs::is_directory(root, ec))
    throw SetupError(SetupError::Kind::FolderNotWritable, root.string() + " exists and is not a folder");
  fs::create_directories(root, ec);
  if (ec)
    throw SetupError(SetupError::Kind::FolderNotWritable,
                     "cannot create the program folder " + root.string() + ": " + ec.message());
  if (::access(root.c_str(), W_OK | X_OK) != 0)
    throw SetupError(SetupError::Kind::FolderNotWritable,
                     "the program folder " + root.string() + " is not writable: " + std::strerror(errno));
}

void refuseExistingDatabases(const ProgramFolderPaths& paths, bool force) {
  std::string found;
  for (const fs::path& db : paths.databases()) {
    std::error_code ec;
    if (fs::symlink_status(db, ec).type() == fs::file_type::not_found) continue;
    if (!found.empty()) found += ", ";
    found += db.lexically_relative(paths.root).string();
  }
  if (!found.empty() && !force)
    throw SetupError(SetupError::Kind::DatabaseExists, "the program folder " + paths.root.string() +
                                                           " already holds databases (" + found +
                                                           "); use --force to replace them");
}

// Removes the staging folder on every way out.
class StagingFolder {
 public:
  explicit StagingFolder(fs::path path) : path_(std::move(path)) {
    std::error_code ec;
    fs::remove_all(path_, ec);  // left over from an interrupted run
    fs::create_directory(path_, ec);
    if (ec) fileError("cannot create", path_, ec);
  }
  ~StagingFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void buildDatabase(const fs::path& file, const char* scriptName, const DatabaseLogin& login,
                   const std::function<void(FirebirdAttachment&)>& fill = {}) {
  const std::string_view script = embeddedSqlScript(scriptName);
  if (script.empty()) throw SetupError(SetupError::Kind::Script, std::string("no embedded script ") + scriptName);
  const std::vector<std::string> statements = splitSqlScript(script);
  FirebirdAttachment db = FirebirdAttachment::create(file, login);
  for (const std::string& statement : statements) db.execute(statement);
  if (fill) fill(db);
  db.detach();
}

void insertOptionsRow(FirebirdAttachment& db, const ProgramLogins& l) {
  db.execute(
      "INSERT INTO OPTIONS (ID, ADMIN_ID, ADMIN_PASS, IO_ID, IO_PASS, ADD_ID, ADD_PASS, SEARCH_ID, SEARCH_PASS) "
      "VALUES (0, ?, ?, ?, ?, ?, ?, ?, ?)",
      {l.adminId, l.adminPass, l.ioId, l.ioPass, l.addId, l.addPass, l.searchId, l.searchPass});
}

// Moves `from` to `to`, replacing `to` in one step.
void moveInto(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) fileError("cannot install", to, ec);
}

// Copies the closed database `from` to `to`, replacing `to` in one step.
void copyInto(const fs::path& from, const fs::path& to) {
  const std::error_code ec = ostrel::fs::writeThenRename(to.string() + ".part", to, [&](const std::string& partial) {
    std::error_code copyError;
    fs::copy_file(from, partial, fs::copy_options::overwrite_existing, copyError);
    if (copyError) fileError("cannot copy to", partial, copyError);
  });
  if (ec) fileError("cannot install", to, ec);
}

void writeIfMissing(const fs::path& file, std::string_view content) {
  std::error_code ec;
  if (fs::symlink_status(file, ec).type() != fs::file_type::not_found) return;
  writeTextFile(file, content);
}

// Appends `text` to `file`, creating it with mode 0600; the file is
// narrowed to 0600 first when it existed with wider rights.
void appendPrivate(const fs::path& file, const std::string& text) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, S_IRUSR | S_IWUSR);
  std::error_code error;
  if (fd < 0 || ::fchmod(fd, S_IRUSR | S_IWUSR) != 0) error = std::error_code(errno, std::generic_category());
  else error = ostrel::fs::writeAll(fd, text);
  if (fd >= 0) ::close(fd);
  if (error) fileError("cannot write", file, error);
}

// The key that the library module asks of the server, drawn once: the
// module's configuration udf/tavenor.conf (which admits the folder's own
// library folders) and the key LibraryKey of secrets.conf. Both are kept
// when the folder has them already.
void writeLibraryKeyFiles(const ProgramFolderPaths& paths) {
  const fs::path conf = paths.udfDir / "tavenor.conf";
  std::error_code ec;
  if (fs::symlink_status(conf, ec).type() != fs::file_type::not_found) return;
  const std::string key = randomAlphanumeric(40);
  appendPrivate(paths.root / "secrets.conf", "LibraryKey=" + key + "\n");
  appendPrivate(conf, "Key = " + key + "\nFolder = " + paths.root.string() + "/\n");
}

// libfbclient.so in the program folder is a link to the real client
// library: its size (over 1,000,000 bytes) tells the server that database
// files are reached directly, so libraries are created and deleted as
// plain files.
void linkFbClient(const fs::path& link) {
  std::error_code ec;
  if (fs::symlink_status(link, ec).type() != fs::file_type::not_found) return;
  const fs::path target = systemFbClientLibrary();
  if (target.empty())
    throw SetupError(SetupError::Kind::File, "cannot find the Firebird client library to link " + link.string());
  fs::create_symlink(target, link, ec);
  if (ec) fileError("cannot link", link, ec);
}

}  // namespace

fs::path systemFbClientLibrary() {
  std::error_code ec;
  if (void* symbol = ::dlsym(RTLD_DEFAULT, "fb_get_master_interface")) {
    Dl_info info{};
    if (::dladdr(symbol, &info) != 0 && info.dli_fname != nullptr) {
      fs::path real = fs::canonical(info.dli_fname, ec);
      if (!ec) return real;
    }
  }
  fs::path fallback = fs::canonical("/usr/lib/x86_64-linux-gnu/libfbclient.so.2", ec);
  return ec ? fs::path() : fallback;
}

BuildResult buildProgramFolder(const fs::path& dir, const BuildOptions& options) {
  ProgramFolderPaths paths(dir);
  prepareProgramFolder(paths.root);
  refuseExistingDatabases(paths, options.force);

  for (const fs::path& folder : paths.folders()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) fileError("cannot create", folder, ec);
  }
  if (std::string err = db::createFirebirdRoot(paths.firebirdRoot, paths.udfDir); !err.empty())
    throw SetupError(SetupError::Kind::File, "Firebird root: " + err);

  DatabaseLogin login = options.login;
  if (login.password.empty()) login.password = defaultSysdbaPassword();
  const ProgramLogins logins = generateProgramLogins();

  // Databases are built beside their final place and moved in only when
  // all of them are complete, so a failure leaves the old ones (or none).
  StagingFolder staging(paths.root / ".ostrel-setup.tmp");
  const fs::path library = staging.path() / "library.fdb";
  buildDatabase(library, "library.sql", login, [&](FirebirdAttachment& db) { insertOptionsRow(db, logins); });
  buildDatabase(staging.path() / "servlog.fdb", "servlog.sql", login);
  buildDatabase(staging.path() / "users.fdb", "users.sql", login);
  buildDatabase(staging.path() / "weblog.fdb", "weblog.sql", login);

  writeProgramLoginsFile(paths.loginsFile(), logins);

  // The library database is built once; a closed database file is copied
  // for the blank library and the account template.
  copyInto(library, paths.blankDb());
  copyInto(library, paths.templateLibraryDb());
  copyInto(library, paths.templateBlankDb());
  moveInto(library, paths.libraryDb());
  moveInto(staging.path() / "servlog.fdb", paths.servlogDb());
  moveInto(staging.path() / "users.fdb", paths.usersDb());
  moveInto(staging.path() / "weblog.fdb", paths.weblogDb());

  writeConnectionFiles(paths);
  if (!options.dbHost.empty()) writeDatabaseHostFiles(paths, options.dbHost);
  if (!options.tavenorModule.empty()) copyInto(options.tavenorModule, paths.udfDir / "libtavenor.so");
  if (!options.dbHost.empty()) writeLibraryKeyFiles(paths);
  // Site settings are kept when the folder already has them.
  writeIfMissing(paths.root / "ostrel.ini", kServerOptions);
  writeIfMissing(paths.root / "ostrelip.txt", "");
  linkFbClient(paths.root / "libfbclient.so");
  // Last, once the databases are built beside their place: this folder's
  // engine opens the program folder's own databases only, never a hosted
  // account's (each account has an engine of its own).
  if (std::string err = db::createFirebirdRoot(paths.firebirdRoot, paths.udfDir, {paths.root / "db"}); !err.empty())
    throw SetupError(SetupError::Kind::File, "Firebird root: " + err);

  return {paths, logins};
}

}  // namespace ostrel::setup
