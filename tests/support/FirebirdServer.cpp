#include "tests/support/FirebirdServer.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>
#include <optional>
#include <vector>

#include "platform/db/EngineProcess.h"
#include "platform/db/FirebirdRoot.h"
#include "platform/process/Launcher.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FileLock.h"
#include "tests/support/TestFirebird.h"

extern char** environ;

namespace fs = std::filesystem;

namespace ostrel::test {

namespace {

constexpr const char* kSecuritySchema = "/usr/share/firebird/3.0/security.sql";
constexpr int kStartAttempts = 5;

std::string randomPassword() {
  static const char kLetters[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
  std::random_device random;
  std::string password;
  for (int i = 0; i < 20; ++i) password += kLetters[random() % (sizeof kLetters - 1)];
  return password;
}

// A port of 127.0.0.1 that was free a moment ago.
int freeLoopbackPort() {
  const int port = db::freeLoopbackPort();
  if (port == 0) throw std::runtime_error("no free port on 127.0.0.1");
  return port;
}

bool accepts(int port) { return db::loopbackAccepts(port); }

std::string lockFolder() {
  const char* lock = std::getenv("FIREBIRD_LOCK");
  if (lock == nullptr || *lock == '\0') throw std::runtime_error("FIREBIRD_LOCK is not set; the test main sets it");
  return lock;
}

std::string readText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeText(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

// Hands `folder` and everything in it to the servers' user.
void handToServerUser(const fs::path& folder) {
  const ServerAccount& account = serverAccount();
  if (!account.separate) return;
  auto hand = [&](const fs::path& p) {
    if (::lchown(p.c_str(), account.uid, account.gid) != 0)
      throw std::runtime_error("cannot hand " + p.string() + " to " + account.name);
  };
  hand(folder);
  for (const auto& entry : fs::recursive_directory_iterator(folder)) hand(entry.path());
}

// The supplementary groups of the servers' user, looked up before a fork:
// the child may only make async-signal-safe calls.
std::vector<gid_t> serverGroups() {
  const ServerAccount& account = serverAccount();
  if (!account.separate) return {};
  int count = 32;
  std::vector<gid_t> groups(count);
  while (::getgrouplist(account.name.c_str(), account.gid, groups.data(), &count) < 0) groups.resize(count);
  groups.resize(count);
  return groups;
}

}  // namespace

std::string FirebirdServer::binary() {
  const char* preset = std::getenv("OSTREL_FIREBIRD_SERVER");
  return (preset != nullptr && *preset != '\0') ? preset : "/usr/sbin/firebird";
}

bool FirebirdServer::installed() { return ::access(binary().c_str(), X_OK) == 0; }

FirebirdServer::FirebirdServer(FirebirdServerSettings settings) {
  password_ = randomPassword();
  if (!installed()) throw std::runtime_error("no Firebird server program at " + binary());
  if (auto err = db::createFirebirdRoot(root(), testUdfFolder()); !err.empty())
    throw std::runtime_error("Firebird server root: " + err);
  // The root's own settings (or the package's), then the server's: its
  // security database (where the bootstrap below already creates SYSDBA)
  // and its port.
  const fs::path conf = root() / "firebird.conf";
  std::string baseConf = readText(conf);
  lockFolder_ = lockFolder();
  if (settings == FirebirdServerSettings::Packaged) {
    if (!fs::exists(kPackagedConf)) throw std::runtime_error(std::string("no packaged settings at ") + kPackagedConf);
    baseConf = readText(kPackagedConf);
    lockFolder_ = (root() / "lock").string();
    fs::create_directories(lockFolder_);
  }
  const std::string rootConf =
      baseConf + "\nSecurityDatabase = " + (root() / "security3.fdb").string() + "\nAuthServer = Srp\n";
  writeText(conf, rootConf);
  createSecurityDatabase();
  handToServerUser(root());
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    const int port = freeLoopbackPort();
    writeText(conf, rootConf + "RemoteServicePort = " + std::to_string(port) + "\nRemoteBindAddress = 127.0.0.1\n");
    if (startOn(port)) return;
  }
  throw std::runtime_error("the Firebird server did not start; its log:\n" + readText(root() / "server.log") +
                           readText(root() / "firebird.log"));
}

FirebirdServer::~FirebirdServer() { stop(); }

void FirebirdServer::createSecurityDatabase() {
  const fs::path security = root() / "security3.fdb";
  const fs::path script = root() / "bootstrap.sql";
  const std::map<std::string, std::optional<std::string>> environment = {{"FIREBIRD", root().string()},
                                                                         {"FIREBIRD_LOCK", lockFolder_}};
  auto runScript = [&](const std::string& sql, const std::vector<std::string>& args) {
    writeText(script, sql);
    fs::permissions(script, fs::perms::owner_read | fs::perms::owner_write);
    std::vector<std::string> argv = {"isql-fb", "-q", "-bail", "-i", script.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const ChildResult result = runChild(argv, environment);
    fs::remove(script);
    if (result.exitCode != 0) throw std::runtime_error("security database: " + result.output);
  };
  runScript("CREATE DATABASE '" + security.string() + "';\n", {});
  runScript(readText(kSecuritySchema), {"-user", "SYSDBA", security.string()});
  runScript("CREATE OR ALTER USER SYSDBA PASSWORD '" + password_ + "' USING PLUGIN Srp;\nCOMMIT;\n",
            {"-user", "SYSDBA", security.string()});
}

bool FirebirdServer::startOn(int port) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (!entry.starts_with("FIREBIRD=") && !entry.starts_with("FIREBIRD_LOCK=")) env.push_back(entry);
  }
  env.push_back("FIREBIRD=" + root().string());
  env.push_back("FIREBIRD_LOCK=" + lockFolder_);
  const std::string log = (root() / "server.log").string();
  const ServerAccount& account = serverAccount();
  const std::vector<gid_t> groups = serverGroups();
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  process::Launch launch;
  launch.argv = {binary()};
  launch.environment = std::move(env);
  launch.output = out;
  launch.error = out;
  // The server drops to its own user, as a package install runs it; it
  // ends with the thread that started it, so never outlives a test
  // process that dies.
  launch.inChild = [&] {
    return !account.separate || (::setgroups(groups.size(), groups.data()) == 0 && ::setgid(account.gid) == 0 &&
                                 ::setuid(account.uid) == 0);
  };
  const process::Started started = process::start(launch);
  if (out >= 0) ::close(out);
  if (started.pid < 0) throw std::runtime_error(started.problem);
  const pid_t pid = started.pid;
  pid_ = pid;
  port_ = port;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < limit) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {  // ended: the port was taken meanwhile, or worse
      pid_ = -1;
      return false;
    }
    if (accepts(port_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop();
  return false;
}

void FirebirdServer::stop() {
  if (pid_ <= 0) return;
  // Asked to end, the server usually does so at once; now and then its
  // shutdown hangs, and then it is killed. Its databases stay sound either
  // way: the engine writes pages in an order that survives a crash.
  ::kill(pid_, SIGTERM);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > limit) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
}

void FirebirdServer::restart() {
  if (pid_ > 0) return;
  // The port was this server's a moment ago; a start that finds it taken
  // still is tried again for a short while.
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    if (startOn(port_)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  throw std::runtime_error("the Firebird server did not start again on port " + std::to_string(port_) +
                           "; its log:\n" + readText(root() / "server.log") + readText(root() / "firebird.log"));
}

bool FirebirdServer::running() {
  int status = 0;
  if (pid_ <= 0 || ::waitpid(pid_, &status, WNOHANG) != 0) {
    pid_ = -1;
    return false;
  }
  return true;
}

std::string FirebirdEndpoint::host() const { return "127.0.0.1/" + std::to_string(port_); }

std::string FirebirdEndpoint::database(const fs::path& file) const { return host() + ":" + file.string(); }

// The shared server. Its folder in the build's test cache holds:
//  - "state": the keeper's and the server's process ids, the port and the
//    password, one a line (mode 0600), while the server runs;
//  - "state.lock": held exclusively by whoever reads or changes the state,
//    so that a test process never joins a server that is being ended;
//  - "users.lock": held shared by every test process that uses the server,
//    from its first use to its end; the keeper ends the server once it has
//    got it exclusively for kKeeperIdle;
//  - "keeper.log": the keeper's and the server's own messages.
namespace {

constexpr const char* kKeeperVariable = "OSTREL_TEST_FIREBIRD_KEEPER";
constexpr auto kKeeperIdle = std::chrono::seconds(10);

struct SharedState : FirebirdEndpoint {
  pid_t keeper = -1;
  void set(pid_t keeperPid, pid_t serverPid, int port, const std::string& password) {
    keeper = keeperPid;
    pid_ = serverPid;
    port_ = port;
    password_ = password;
  }
};

fs::path sharedServerFolder() { return testCacheFolder() / "firebird-server"; }

std::optional<SharedState> readState(const fs::path& file) {
  std::ifstream in(file);
  long keeper = 0, server = 0;
  int port = 0;
  std::string password;
  if (!(in >> keeper >> server >> port >> password)) return std::nullopt;
  SharedState state;
  state.set(static_cast<pid_t>(keeper), static_cast<pid_t>(server), port, password);
  return state;
}

bool alive(const SharedState& state) { return ::kill(state.keeper, 0) == 0 && accepts(state.port()); }

// Starts the keeper: this test program again, in a session of its own so
// that nothing aimed at this process's group reaches it, with the keeper's
// variable set. It answers "ready" on its standard output once the server
// listens and the state is written.
void startKeeper(const fs::path& folder) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (!std::string(*e).starts_with(std::string(kKeeperVariable) + "=")) env.push_back(*e);
  env.push_back(std::string(kKeeperVariable) + "=" + folder.string());
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string log = (folder / "keeper.log").string();
  const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  process::Launch launch;
  launch.argv = {self};
  launch.environment = std::move(env);
  launch.output = ready[1];
  launch.error = err;
  // The keeper outlives this process (it ends only after the last user):
  // detached, in a session of its own.
  launch.detached = true;
  launch.inChild = [] { return ::setsid() >= 0; };
  const process::Started started = process::start(launch);
  if (err >= 0) ::close(err);
  ::close(ready[1]);
  if (!started.problem.empty()) {
    ::close(ready[0]);
    throw std::runtime_error("cannot start the keeper of the shared Firebird server: " + started.problem);
  }
  std::string answer;
  char c = 0;
  while (answer.size() < 16) {
    const ssize_t n = ::read(ready[0], &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    answer += c;
  }
  ::close(ready[0]);
  if (answer != "ready") {
    throw std::runtime_error("the shared Firebird server did not start; its keeper's log:\n" + readText(log));
  }
}

SharedState joinSharedServer() {
  const fs::path folder = sharedServerFolder();
  fs::create_directories(folder);
  FileLock stateLock(folder / "state.lock");
  std::optional<SharedState> state = readState(folder / "state");
  if (!state || !alive(*state)) {
    startKeeper(folder);
    state = readState(folder / "state");
    if (!state) throw std::runtime_error("the keeper of the shared Firebird server wrote no state");
  }
  // Held until this process ends; the keeper never ends the server while
  // it is held. Taken while the state is locked, so the server joined is
  // the one ended last.
  static FileLock user(folder / "users.lock", FileLock::Shared);
  return *state;
}

int keepSharedServer(const fs::path& folder) {
  // Nothing of the test program that started this one is kept open here:
  // a lock or pipe left open would hold that program's locks or output.
  ::close_range(3, ~0U, 0);
  std::optional<FirebirdServer> server;
  try {
    server.emplace();
    const fs::path state = folder / "state";
    writeText(folder / "state.tmp", std::to_string(::getpid()) + "\n" + std::to_string(server->pid()) + "\n" +
                                        std::to_string(server->port()) + "\n" + server->password() + "\n");
    fs::permissions(folder / "state.tmp", fs::perms::owner_read | fs::perms::owner_write);
    fs::rename(folder / "state.tmp", state);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
  const int devnull = ::open("/dev/null", O_WRONLY);
  ::dup2(devnull, 1);
  ::close(devnull);

  const int stateLock = ::open((folder / "state.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  const int usersLock = ::open((folder / "users.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  std::optional<std::chrono::steady_clock::time_point> idleSince;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The state lock first, as the test processes take it: a process that
    // holds it and waits for the users' lock is never kept waiting by this.
    while (::flock(stateLock, LOCK_EX) != 0 && errno == EINTR) {
    }
    const bool unused = ::flock(usersLock, LOCK_EX | LOCK_NB) == 0;
    if (unused) ::flock(usersLock, LOCK_UN);
    const auto now = std::chrono::steady_clock::now();
    if (!unused) idleSince.reset();
    else if (!idleSince) idleSince = now;
    const bool ended = !server->running();
    if (ended || (idleSince && now - *idleSince >= kKeeperIdle)) {
      fs::remove(folder / "state");
      server->stop();
      std::fprintf(stderr, ended ? "the server ended by itself\n" : "unused: ended\n");
      return ended ? 1 : 0;  // the locks go with this process
    }
    ::flock(stateLock, LOCK_UN);
  }
}

}  // namespace

const FirebirdEndpoint& sharedFirebirdServer() {
  static const SharedState server = joinSharedServer();
  ::setenv("OSTREL_SYSDBA_PASSWORD", server.password().c_str(), 1);
  return server;
}

bool runFirebirdKeeperIfAsked(int& exitCode) {
  const char* folder = std::getenv(kKeeperVariable);
  if (folder == nullptr || *folder == '\0') return false;
  exitCode = keepSharedServer(folder);
  return true;
}

}  // namespace ostrel::test
