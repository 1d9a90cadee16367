#include "server/core/AccountEngines.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "platform/db/EngineProcess.h"
#include "platform/db/EngineRoot.h"
#include "platform/db/FirebirdRoot.h"
#include "server/core/EngineSecurity.h"
#include "server/core/ProgramFolder.h"
#include "server/core/Secrets.h"

namespace fs = std::filesystem;

namespace ostrel::methods {

namespace {

constexpr int kPortAttempts = 5;
constexpr const char* kPortFileName = "port";
constexpr const char* kPasswordFileName = "sysdba.password";

struct Engine {
  std::mutex mutex;  // one start at a time
  std::unique_ptr<db::EngineProcess> process;
  std::string password;
  int port = 0;
};

struct Engines {
  std::mutex mutex;  // guards the map, not the engines
  std::map<std::string, std::shared_ptr<Engine>> byFolder;
};

Engines& engines() {
  static Engines* all = new Engines;  // never destroyed: engines end by StopAccountEngines or with the process
  return *all;
}

std::string withSlash(std::string folder) {
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

std::string serverProgram() {
  const char* preset = std::getenv("OSTREL_FIREBIRD_SERVER");
  return (preset != nullptr && *preset != '\0') ? preset : "/usr/sbin/firebird";
}

// The root this process's own engine uses, whose function folder the
// account engines share.
fs::path ownRoot(const std::string& appDir) {
  const char* root = std::getenv("FIREBIRD");
  return (root != nullptr && *root != '\0') ? fs::path(root) : db::programFirebirdRoot(appDir);
}

int remembered(const fs::path& root) {
  std::ifstream in(root / kPortFileName);
  int port = 0;
  return (in >> port) && port > 0 && port < 65536 ? port : 0;
}

void writePrivate(const fs::path& file, const std::string& text) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw std::runtime_error("cannot write " + file.string());
  ::fchmod(fd, 0600);
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!ok) throw std::runtime_error("cannot write " + file.string());
}

std::map<std::string, std::string> engineEnvironment(const fs::path& root, const fs::path& lock) {
  std::map<std::string, std::string> env = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
                                            {"FIREBIRD", root.string()},
                                            {"FIREBIRD_LOCK", lock.string()},
                                            {"FIREBIRD_TMP", db::engineTempFolder(root).string()},
                                            {"LC_ALL", "C.UTF-8"}};
  // The server makes and drops an account's libraries as files, never
  // through the function module, so the module of an account's engine has
  // no configuration (a file that does not exist) and refuses every call:
  // a tenant who declares it gets nothing from it.
  env["OSTREL_TAVENOR_CONF"] = (root / "tavenor.conf.none").string();
  return env;
}

void warnOnceUnconfined(const db::EngineProcess& process) {
  static std::once_flag once;
  if (process.confined()) return;
  std::call_once(once, [&] {
    std::fprintf(stderr,
                 "ostrel: account database engines run without write confinement (%s); their Firebird settings "
                 "still keep them to their account's folder\n",
                 process.confinementProblem().c_str());
  });
}

// Starts the engine of the account folder `accountFolder` for the first
// time: a fresh security database with a new password, on the port it had
// before when that is free, else on another free one.
void startEngine(Engine& engine, const std::string& appDir, const std::string& accountId) {
  const fs::path enginesFolder = AccountEnginesFolder(appDir);
  const fs::path root = enginesFolder / accountId;
  const fs::path accountFolder = fs::path(appDir) / accountId;
  // The engine writes only where its work lies: the account's databases
  // (with their difference files, shadows and restores waiting in db/tmp/)
  // and its backups. The data folders (connection files, catalogues,
  // uploads) and the safety copies in restore/ are the server's to write
  // and read back, out of the engine's reach.
  const fs::path databases = accountFolder / kDbFolder;
  const fs::path backups = accountFolder / kBackupFolder;
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) throw std::runtime_error("cannot create " + root.string() + ": " + ec.message());
  for (const fs::path& folder : {databases, backups}) {
    fs::create_directory(folder, ec);  // a confinement rule needs the folder
    if (ec) throw std::runtime_error("cannot create " + folder.string() + ": " + ec.message());
  }
  const fs::path lock = db::lockFolderFor(root);
  const std::string password = RandomEnginePassword();
  int port = remembered(root);
  if (port == 0 || db::loopbackAccepts(port)) port = db::freeLoopbackPort();
  for (int attempt = 0; attempt < kPortAttempts && port != 0; ++attempt, port = db::freeLoopbackPort()) {
    const db::EngineRootSettings rootSettings{root, databases, db::udfFolderOf(ownRoot(appDir)), port};
    if (auto err = db::writeEngineRoot(rootSettings); !err.empty())
      throw std::runtime_error("the database engine of account " + accountId + ": " + err);
    const fs::path security = db::engineSecurityDatabase(root);
    std::string templatePassword;
    if (auto err = InstallSecurityDatabase(enginesFolder, security, templatePassword); !err.empty())
      throw std::runtime_error("the database engine of account " + accountId + ": " + err);
    writePrivate(root / kPortFileName, std::to_string(port) + "\n");
    db::EngineSettings settings;
    settings.program = serverProgram();
    settings.port = port;
    settings.environment = engineEnvironment(root, lock);
    settings.workingFolder = root;
    settings.log = root / "server.log";
    settings.writableFolders = {databases, backups, db::engineTempFolder(root), lock};
    settings.writableFiles = {security, db::engineLogFile(root), "/dev/null"};
    auto process = std::make_unique<db::EngineProcess>(std::move(settings));
    warnOnceUnconfined(*process);
    if (process->start()) {
      // The engine came up with the template's password: its own replaces
      // it before anyone else is told where the engine is.
      const std::string host = "127.0.0.1/" + std::to_string(port);
      try {
        ChangeEnginePassword(host, security, templatePassword, password);
      } catch (const std::exception& e) {
        throw std::runtime_error("the database engine of account " + accountId + " refused its new password: " +
                                 e.what());
      }
      writePrivate(root / kPasswordFileName, password + "\n");
      engine.process = std::move(process);
      engine.password = password;
      engine.port = port;
      return;
    }
  }
  std::ifstream log(root / "server.log");
  const std::string text((std::istreambuf_iterator<char>(log)), {});
  throw std::runtime_error("the database engine of account " + accountId + " did not start" +
                           (text.empty() ? std::string() : ": " + text.substr(text.size() > 2000 ? text.size() - 2000 : 0)));
}

std::shared_ptr<Engine> entryFor(const std::string& key, bool make) {
  Engines& all = engines();
  std::lock_guard lock(all.mutex);
  auto it = all.byFolder.find(key);
  if (it != all.byFolder.end()) return it->second;
  if (!make) return nullptr;
  auto engine = std::make_shared<Engine>();
  all.byFolder[key] = engine;
  return engine;
}

}  // namespace

std::string AccountEnginesFolder(const std::string& appDir) { return withSlash(appDir) + "firebird/accounts/"; }

EngineLogin AccountEngine(const std::string& appDir, const std::string& accountId) {
  const std::shared_ptr<Engine> engine = entryFor(withSlash(appDir) + accountId, true);
  std::lock_guard lock(engine->mutex);
  if (!engine->process) startEngine(*engine, withSlash(appDir), accountId);
  else if (!engine->process->start())
    throw std::runtime_error("the database engine of account " + accountId + " does not run");
  return {"127.0.0.1/" + std::to_string(engine->port), engine->password};
}

std::string DatabasePasswordFor(const Folders& f) {
  if (f.AccountSubDir.empty()) return DatabasePassword();
  std::string id = f.AccountSubDir;
  while (!id.empty() && id.back() == '/') id.pop_back();
  return AccountEngine(f.AppDir, id).password;
}

const db::EngineProcess* FindAccountEngine(const std::string& appDir, const std::string& accountId) {
  const std::shared_ptr<Engine> engine = entryFor(withSlash(appDir) + accountId, false);
  if (!engine) return nullptr;
  std::lock_guard lock(engine->mutex);
  return engine->process.get();
}

void StopAccountEngines() {
  std::map<std::string, std::shared_ptr<Engine>> all;
  {
    std::lock_guard lock(engines().mutex);
    all.swap(engines().byFolder);
  }
  for (auto& [folder, engine] : all) {
    std::lock_guard lock(engine->mutex);
    if (engine->process) engine->process->stop();
  }
}

}  // namespace ostrel::methods
