#include "tests/hosts/HostTestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/process/Launcher.h"
#include "tests/support/TempDir.h"

extern char** environ;

namespace ostrel::test {

namespace {

std::string readAll(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& outputDir,
                           const std::filesystem::path& workingDir, Group group)
    : group_(group), stdout_(outputDir / "child.stdout"), stderr_(outputDir / "child.stderr") {
  const int out = ::open(stdout_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err = ::open(stderr_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  process::Launch launch;
  launch.argv = argv;
  launch.workingFolder = workingDir.string();
  launch.output = out;
  launch.error = err;
  launch.ownProcessGroup = group == Group::Own;
  const process::Started started = (out >= 0 && err >= 0) ? process::start(launch) : process::Started{-1, "cannot open the output files"};
  if (out >= 0) ::close(out);
  if (err >= 0) ::close(err);
  pid_ = started.pid;
  if (pid_ < 0) throw std::runtime_error(started.problem);
}

ChildProcess::~ChildProcess() { kill(); }

void ChildProcess::kill() {
  if (pid_ <= 0) return;
  // The group outlives its leader while a member runs: kill it as a whole.
  ::kill(group_ == Group::Own ? -pid_ : pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // Members of the group that became this process's children (it is a
  // child subreaper) are reaped too.
  if (group_ == Group::Own) {
    while (::waitpid(-pid_, &status, 0) > 0) {
    }
  }
  pid_ = -1;
}

bool ChildProcess::signal(int sig) const { return pid_ > 0 && ::kill(pid_, sig) == 0; }

int ChildProcess::wait(int guardSeconds) {
  if (pid_ <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(guardSeconds);
  int status = 0;
  for (;;) {
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ChildProcess::output() const { return readAll(stdout_); }
std::string ChildProcess::errors() const { return readAll(stderr_); }

// A port below the system's range for outgoing connections (32768 and up
// on Linux), so that no client socket of a test running beside this one
// takes it as its own local port before the program under test binds it.
std::uint16_t freePort() {
  static std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pick(20000, 32000);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto port = static_cast<std::uint16_t>(pick(random));
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    sockaddr_in address = loopback(port);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (free) return port;
  }
  throw std::runtime_error("no free port");
}

bool canConnect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address = loopback(port);
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

PortBlocker::PortBlocker(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(port);
  if (fd_ >= 0 && (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 1) != 0)) {
    ::close(fd_);
    fd_ = -1;
  }
}

PortBlocker::~PortBlocker() {
  if (fd_ >= 0) ::close(fd_);
}

NotifySocket::NotifySocket(const std::filesystem::path& path) {
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  bound_ = fd_ >= 0 && path.string().size() < sizeof address.sun_path &&
           ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

NotifySocket::~NotifySocket() {
  if (fd_ >= 0) ::close(fd_);
}

std::string NotifySocket::receive(int guardSeconds) {
  timeval guard{guardSeconds, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  char buffer[1024];
  ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
  return n < 0 ? std::string() : std::string(buffer, static_cast<size_t>(n));
}

ScopedEnv::ScopedEnv(const std::string& name, const std::string& value) : name_(name) {
  const char* old = std::getenv(name.c_str());
  had_ = old != nullptr;
  if (had_) saved_ = old;
  ::setenv(name.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (had_) {
    ::setenv(name_.c_str(), saved_.c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

void writeServerOptions(const std::filesystem::path& appDir, const std::string& port) {
  writeFile(appDir / "ostrel.ini", "Port=" + port + "\r\nSessionTimeout=60\r\nIPAddrMode=0\r\n");
}

std::filesystem::path placeProgram(const std::filesystem::path& program, const std::filesystem::path& folder) {
  const std::filesystem::path target = folder / program.filename();
  std::error_code error;
  std::filesystem::create_hard_link(program, target, error);
  if (error) std::filesystem::copy_file(program, target, std::filesystem::copy_options::overwrite_existing);
  return target;
}

void writeScript(const std::filesystem::path& file, const std::string& body) {
  writeFile(file, "#!/bin/sh\n" + body);
  std::filesystem::permissions(file, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec);
}

}  // namespace ostrel::test
