/*
 * Starts a server program as a child process, finds its listening port in its output, samples its
 * thread count, memory and open descriptors from /proc, and stops it. The constructor sends the
 * child's stdout and stderr to two files in the output folder. It then rereads the stdout file
 * until the port line appears. Once running() or stop() reaps the child, pid_ becomes -1, and
 * figures(), stop() and the destructor then do nothing.
 */
#include "bench/common/ServiceProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "bench/common/Rounds.h"

// Passed to posix_spawn so that the child inherits this process's environment.
extern char** environ;

namespace fs = std::filesystem;

namespace ostrel::bench {

namespace {

std::string readWhole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

ServiceProcess::ServiceProcess(const fs::path& program, const std::string& appDir, const fs::path& outputDir,
                               std::chrono::seconds guard)
    : stdout_(outputDir / "ostrel.out"), stderr_(outputDir / "ostrel.err") {
  // These actions run in the child before the program starts: stdin from /dev/null, and stdout and
  // stderr truncated so that an earlier run's port line cannot be read.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdout_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const std::vector<std::string> argv = {program.string(), "--app-dir", appDir};
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // posix_spawn does not search PATH, so `program` must be a path to the file.
  const int failed = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + program.string());
  }

  const auto deadline = std::chrono::steady_clock::now() + guard;
  const std::string mark = "listening on port ";
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string out = output();
    // A newline must follow the mark, so a port number that is only partly written is never
    // parsed; "listening on port 8080\n" gives stoul("8080\n...") = 8080.
    if (const auto at = out.find(mark); at != std::string::npos && out.find('\n', at) != std::string::npos) {
      port_ = static_cast<std::uint16_t>(std::stoul(out.substr(at + mark.size())));
      return;
    }
    // A child that has exited will never listen, so the loop stops early and the error carries its
    // output.
    if (!running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("the server did not start listening: " + output() + errors());
}

ServiceProcess::~ServiceProcess() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

bool ServiceProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // A reaped pid may be reused by another process, so pid_ is cleared and later kills cannot reach
  // it.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

ProcessFigures ServiceProcess::figures() const {
  ProcessFigures f;
  if (pid_ <= 0) return f;
  f.threads = statusKbOf(pid_, "Threads");
  f.rssKb = statusKbOf(pid_, "VmRSS");
  std::error_code ec;
  long count = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid_) + "/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    ++count;
  // On any error reading the fd folder, descriptors keeps its -1.
  if (!ec) f.descriptors = count;
  return f;
}

std::string ServiceProcess::largeMappings(long minKb) const {
  std::ifstream maps("/proc/" + std::to_string(pid_) + "/smaps");
  std::string line, header, out;
  while (std::getline(maps, line)) {
    const auto space = line.find(' ');
    // A header starts with an address range "start-end".
    if (space != std::string::npos && line.find('-') < space) {
      header = line;
    } else if (line.rfind("Rss:", 0) == 0) {
      // stol skips the leading spaces and stops at " kB", so "Rss:   2048 kB" gives 2048.
      const long kb = std::stol(line.substr(4));
      if (kb >= minKb) out += "  " + std::to_string(kb) + " KB  " + header + "\n";
    }
  }
  return out;
}

int ServiceProcess::stop(std::chrono::seconds guard) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + guard;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    // The child is polled every 20 ms rather than waited on, so a child that ignores SIGTERM
    // cannot block stop() past the guard.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  return -1;
}

std::string ServiceProcess::output() const { return readWhole(stdout_); }

std::string ServiceProcess::errors() const { return readWhole(stderr_); }

}  // namespace ostrel::bench
