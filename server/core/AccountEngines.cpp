#include "server/core/AccountEngines.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/db/AttachmentPool.h"
#include "platform/db/EngineProcess.h"
#include "platform/db/EngineRoot.h"
#include "platform/db/FirebirdRoot.h"
#include "platform/fs/ProcessLock.h"
#include "server/core/AccountLogin.h"
#include "server/core/DataFolders.h"
#include "server/core/EngineSecurity.h"
#include "server/core/ProgramFolder.h"
#include "server/core/Secrets.h"

namespace stdfs = std::filesystem;

namespace ostrel::methods {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPortAttempts = 5;
constexpr const char* kPortFileName = "port";
constexpr const char* kPasswordFileName = "sysdba.password";
constexpr const char* kLockFileName = "engine.lock";
constexpr const char* kRecordedLoginsName = "logins";
constexpr auto kOtherProcessPoll = std::chrono::milliseconds(20);

struct Engine {
  std::mutex mutex;  // one start or stop at a time; guards the fields below
  std::unique_ptr<db::EngineProcess> process;  // the engine this process runs
  std::unique_ptr<ostrel::fs::ProcessLock> rootLock;  // held while it runs
  bool borrowed = false;  // another process runs it: port and password come from the root
  std::string password;
  int port = 0;
  stdfs::path root, accountFolder;

  std::atomic<bool> live = false;  // `process` is set: read without the mutex above

  // Guarded by Engines::mutex.
  int claims = 0;
  // The attachment pool's hold on the engine's databases while sessions
  // hold the engine ("127.0.0.1/<port>:"), and which run of the engine the
  // pooled attachments were made with.
  std::string poolHold;
  std::string pooledPrefix;
  std::pair<pid_t, int> pooledRun{-1, 0};
  bool wanted = false;  // a start for a login check is under way
  Clock::time_point lastUse = Clock::now();
};

struct Engines {
  std::mutex mutex;  // guards the map, the limits and the engines' claims and use times
  std::map<std::string, std::shared_ptr<Engine>> byFolder;
  EngineLimits limits;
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
stdfs::path ownRoot(const std::string& appDir) {
  const char* root = std::getenv("FIREBIRD");
  return (root != nullptr && *root != '\0') ? stdfs::path(root) : db::programFirebirdRoot(appDir);
}

std::string readFirstWord(const stdfs::path& file) {
  std::ifstream in(file);
  std::string word;
  in >> word;
  return word;
}

int portIn(const stdfs::path& root) {
  const std::string text = readFirstWord(root / kPortFileName);
  const int port = std::atoi(text.c_str());
  return port > 0 && port < 65536 ? port : 0;
}

// Writes `text` to `file` (mode 0600) whole: a reader sees the old file,
// no file, or the new one.
void writePrivate(const stdfs::path& file, const std::string& text) {
  stdfs::path partial = file;
  partial += ".part";
  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw std::runtime_error("cannot write " + file.string());
  ::fchmod(fd, 0600);
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  std::error_code ec;
  if (ok) stdfs::rename(partial, file, ec);
  if (!ok || ec) {
    stdfs::remove(partial, ec);
    throw std::runtime_error("cannot write " + file.string());
  }
}

void removeQuietly(const stdfs::path& file) {
  std::error_code ec;
  stdfs::remove(file, ec);
}

std::map<std::string, std::string> engineEnvironment(const stdfs::path& root, const stdfs::path& lock) {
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

EngineLimits currentLimits() {
  std::lock_guard lock(engines().mutex);
  return engines().limits;
}

// ---- What the engine's files say ---------------------------------------------

// The identity of a file: it changes whenever the file is written,
// replaced or removed.
std::string fileIdentity(const stdfs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return "missing";
  std::ostringstream out;
  out << st.st_dev << ' ' << st.st_ino << ' ' << st.st_size << ' ' << st.st_mtim.tv_sec << ' '
      << st.st_mtim.tv_nsec << ' ' << st.st_ctim.tv_sec << ' ' << st.st_ctim.tv_nsec;
  return out.str();
}

stdfs::path mainLibraryOf(const Engine& engine) { return engine.accountFolder / kDbFolder / kMainDbName; }

std::string hexOf(const std::string& text) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex = "x";  // never empty, so that every value is one word
  for (unsigned char c : text) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

bool fromHex(const std::string& hex, std::string& text) {
  if (hex.empty() || hex[0] != 'x' || hex.size() % 2 != 1) return false;
  auto digit = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
  text.clear();
  for (std::size_t i = 1; i < hex.size(); i += 2) {
    const int high = digit(hex[i]), low = digit(hex[i + 1]);
    if (high < 0 || low < 0) return false;
    text += static_cast<char>(high * 16 + low);
  }
  return true;
}

std::vector<std::string*> fieldsOf(ProgramLogins& p) {
  return {&p.AdminId, &p.AdminPass, &p.IoId, &p.IoPass, &p.AddId, &p.AddPass, &p.SearchId, &p.SearchPass};
}

// Reads the main library's pairs through the running engine and, once it
// has stopped, records them with the library file's identity; without
// pairs read, whatever was recorded goes.
struct PairsAtStop {
  bool read = false;
  std::optional<ProgramLogins> logins;
};

PairsAtStop readPairs(const Engine& engine, const std::string& appDir, const std::string& accountId) {
  PairsAtStop pairs;
  try {
    Folders f = DeriveFolderFiles(appDir, accountId + "/");
    f.DbFilesDir = "127.0.0.1/" + std::to_string(engine.port) + ":" + f.DbFilesDir;
    pairs.logins = ReadLibraryLogins(f);
    pairs.read = true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ostrel: the login pairs of account %s are not recorded: %s\n", accountId.c_str(), e.what());
  }
  return pairs;
}

void recordPairs(const Engine& engine, const PairsAtStop& pairs) {
  const stdfs::path file = engine.root / kRecordedLoginsName;
  if (!pairs.read) {
    removeQuietly(file);
    return;
  }
  std::string text = fileIdentity(mainLibraryOf(engine)) + "\n";
  if (pairs.logins) {
    ProgramLogins copy = *pairs.logins;
    for (std::string* field : fieldsOf(copy)) text += hexOf(*field) + "\n";
  }
  try {
    writePrivate(file, text);
  } catch (const std::exception&) {
    removeQuietly(file);
  }
}

// ---- Starting and stopping -------------------------------------------------

// Starts the engine of the account for the first time in this process: a
// fresh security database with a new password, on the port it had before
// when that is free, else on another free one. The root lock is held.
void startOwnEngine(Engine& engine, const std::string& appDir, const std::string& accountId) {
  const stdfs::path enginesFolder = AccountEnginesFolder(appDir);
  const stdfs::path& root = engine.root;
  // The engine writes only where its work lies: the account's databases
  // (with their difference files, shadows and restores waiting in db/tmp/)
  // and its backups. The data folders (connection files, catalogues,
  // uploads) and the safety copies in restore/ are the server's to write
  // and read back, out of the engine's reach.
  const stdfs::path databases = engine.accountFolder / kDbFolder;
  const stdfs::path backups = engine.accountFolder / kBackupFolder;
  std::error_code ec;
  for (const stdfs::path& folder : {databases, backups}) {
    stdfs::create_directory(folder, ec);  // a confinement rule needs the folder
    if (ec) throw std::runtime_error("cannot create " + folder.string() + ": " + ec.message());
  }
  const stdfs::path lock = db::lockFolderFor(root);
  const EngineLimits limits = currentLimits();
  // Until the new password is set, no other process may take the old one
  // for the engine's.
  removeQuietly(root / kPasswordFileName);
  const std::string password = RandomEnginePassword();
  int port = portIn(root);
  if (port == 0 || db::loopbackAccepts(port)) port = db::freeLoopbackPort();
  for (int attempt = 0; attempt < kPortAttempts && port != 0; ++attempt, port = db::freeLoopbackPort()) {
    const db::EngineRootSettings rootSettings{root, databases, db::udfFolderOf(ownRoot(appDir)), port,
                                              limits.tempCacheBytes};
    if (auto err = db::writeEngineRoot(rootSettings); !err.empty())
      throw std::runtime_error("the database engine of account " + accountId + ": " + err);
    const stdfs::path security = db::engineSecurityDatabase(root);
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
    settings.fileSizeLimit = limits.fileSizeLimit;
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

// The engine another process runs, once that process has made it ready
// (the password file is written last, after the engine took the
// password): its port and password. False when it is not ready.
bool learnOtherEngine(Engine& engine) {
  const std::string password = readFirstWord(engine.root / kPasswordFileName);
  const int port = portIn(engine.root);
  if (password.empty() || port == 0 || !db::loopbackAccepts(port)) return false;
  engine.borrowed = true;
  engine.password = password;
  engine.port = port;
  return true;
}

// Makes the engine ready to use: this process's own, running; or, while
// another process holds the root, that process's engine as it is now (its
// root is that process's to write). The engine's mutex is held.
void ensureRunning(Engine& engine, const std::string& appDir, const std::string& accountId) {
  if (engine.process) {
    if (!engine.process->start())
      throw std::runtime_error("the database engine of account " + accountId + " does not run");
    return;
  }
  std::error_code ec;
  stdfs::create_directories(engine.root, ec);
  if (ec) throw std::runtime_error("cannot create " + engine.root.string() + ": " + ec.message());
  const auto limit = Clock::now() + currentLimits().otherProcessWait;
  for (;;) {
    auto lock = std::make_unique<ostrel::fs::ProcessLock>((engine.root / kLockFileName).string(),
                                                          ostrel::fs::ProcessLock::Wait::Never);
    if (lock->held()) {
      engine.borrowed = false;
      startOwnEngine(engine, appDir, accountId);
      engine.rootLock = std::move(lock);
      engine.live = true;
      return;
    }
    if (learnOtherEngine(engine)) return;
    if (Clock::now() > limit)
      throw std::runtime_error("the database engine of account " + accountId +
                               " is run by another server process on this program folder, which has not made it "
                               "ready");
    std::this_thread::sleep_for(kOtherProcessPoll);
  }
}

// Whether the engine's server has a file of the account open (a database,
// a backup, a sort file): then it serves someone, a session of another
// process included.
bool servesSomething(const Engine& engine) {
  if (!engine.process) return false;
  const pid_t pid = engine.process->pid();
  if (pid <= 0) return false;
  const std::string account = engine.accountFolder.string() + "/";
  const std::string temp = db::engineTempFolder(engine.root).string() + "/";
  std::error_code ec;
  for (stdfs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != stdfs::directory_iterator();
       it.increment(ec)) {
    std::error_code linkError;
    const std::string target = stdfs::read_symlink(it->path(), linkError).string();
    if (!linkError && (target.starts_with(account) || target.starts_with(temp))) return true;
  }
  return false;
}

std::string poolPrefixOf(const Engine& engine) { return "127.0.0.1/" + std::to_string(engine.port) + ":"; }

// Keeps the attachment pool in step with the engine: its idle attachments
// are kept while sessions hold an engine this process runs, and never
// outlive the run of the engine they were made with (a restarted engine
// has ended them; a later start may have another port and password). The
// engine's mutex is held.
void keepPoolInStep(Engine& engine) {
  const bool own = engine.process != nullptr;
  const std::pair<pid_t, int> run = own ? std::pair{engine.process->pid(), engine.process->restarts()}
                                        : std::pair<pid_t, int>{-1, 0};
  const std::string prefix = own ? poolPrefixOf(engine) : std::string();
  std::string ended, released;
  db::AttachmentPool& pool = db::AttachmentPool::instance();
  {
    std::lock_guard lock(engines().mutex);
    if (run != engine.pooledRun || prefix != engine.pooledPrefix) ended = engine.pooledPrefix;
    engine.pooledRun = run;
    engine.pooledPrefix = prefix;
    const std::string wanted = engine.claims > 0 ? prefix : std::string();
    if (wanted != engine.poolHold) {
      released = std::exchange(engine.poolHold, wanted);
      if (!wanted.empty()) pool.hold(wanted);
    }
  }
  if (!ended.empty()) pool.detachIdleUnder(ended);
  if (!released.empty()) pool.releaseHold(released);
}

// Stops this process's engine and records the account's pairs; the root
// lock goes last. The engine's mutex is held.
void stopOwnEngine(Engine& engine, const PairsAtStop& pairs) {
  if (!engine.process) return;
  std::string released;
  {
    std::lock_guard lock(engines().mutex);
    released = std::exchange(engine.poolHold, std::string());
    engine.pooledPrefix.clear();
  }
  if (!released.empty()) db::AttachmentPool::instance().releaseHold(released);
  db::AttachmentPool::instance().detachIdleUnder(poolPrefixOf(engine));
  engine.live = false;
  engine.process->stop();
  engine.process.reset();
  recordPairs(engine, pairs);
  removeQuietly(engine.root / kPasswordFileName);
  engine.rootLock.reset();
  engine.password.clear();
}

std::shared_ptr<Engine> entryFor(const std::string& appDir, const std::string& accountId, bool make) {
  const std::string key = withSlash(appDir) + accountId;
  Engines& all = engines();
  std::lock_guard lock(all.mutex);
  auto it = all.byFolder.find(key);
  if (it != all.byFolder.end()) return it->second;
  if (!make) return nullptr;
  auto engine = std::make_shared<Engine>();
  engine->root = stdfs::path(AccountEnginesFolder(appDir)) / accountId;
  engine->accountFolder = stdfs::path(withSlash(appDir)) / accountId;
  all.byFolder[key] = engine;
  return engine;
}

void touch(Engine& engine) {
  std::lock_guard lock(engines().mutex);
  engine.lastUse = Clock::now();
}

struct Candidate {
  std::shared_ptr<Engine> engine;
  std::string appDir, accountId;
};

// Stops `c` when it still serves nothing and no session holds it (and,
// with `idleSince`, it was not used since then). Whether it stopped.
bool stopIfUnused(const Candidate& c, std::optional<Clock::time_point> idleSince) {
  Engine& engine = *c.engine;
  auto unused = [&] {
    std::lock_guard lock(engines().mutex);
    return engine.claims == 0 && !engine.wanted && (!idleSince || engine.lastUse <= *idleSince);
  };
  PairsAtStop pairs;
  {
    std::unique_lock lock(engine.mutex, std::try_to_lock);
    if (!lock.owns_lock() || !engine.process || !unused()) return false;
    // What a login check left in the attachment pool for a session does
    // not keep an engine that nobody holds.
    db::AttachmentPool::instance().detachUnusedUnder(poolPrefixOf(engine));
    if (servesSomething(engine)) return false;
  }
  // The pairs are read through the engine, outside its mutex (the read
  // asks for the engine like every connection).
  pairs = readPairs(engine, c.appDir, c.accountId);
  std::unique_lock lock(engine.mutex, std::try_to_lock);
  if (!lock.owns_lock() || !engine.process) return false;
  {
    std::lock_guard registry(engines().mutex);
    if (engine.claims != 0 || engine.wanted) return false;
  }
  db::AttachmentPool::instance().detachUnusedUnder(poolPrefixOf(engine));  // the pairs' read, say
  if (servesSomething(engine)) return false;
  stopOwnEngine(engine, pairs);
  return true;
}

std::vector<Candidate> candidates() {
  std::vector<std::pair<Clock::time_point, Candidate>> found;
  {
    std::lock_guard lock(engines().mutex);
    for (const auto& [key, engine] : engines().byFolder) {
      if (engine->claims != 0 || engine->wanted) continue;
      const std::string accountId = engine->root.filename().string();
      const std::string appDir = withSlash(key.substr(0, key.size() - accountId.size()));
      found.push_back({engine->lastUse, {engine, appDir, accountId}});
    }
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Candidate> result;
  for (auto& [time, candidate] : found) result.push_back(std::move(candidate));
  return result;
}

bool isRunning(Engine& engine) {
  std::unique_lock lock(engine.mutex, std::try_to_lock);
  if (!lock.owns_lock()) return true;  // being started or stopped: counted as running
  return engine.process != nullptr || engine.borrowed;
}

// Engines of this process that no session holds, other than `except`:
// running, or being started for a login check. Engines::mutex is held.
int unheldEngines(const std::shared_ptr<Engine>& except) {
  int count = 0;
  for (const auto& [key, other] : engines().byFolder)
    if (other != except && other->claims == 0 && (other->wanted || other->live)) ++count;
  return count;
}

}  // namespace

EngineLogin AccountEngine(const std::string& appDir, const std::string& accountId) {
  const std::shared_ptr<Engine> engine = entryFor(appDir, accountId, true);
  touch(*engine);
  std::lock_guard lock(engine->mutex);
  // Another process's engine is asked for again each time: while that
  // process runs it, its current port and password; once it has stopped,
  // this process starts its own.
  engine->borrowed = false;
  ensureRunning(*engine, withSlash(appDir), accountId);
  keepPoolInStep(*engine);
  touch(*engine);
  return {"127.0.0.1/" + std::to_string(engine->port), engine->password};
}

EngineLimits engineLimits() { return currentLimits(); }

void setEngineLimits(const EngineLimits& limits) {
  std::lock_guard lock(engines().mutex);
  engines().limits = limits;
}

std::string AccountEnginesFolder(const std::string& appDir) { return withSlash(appDir) + "firebird/accounts/"; }

std::optional<EngineLogin> AccountEngineForLoginCheck(const std::string& appDir, const std::string& accountId) {
  const std::shared_ptr<Engine> engine = entryFor(appDir, accountId, true);
  if (!isRunning(*engine)) {
    // A start for a client that has not logged in: within the spare count
    // of engines that no session holds, making room by stopping the least
    // recently used of them that serves nothing.
    bool full = false;
    {
      std::lock_guard lock(engines().mutex);
      full = unheldEngines(engine) >= engines().limits.spareEngines;
    }
    if (full) {
      for (const Candidate& c : candidates())
        if (c.engine != engine && stopIfUnused(c, std::nullopt)) break;
    }
    std::lock_guard lock(engines().mutex);
    if (unheldEngines(engine) >= engines().limits.spareEngines) return std::nullopt;
    engine->wanted = true;
  }
  std::optional<EngineLogin> login;
  try {
    login = AccountEngine(appDir, accountId);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ostrel: %s\n", e.what());
  }
  std::lock_guard lock(engines().mutex);
  engine->wanted = false;
  return login;
}

bool RecordedLibraryLogins(const std::string& appDir, const std::string& accountId,
                           std::optional<ProgramLogins>& logins) {
  const std::shared_ptr<Engine> engine = entryFor(appDir, accountId, true);
  std::unique_lock lock(engine->mutex, std::try_to_lock);
  if (!lock.owns_lock() || engine->process) return false;
  // No engine may run meanwhile in any process: the root lock is taken
  // for the reading.
  std::error_code ec;
  if (!stdfs::is_directory(engine->root, ec)) return false;
  ostrel::fs::ProcessLock rootLock((engine->root / kLockFileName).string(), ostrel::fs::ProcessLock::Wait::Never);
  if (!rootLock.held()) return false;
  std::ifstream in(engine->root / kRecordedLoginsName);
  std::string identity;
  if (!std::getline(in, identity) || identity != fileIdentity(mainLibraryOf(*engine))) return false;
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  if (words.empty()) {
    logins.reset();
    return true;
  }
  ProgramLogins read;
  const std::vector<std::string*> fields = fieldsOf(read);
  if (words.size() != fields.size()) return false;
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (!fromHex(words[i], *fields[i])) return false;
  logins = read;
  return true;
}

void ClaimAccountEngine(const std::string& appDir, const std::string& accountId) {
  const std::shared_ptr<Engine> engine = entryFor(appDir, accountId, true);
  std::lock_guard lock(engines().mutex);
  ++engine->claims;
  engine->lastUse = Clock::now();
}

void ReleaseAccountEngine(const std::string& appDir, const std::string& accountId) {
  const std::shared_ptr<Engine> engine = entryFor(appDir, accountId, false);
  if (!engine) return;
  std::string released;
  {
    std::lock_guard lock(engines().mutex);
    if (engine->claims > 0) --engine->claims;
    if (engine->claims == 0) released = std::exchange(engine->poolHold, std::string());
    engine->lastUse = Clock::now();
  }
  if (!released.empty()) db::AttachmentPool::instance().releaseHold(released);
}

std::size_t StopIdleAccountEngines() {
  const auto idle = currentLimits().idleTime;
  if (idle.count() <= 0) return 0;
  const auto idleSince = Clock::now() - idle;
  std::size_t stopped = 0;
  for (const Candidate& c : candidates()) {
    {
      std::lock_guard lock(engines().mutex);
      if (c.engine->lastUse > idleSince) continue;
    }
    if (stopIfUnused(c, idleSince)) ++stopped;
  }
  return stopped;
}

std::size_t RunningAccountEngines() {
  std::vector<std::shared_ptr<Engine>> all;
  {
    std::lock_guard lock(engines().mutex);
    for (const auto& [key, engine] : engines().byFolder) all.push_back(engine);
  }
  std::size_t running = 0;
  for (const auto& engine : all) {
    std::lock_guard lock(engine->mutex);
    if (engine->process && engine->process->pid() > 0) ++running;
  }
  return running;
}

std::uint64_t AccountEngineTempBytes(const std::string& appDir, const std::string& accountId) {
  const std::shared_ptr<Engine> engine = entryFor(appDir, accountId, false);
  if (!engine) return 0;
  pid_t pid = -1;
  {
    std::unique_lock lock(engine->mutex, std::try_to_lock);
    if (lock.owns_lock() && engine->process) pid = engine->process->pid();
  }
  if (pid <= 0) return 0;
  // Firebird unlinks its sort files as soon as it has made them: they are
  // found among the server's open files.
  const std::string temp = db::engineTempFolder(engine->root).string() + "/";
  std::uint64_t total = 0;
  std::error_code ec;
  for (stdfs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != stdfs::directory_iterator();
       it.increment(ec)) {
    std::error_code linkError;
    const std::string target = stdfs::read_symlink(it->path(), linkError).string();
    struct stat st {};
    if (!linkError && target.starts_with(temp) && ::stat(it->path().c_str(), &st) == 0)
      total += static_cast<std::uint64_t>(st.st_size);
  }
  return total;
}

std::string DatabasePasswordFor(const Folders& f) {
  if (f.AccountSubDir.empty()) return DatabasePassword();
  std::string id = f.AccountSubDir;
  while (!id.empty() && id.back() == '/') id.pop_back();
  return AccountEngine(f.AppDir, id).password;
}

const db::EngineProcess* FindAccountEngine(const std::string& appDir, const std::string& accountId) {
  const std::shared_ptr<Engine> engine = entryFor(appDir, accountId, false);
  if (!engine) return nullptr;
  std::lock_guard lock(engine->mutex);
  return engine->process.get();
}

void StopAccountEngines() {
  // The pairs are read while the engines are still found (the read asks
  // for the engine like every connection); then they are taken out and
  // stopped.
  std::map<std::shared_ptr<Engine>, PairsAtStop> pairs;
  for (const Candidate& c : candidates()) {
    bool running = false;
    {
      std::lock_guard lock(c.engine->mutex);
      running = c.engine->process != nullptr;
    }
    if (running) pairs[c.engine] = readPairs(*c.engine, c.appDir, c.accountId);
  }
  std::map<std::string, std::shared_ptr<Engine>> all;
  {
    std::lock_guard lock(engines().mutex);
    all.swap(engines().byFolder);
  }
  for (auto& [key, engine] : all) {
    std::lock_guard lock(engine->mutex);
    stopOwnEngine(*engine, pairs[engine]);
  }
}

}  // namespace ostrel::methods
