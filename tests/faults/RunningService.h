#pragma once
// The real `ostrel` program serving a program folder of the test's own on
// a free port of 127.0.0.1, started and ended the way a service manager
// does it: in a process group of its own, so that a kill ends the server
// and every tool it started. Clients log in with the folder's admin login.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/rpc/Client.h"
#include "tests/hosts/HostTestSupport.h"
#include "tests/support/ProgramFolder.h"
#include "tests/support/TempDir.h"

namespace ostrel::test {

class RunningService {
 public:
  explicit RunningService(const ProgramFolder& folder);
  ~RunningService();
  RunningService(const RunningService&) = delete;
  RunningService& operator=(const RunningService&) = delete;

  // Starts the program without waiting (its start-up runs the pending
  // backup and restore requests before it listens).
  void launch();
  // Waits until it listens; false when it ended or did not listen within
  // a generous guard time.
  bool waitUntilListening();
  // launch() and waitUntilListening().
  bool start() {
    launch();
    return waitUntilListening();
  }
  // SIGKILL to the whole process group, every member reaped. True when
  // no process of the group is left.
  bool kill();
  // SIGKILL to the program alone, as when it crashes or only its process is
  // killed; its group is left to itself. Returns the program's process id.
  pid_t killProgramOnly();
  // SIGTERM and wait: true when the program ended with exit code 0.
  bool stop();

  std::uint16_t port() const { return port_; }
  // The running program's process id; -1 when none runs.
  pid_t pid() const;
  // What every run so far wrote to stdout and stderr.
  std::string output() const;

  // A client logged in with the folder's admin login.
  std::unique_ptr<rpc::Client> connect() const;
  rpc::ClientOptions clientOptions() const;

 private:
  void keepOutput();

  const ProgramFolder& folder_;
  TempDir scratch_{"ostrel-fault-run"};
  std::uint16_t port_;
  ScopedEnv transportKey_;
  int runs_ = 0;
  std::string earlierOutput_;
  std::unique_ptr<ChildProcess> process_;
};

// Every database file of the program folder (the databases the builder
// delivers, and any other "*.fdb" of its database folders) with what gfix's
// full validation reports about it; empty when all pass. Run with no
// server attached.
std::string databaseValidationErrors(const ProgramFolder& folder);

// The names of the regular files in `folder` (not below it), sorted.
std::vector<std::string> fileNames(const std::filesystem::path& folder);

// Every path below `folder` whose file name contains `part`.
std::vector<std::string> pathsContaining(const std::filesystem::path& folder, const std::string& part);

}  // namespace ostrel::test
