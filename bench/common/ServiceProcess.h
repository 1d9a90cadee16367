#pragma once
// The real server program `ostrel` run as a child process on a program
// folder, as systemd runs it (without the notify socket): started, its
// port read from what it prints, its threads, descriptors and memory read
// from /proc, and stopped with SIGTERM as the service manager stops it.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace ostrel::bench {

// The server's figures at one moment.
struct ProcessFigures {
  long threads = -1;      // /proc/PID/status Threads
  long descriptors = -1;  // entries of /proc/PID/fd
  long rssKb = -1;        // /proc/PID/status VmRSS
};

class ServiceProcess {
 public:
  // Starts `program` --app-dir `appDir`, its output going to files in
  // `outputDir`, and waits until it listens (throws with its output when
  // it ends or does not listen within `guard`).
  ServiceProcess(const std::filesystem::path& program, const std::string& appDir,
                 const std::filesystem::path& outputDir, std::chrono::seconds guard = std::chrono::seconds(120));
  // Kills (SIGKILL) and reaps it when still running.
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return port_; }
  bool running();
  ProcessFigures figures() const;
  // Its memory mappings holding `minKb` or more resident, one line each
  // (RSS and the mapping's header line of /proc/PID/smaps).
  std::string largeMappings(long minKb) const;

  // SIGTERM, then waits at most `guard`; the exit code, or -1 when it was
  // ended by a signal or had to be killed after the guard.
  int stop(std::chrono::seconds guard = std::chrono::seconds(120));

  std::string output() const;  // stdout so far
  std::string errors() const;  // stderr so far

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::filesystem::path stdout_, stderr_;
};

}  // namespace ostrel::bench
