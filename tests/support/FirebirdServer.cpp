#include "tests/support/FirebirdServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/db/FirebirdRoot.h"
#include "tests/support/ChildProcess.h"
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
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  if (fd >= 0) ::close(fd);
  if (port == 0) throw std::runtime_error("no free port on 127.0.0.1");
  return port;
}

bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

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

}  // namespace

std::string FirebirdServer::binary() {
  const char* preset = std::getenv("OSTREL_FIREBIRD_SERVER");
  return (preset != nullptr && *preset != '\0') ? preset : "/usr/sbin/firebird";
}

bool FirebirdServer::installed() { return ::access(binary().c_str(), X_OK) == 0; }

FirebirdServer::FirebirdServer() : password_(randomPassword()) {
  if (!installed()) throw std::runtime_error("no Firebird server program at " + binary());
  if (auto err = db::createFirebirdRoot(root(), testUdfFolder()); !err.empty())
    throw std::runtime_error("Firebird server root: " + err);
  // The root's own settings, then the server's: its security database
  // (where the bootstrap below already creates SYSDBA) and its port.
  const fs::path conf = root() / "firebird.conf";
  const std::string rootConf =
      readText(conf) + "SecurityDatabase = " + (root() / "security3.fdb").string() + "\nAuthServer = Srp\n";
  writeText(conf, rootConf);
  createSecurityDatabase();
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
                                                                         {"FIREBIRD_LOCK", lockFolder()}};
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
  env.push_back("FIREBIRD_LOCK=" + lockFolder());
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string program = binary();
  const std::string log = (root() / "server.log").string();
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // The server must not outlive a test process that dies.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const int in = ::open("/dev/null", O_RDONLY);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    if (in >= 0) ::dup2(in, 0);
    ::execve(program.c_str(), argv, envp.data());
    ::_exit(127);
  }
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

std::string FirebirdServer::host() const { return "127.0.0.1/" + std::to_string(port_); }

std::string FirebirdServer::database(const fs::path& file) const { return host() + ":" + file.string(); }

FirebirdServer& sharedFirebirdServer() {
  static const std::unique_ptr<FirebirdServer> server = [] {
    auto started = std::make_unique<FirebirdServer>();
    ::setenv("OSTREL_SYSDBA_PASSWORD", started->password().c_str(), 1);
    return started;
  }();
  return *server;
}

}  // namespace ostrel::test
