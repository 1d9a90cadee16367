#pragma once
// Asks the server for backups and restores of the main library now and
// then while the churn runs, as an administrator would: each request logs
// in (retrying while logins are refused), calls ScheduleBackupRestore and
// waits for its answer, which comes once the server's runner has done the
// work. Requests alternate: a backup, then a restore from the newest
// backup the server lists (ExecGetBackupFiles), and so on.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/rpc/Client.h"

namespace ostrel::bench {

struct BackupRequest {
  bool restore = false;
  std::string from;     // the backup a restore reads
  bool answered = false;  // the call came back (else: why not in `problem`)
  bool result = false;    // ScheduleBackupRestore's result
  double seconds = 0;     // from the call to its answer
  std::string problem;
  std::string logEnd;     // the last line of the result log the server wrote
};

class BackupRequester {
 public:
  // Starts a thread that makes a request every `every` (or as soon as the
  // one before has ended) until `end`; the last one may finish later.
  BackupRequester(rpc::ClientOptions login, std::chrono::milliseconds every,
                  std::chrono::steady_clock::time_point end);
  // Waits for the thread.
  ~BackupRequester();
  BackupRequester(const BackupRequester&) = delete;
  BackupRequester& operator=(const BackupRequester&) = delete;

  // Waits for the last request and returns all of them.
  std::vector<BackupRequest> finish();
  // The session ids the requests were served in.
  const std::vector<std::string>& sessionIds() const { return sessionIds_; }
  // Logins refused before a request got its session.
  int refusedLogins() const { return refused_; }

 private:
  void run();
  void request(BackupRequest& r);
  bool connect(rpc::Client& client);

  rpc::ClientOptions login_;
  std::chrono::milliseconds every_;
  std::chrono::steady_clock::time_point end_;
  std::vector<BackupRequest> requests_;
  std::vector<std::string> sessionIds_;
  int refused_ = 0;
  std::thread thread_;
};

}  // namespace ostrel::bench
