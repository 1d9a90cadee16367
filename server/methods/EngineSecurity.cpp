#include "server/methods/EngineSecurity.h"

#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <random>
#include <system_error>

#include "platform/db/FirebirdRoot.h"
#include "platform/service/ScriptRunner.h"

namespace fs = std::filesystem;

namespace ostrel::methods {

namespace {

constexpr const char* kSecuritySchema = "/usr/share/firebird/3.0/security.sql";
constexpr const char* kTemplateFolder = ".security";
constexpr const char* kPasswordVariable = "OSTREL_ENGINE_NEW_PASSWORD";

std::mutex templateMutex;

std::string sqlText(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  return quoted + "'";
}

// Runs isql-fb embedded on the root `root`: `sql` (a shell word giving
// the statements on its standard input) against `database`, or alone.
std::string runIsql(const fs::path& root, const fs::path& lockFolder, const std::string& input,
                    const std::string& database, const std::vector<service::EnvVar>& extra = {}) {
  std::vector<service::EnvVar> env = {{"FIREBIRD", root.string()},
                                      {"FIREBIRD_LOCK", lockFolder.string()},
                                      {"ISC_USER", "SYSDBA"},
                                      {"ISC_PASSWORD", ""}};
  env.insert(env.end(), extra.begin(), extra.end());
  std::string command = input + " | exec isql-fb -q -bail";
  if (!database.empty()) command += " " + service::shellQuote(database);
  const service::ShellResult result = service::runShellCommand(command, root.string(), env);
  if (result.exitCode != 0) return "isql-fb failed (" + std::to_string(result.exitCode) + "): " + result.output;
  return {};
}

// The template of `enginesFolder`: a security database with Firebird's
// schema and the user SYSDBA (its password is replaced in every copy).
std::string ensureTemplate(const fs::path& enginesFolder, fs::path& made) {
  std::lock_guard lock(templateMutex);
  const fs::path root = enginesFolder / kTemplateFolder;
  made = root / "security3.fdb";
  std::error_code ec;
  if (fs::exists(made, ec)) return {};
  if (auto err = db::createFirebirdRoot(root); !err.empty()) return err;
  const fs::path building = root / "security3.fdb.part";
  fs::remove(building, ec);
  {
    std::ofstream conf(root / "firebird.conf", std::ios::app);
    conf << "SecurityDatabase = " << building.string() << "\nAuthServer = Srp\nUserManager = Srp\n";
  }
  const fs::path lockFolder = db::lockFolderFor(root);
  const std::string create = "echo " + service::shellQuote("CREATE DATABASE " + sqlText(building.string()) + ";");
  if (auto err = runIsql(root, lockFolder, create, ""); !err.empty()) return err;
  if (auto err = runIsql(root, lockFolder, "cat " + service::shellQuote(kSecuritySchema), building.string());
      !err.empty())
    return err;
  const std::string user =
      "echo " + service::shellQuote("CREATE OR ALTER USER SYSDBA PASSWORD 'template' USING PLUGIN Srp; COMMIT;");
  if (auto err = runIsql(root, lockFolder, user, building.string()); !err.empty()) return err;
  fs::rename(building, made, ec);
  if (ec) return "cannot put " + made.string() + " in place: " + ec.message();
  return {};
}

}  // namespace

std::string RandomEnginePassword() {
  static const char kLetters[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
  std::random_device random;
  std::string password;
  for (int i = 0; i < 24; ++i) password += kLetters[random() % (sizeof kLetters - 1)];
  return password;
}

std::string InstallSecurityDatabase(const fs::path& enginesFolder, const fs::path& root, const fs::path& lockFolder,
                                    const fs::path& securityDatabase, const std::string& password) {
  fs::path source;
  if (auto err = ensureTemplate(enginesFolder, source); !err.empty()) return "security database template: " + err;
  fs::path partial = securityDatabase;
  partial += ".part";
  std::error_code ec;
  fs::copy_file(source, partial, fs::copy_options::overwrite_existing, ec);
  if (ec) return "cannot copy " + source.string() + ": " + ec.message();
  ::chmod(partial.c_str(), 0600);
  fs::rename(partial, securityDatabase, ec);
  if (ec) return "cannot put " + securityDatabase.string() + " in place: " + ec.message();
  // printf is the shell's own: the password reaches isql-fb through the
  // pipe only.
  const std::string alter = std::string("printf \"ALTER USER SYSDBA PASSWORD '%s' USING PLUGIN Srp; COMMIT;\" \"$") +
                            kPasswordVariable + "\"";
  return runIsql(root, lockFolder, alter, securityDatabase.string(), {{kPasswordVariable, password}});
}

}  // namespace ostrel::methods
