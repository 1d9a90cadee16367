#pragma once
// Helpers for the tests of the two server programs: child processes, free
// ports, a stand-in for systemd's notify socket, and the server options.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace ostrel::test {

// A program started in the background with stdout and stderr going to
// files, killed (SIGKILL) and reaped on destruction if still running.
// Started as the leader of a process group of its own, it is killed with
// everything it started, as a service manager ends a unit.
class ChildProcess {
 public:
  enum class Group { Shared, Own };
  // Starts `argv` in `workingDir` with the environment of this process.
  // Throws std::runtime_error when it cannot be started.
  ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& outputDir,
               const std::filesystem::path& workingDir = "/", Group group = Group::Shared);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool signal(int signal) const;
  // SIGKILL to the child, or to its whole group when it leads one, and
  // reaps it. Nothing of the group is left running afterwards.
  void kill();
  // Whether the child has not been reaped yet (still running, or ended
  // without a wait()).
  bool running() const { return pid_ > 0; }
  // Waits for the end (at most `guardSeconds`, then kills it and fails);
  // returns the exit code, or -1 when it was ended by a signal or the guard.
  int wait(int guardSeconds = 120);
  std::string output() const;  // stdout so far
  std::string errors() const;  // stderr so far

 private:
  pid_t pid_ = -1;
  Group group_ = Group::Shared;
  std::filesystem::path stdout_;
  std::filesystem::path stderr_;
};

// A TCP port on 127.0.0.1 that nothing listens on right now.
std::uint16_t freePort();

// Whether a TCP connect to 127.0.0.1:`port` succeeds now.
bool canConnect(std::uint16_t port);

// A listening socket that keeps `port` busy while it lives.
class PortBlocker {
 public:
  explicit PortBlocker(std::uint16_t port);
  ~PortBlocker();
  PortBlocker(const PortBlocker&) = delete;
  PortBlocker& operator=(const PortBlocker&) = delete;
  bool blocking() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A unix datagram socket at `path` standing in for systemd's notify
// socket; receive() returns one message, or "" when none came within the
// guard time.
class NotifySocket {
 public:
  explicit NotifySocket(const std::filesystem::path& path);
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;
  bool bound() const { return bound_; }
  std::string receive(int guardSeconds = 120);

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// Sets an environment variable for its lifetime and puts the old value
// back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string saved_;
};

// Writes the server options of a program folder with the given port.
void writeServerOptions(const std::filesystem::path& appDir, const std::string& port);

// Puts `program` into `folder` under the same name (a hard link, or a copy
// across file systems) and returns the new path.
std::filesystem::path placeProgram(const std::filesystem::path& program, const std::filesystem::path& folder);

// Writes an executable shell script.
void writeScript(const std::filesystem::path& file, const std::string& body);

}  // namespace ostrel::test
