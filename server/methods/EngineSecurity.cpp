/*
 * Gives each engine its security database as a private copy of a per-folder template, built with
 * isql-fb from Firebird's security schema only when neither the folder nor this process already
 * has one. ensureTemplate holds templateMutex while it looks in the folder's template subfolder,
 * then writes out the process's kept copy, and only then calls buildTemplate.
 * InstallSecurityDatabase copies the chosen template and returns its SYSDBA password.
 * ChangeEnginePassword later replaces that password over the running engine's connection.
 */
#include "server/methods/EngineSecurity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>

#include "platform/db/FirebirdRoot.h"
#include "platform/db/SqlConnection.h"
#include "platform/service/ScriptRunner.h"

namespace fs = std::filesystem;

namespace ostrel::methods {

namespace {

constexpr const char* kSecuritySchema = "/usr/share/firebird/3.0/security.sql";
constexpr const char* kTemplateFolder = ".security";
constexpr const char* kPasswordVariable = "OSTREL_ENGINE_NEW_PASSWORD";

struct Template {
  fs::path file;
  std::string password;
};

// The first template this process built or found, kept whole (under 2 MB)
// so that another program folder's engines need not build one again.
struct KeptTemplate {
  std::string content;
  std::string password;
};

std::mutex templateMutex;
// Set once, from the first template found or built, and never replaced; read and written only
// under templateMutex.
std::optional<KeptTemplate> kept;

// Doubles each quote inside the literal: O'Hara becomes 'O''Hara'.
std::string sqlText(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  return quoted + "'";
}

std::string readText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The mode given to open applies only when the file is created, so fchmod also narrows an existing
// file; O_NOFOLLOW makes the open fail on a link. A short write gives false.
bool writePrivate(const fs::path& file, const std::string& text) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  const bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// The copy goes to "to.part" and is renamed over `to`, so `to` holds either its old content or the
// whole copy; a failed copy removes the partial file.
bool copyPrivate(const fs::path& from, const fs::path& to) {
  fs::path partial = to;
  partial += ".part";
  std::error_code ec;
  fs::copy_file(from, partial, fs::copy_options::overwrite_existing, ec);
  if (!ec) ::chmod(partial.c_str(), 0600);
  if (!ec) fs::rename(partial, to, ec);
  if (ec) fs::remove(partial, ec);
  return !ec;
}

// Runs isql-fb embedded on the root `root`, its statements coming from the
// shell command `input`, against `database` (none: the statements name it).
std::string runIsql(const fs::path& root, const std::string& input, const std::string& database,
                    const std::vector<service::EnvVar>& extra = {}) {
  std::vector<service::EnvVar> env = {{"FIREBIRD", root.string()},
                                      {"FIREBIRD_LOCK", db::lockFolderFor(root).string()},
                                      {"ISC_USER", "SYSDBA"},
                                      {"ISC_PASSWORD", ""}};
  env.insert(env.end(), extra.begin(), extra.end());
  // With -bail, isql-fb stops at the first failing statement, so a failure shows as a nonzero exit
  // code.
  std::string command = input + " | exec isql-fb -q -bail";
  if (!database.empty()) command += " -user SYSDBA " + service::shellQuote(database);
  const service::ShellResult result = service::runShellCommand(command, root.string(), env);
  if (result.exitCode != 0) return "isql-fb failed (" + std::to_string(result.exitCode) + "): " + result.output;
  return {};
}

// Builds a template in `root` from Firebird's schema.
std::string buildTemplate(const fs::path& root, Template& made) {
  if (auto err = db::createFirebirdRoot(root); !err.empty()) return err;
  // The template is built under a ".part" name, so the exists check in ensureTemplate never takes
  // a half-built file.
  const fs::path building = root / "security3.fdb.part";
  std::error_code ec;
  fs::remove(building, ec);
  {
    std::ofstream conf(root / "firebird.conf", std::ios::app);
    // Appends settings that make the embedded engine use the file being built as its security
    // database, with Srp authentication.
    conf << "SecurityDatabase = " << building.string() << "\nAuthServer = Srp\nUserManager = Srp\n";
  }
  const std::string create = "echo " + service::shellQuote("CREATE DATABASE " + sqlText(building.string()) + ";");
  if (auto err = runIsql(root, create, ""); !err.empty()) return err;
  if (auto err = runIsql(root, "cat " + service::shellQuote(kSecuritySchema), building.string()); !err.empty())
    return err;
  const std::string password = RandomEnginePassword();
  // The shell expands the environment variable inside printf, so the password reaches isql-fb only
  // through the environment and the pipe.
  const std::string user = std::string("printf \"CREATE OR ALTER USER SYSDBA PASSWORD '%s' USING PLUGIN Srp; COMMIT;\" \"$") +
                           kPasswordVariable + "\"";
  if (auto err = runIsql(root, user, building.string(), {{kPasswordVariable, password}}); !err.empty()) return err;
  if (!writePrivate(root / "sysdba.password", password)) return "cannot write " + (root / "sysdba.password").string();
  ::chmod(building.c_str(), 0600);
  // Renaming is the last step: the password file is already written when the template appears
  // under its final name.
  fs::rename(building, made.file, ec);
  if (ec) return "cannot put " + made.file.string() + " in place: " + ec.message();
  made.password = password;
  return {};
}

// The template of `enginesFolder`: found there, copied from the one this
// process has, or built.
std::string ensureTemplate(const fs::path& enginesFolder, Template& found) {
  std::lock_guard lock(templateMutex);
  const fs::path root = enginesFolder / kTemplateFolder;
  found.file = root / "security3.fdb";
  std::error_code ec;
  // A template without a non-empty password file counts as missing, and a fresh one is written
  // over it.
  if (fs::exists(found.file, ec)) {
    found.password = readText(root / "sysdba.password");
    if (!found.password.empty()) {
      if (!kept) kept = KeptTemplate{readText(found.file), found.password};
      return {};
    }
  }
  fs::create_directories(root, ec);
  if (kept) {
    fs::path partial = found.file;
    partial += ".part";
    // Both files must be written; the rename only then publishes the kept content as this folder's
    // template.
    if (writePrivate(partial, kept->content) && writePrivate(root / "sysdba.password", kept->password)) {
      fs::rename(partial, found.file, ec);
      if (!ec) {
        found.password = kept->password;
        return {};
      }
    }
  }
  if (auto err = buildTemplate(root, found); !err.empty()) return err;
  if (!kept) kept = KeptTemplate{readText(found.file), found.password};
  return {};
}

}  // namespace

std::string RandomEnginePassword() {
  static const char kLetters[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
  std::random_device random;
  std::string password;
  // Draws 24 characters; sizeof - 1 leaves out the terminating null, so only letters and digits
  // are picked.
  for (int i = 0; i < 24; ++i) password += kLetters[random() % (sizeof kLetters - 1)];
  return password;
}

std::string InstallSecurityDatabase(const fs::path& enginesFolder, const fs::path& securityDatabase,
                                    std::string& templatePassword) {
  Template source;
  if (auto err = ensureTemplate(enginesFolder, source); !err.empty()) return "security database template: " + err;
  // The copy runs after ensureTemplate has released templateMutex, so installs into different
  // engines can copy at the same time.
  if (!copyPrivate(source.file, securityDatabase)) return "cannot copy " + source.file.string();
  templatePassword = source.password;
  return {};
}

void ChangeEnginePassword(const std::string& host, const fs::path& securityDatabase, const std::string& oldPassword,
                          const std::string& newPassword) {
  db::SqlConnection connection("security");
  connection.setParams({{"Database", host + ":" + securityDatabase.string()},
                        {"User_Name", "SYSDBA"},
                        {"Password", oldPassword}});
  // The password is drawn from letters and digits: nothing in it ends the
  // literal.
  connection.executeDirect("ALTER USER SYSDBA PASSWORD '" + newPassword + "' USING PLUGIN Srp");
  connection.close();
}

}  // namespace ostrel::methods
