#pragma once
// A Firebird server process run from a Firebird root of its own.
//
// The process is started by a thread that belongs to this object and lives
// as long as it: the server is told to die with that thread
// (PR_SET_PDEATHSIG), so it never outlives the program that started it,
// however that program ends. It runs in a process group of its own, with
// its writes confined to the given folders and files (WriteConfinement).
// When it ends while it should run, the thread starts it again with the
// same settings (so on the same port) until the object is stopped.

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/db/WriteConfinement.h"

namespace ostrel::db {

struct EngineSettings {
  std::string program;                              // the server program
  int port = 0;                                     // where it listens on 127.0.0.1 (set in its root)
  std::map<std::string, std::string> environment;   // its whole environment
  std::filesystem::path workingFolder;              // its working folder
  std::filesystem::path log;                        // its standard output and error (appended)
  std::vector<std::filesystem::path> writableFolders;
  std::vector<std::filesystem::path> writableFiles;
  // The largest file the server may write (RLIMIT_FSIZE), its sort files
  // included; 0: no limit. A write past it fails with EFBIG (SIGXFSZ is
  // ignored), so the statement that needed it fails and the server goes on.
  std::uint64_t fileSizeLimit = 0;
};

class EngineProcess {
 public:
  // Prepares the engine; starts nothing. Throws std::runtime_error when
  // the write confinement cannot be prepared on a kernel that offers it.
  explicit EngineProcess(EngineSettings settings);
  // Stops the engine.
  ~EngineProcess();
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;

  // Starts the engine and waits until it accepts connections; false when
  // it ended first or did not listen within the start limit (a taken port,
  // say); it is not started again then.
  bool start();
  // Ends the engine (SIGTERM to its group, SIGKILL when it lingers) and
  // waits for it; it is not started again.
  void stop();

  // The running server's process id, or -1.
  pid_t pid() const;
  // How many times the engine was started again after it ended.
  int restarts() const;
  // Whether the kernel confines the engine's writes.
  bool confined() const { return confinement_.enforced(); }
  const std::string& confinementProblem() const { return confinement_.problem(); }
  const EngineSettings& settings() const { return settings_; }

 private:
  enum class State { Idle, Starting, Running, Failed, Stopped };
  void watch();
  pid_t spawn();
  // Waits until the child listens; false when it ended or the limit passed.
  bool awaitListening(pid_t child);

  const EngineSettings settings_;
  const WriteConfinement confinement_;
  std::vector<std::string> environment_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::Idle;
  bool stopping_ = false;
  pid_t pid_ = -1;
  int restarts_ = 0;
  std::thread watcher_;
};

// Whether 127.0.0.1:`port` accepts a connection now.
bool loopbackAccepts(int port);
// A port of 127.0.0.1 that was free a moment ago; 0 when none was found.
int freeLoopbackPort();

}  // namespace ostrel::db
