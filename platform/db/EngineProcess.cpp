#include "platform/db/EngineProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "platform/process/Launcher.h"

namespace ostrel::db {

namespace {

constexpr auto kStartLimit = std::chrono::seconds(30);
constexpr auto kStopLimit = std::chrono::seconds(5);
constexpr auto kRestartPause = std::chrono::seconds(1);
constexpr auto kListenPoll = std::chrono::milliseconds(5);

void signalGroup(pid_t pid, int signal) {
  if (::kill(-pid, signal) != 0) ::kill(pid, signal);
}

// Waits until `child` has ended, without reaping it.
void awaitEnd(pid_t child) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

void reap(pid_t child) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

bool ended(pid_t child) {
  siginfo_t info{};
  info.si_pid = 0;
  return ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

}  // namespace

bool loopbackAccepts(int port) {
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

int freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

EngineProcess::EngineProcess(EngineSettings settings)
    : settings_(std::move(settings)), confinement_(settings_.writableFolders, settings_.writableFiles) {
  for (const auto& [name, value] : settings_.environment) environment_.push_back(name + "=" + value);
}

EngineProcess::~EngineProcess() { stop(); }

bool EngineProcess::start() {
  std::unique_lock lock(mutex_);
  if (state_ == State::Running) return true;
  if (state_ == State::Stopped) return false;
  if (state_ == State::Starting) {  // by another caller, or again after the engine ended
    changed_.wait_for(lock, kStartLimit + kRestartPause, [&] { return state_ != State::Starting; });
    return state_ == State::Running;
  }
  if (watcher_.joinable()) {  // an earlier start failed
    lock.unlock();
    watcher_.join();
    lock.lock();
  }
  state_ = State::Starting;
  watcher_ = std::thread([this] { watch(); });
  changed_.wait(lock, [&] { return state_ != State::Starting; });
  return state_ == State::Running;
}

void EngineProcess::stop() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  if (pid_ > 0) signalGroup(pid_, SIGTERM);
  changed_.notify_all();
  if (!changed_.wait_for(lock, kStopLimit, [&] { return pid_ <= 0; })) {
    if (pid_ > 0) signalGroup(pid_, SIGKILL);
  }
  lock.unlock();
  if (watcher_.joinable()) watcher_.join();
  lock.lock();
  state_ = State::Stopped;
  changed_.notify_all();
}

pid_t EngineProcess::pid() const {
  std::lock_guard lock(mutex_);
  return state_ == State::Running ? pid_ : -1;
}

int EngineProcess::restarts() const {
  std::lock_guard lock(mutex_);
  return restarts_;
}

pid_t EngineProcess::spawn() {
  const int log = ::open(settings_.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const std::uint64_t fileSizeLimit = settings_.fileSizeLimit;
  process::Launch launch;
  launch.argv = {settings_.program};
  launch.environment = environment_;
  launch.workingFolder = settings_.workingFolder.string();
  launch.output = log;
  launch.error = log;
  launch.ownProcessGroup = true;
  launch.inChild = [this, fileSizeLimit] {
    if (fileSizeLimit > 0) {
      // An ignored signal stays ignored across execve: a write past the
      // limit fails instead of ending the engine.
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{static_cast<rlim_t>(fileSizeLimit), static_cast<rlim_t>(fileSizeLimit)};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
    }
    return confinement_.applyInChild();
  };
  const process::Started started = process::start(launch);
  if (log >= 0) ::close(log);
  if (started.pid > 0) ::setpgid(started.pid, started.pid);
  return started.pid;
}

bool EngineProcess::awaitListening(pid_t child) {
  const auto limit = std::chrono::steady_clock::now() + kStartLimit;
  std::unique_lock lock(mutex_);
  while (!stopping_ && std::chrono::steady_clock::now() < limit) {
    if (ended(child)) return false;
    if (loopbackAccepts(settings_.port)) return true;
    changed_.wait_for(lock, kListenPoll);
  }
  return false;
}

void EngineProcess::watch() {
  bool first = true;
  for (;;) {
    const pid_t child = spawn();
    bool up = false;
    if (child > 0) {
      {
        std::lock_guard lock(mutex_);
        pid_ = child;
      }
      up = awaitListening(child);
      if (!up) {
        std::lock_guard lock(mutex_);
        signalGroup(child, SIGKILL);
      }
    }
    if (up) {
      {
        std::lock_guard lock(mutex_);
        state_ = State::Running;
        first = false;
      }
      changed_.notify_all();
      awaitEnd(child);
    }
    std::unique_lock lock(mutex_);
    if (child > 0) {
      // Still a zombie until here, so no signal sent under the lock can
      // reach another process that took its id.
      pid_ = -1;
      reap(child);
    }
    changed_.notify_all();
    if (stopping_ || first) {
      state_ = stopping_ ? State::Stopped : State::Failed;
      changed_.notify_all();
      return;
    }
    state_ = State::Starting;
    if (up) {
      ++restarts_;
      std::fprintf(stderr, "ostrel: the database engine on port %d ended; starting it again\n", settings_.port);
    } else if (changed_.wait_for(lock, kRestartPause, [&] { return stopping_; })) {
      state_ = State::Stopped;
      changed_.notify_all();
      return;
    }
  }
}

}  // namespace ostrel::db
