/*
 * A thread started by the constructor runs run(), which waits for each slot, makes one request on
 * a fresh login and appends its record. finish() and the destructor join that thread, and finish()
 * hands back the records once it has ended. requests_, sessionIds_ and refused_ are written only
 * on that thread.
 */
#include "bench/churn/BackupRequester.h"

#include <algorithm>
#include <sstream>

#include "platform/rpc/RpcError.h"

namespace ostrel::bench {

using Clock = std::chrono::steady_clock;

BackupRequester::BackupRequester(rpc::ClientOptions login, std::chrono::milliseconds every, Clock::time_point end)
    : login_(std::move(login)), every_(every), end_(end), thread_([this] { run(); }) {}

BackupRequester::~BackupRequester() {
  if (thread_.joinable()) thread_.join();
}

std::vector<BackupRequest> BackupRequester::finish() {
  if (thread_.joinable()) thread_.join();
  return requests_;
}

void BackupRequester::run() {
  bool restore = false;
  // Slots are every_ apart from the first one, not from the last answer, so a request that
  // outlasts a slot makes the next sleep_until return at once. With every_ 2 s and end_ 5 s away,
  // requests start at 2 s and 4 s, and the 6 s slot stops the loop.
  for (auto next = Clock::now() + every_; next < end_ && Clock::now() < end_; next += every_) {
    std::this_thread::sleep_until(next);
    BackupRequest r;
    r.restore = restore;
    request(r);
    requests_.push_back(r);
    restore = !restore;
  }
}

// Logs in, retrying refusals (a backup or restore that runs refuses new
// sessions) for at most a minute.
bool BackupRequester::connect(rpc::Client& client) {
  const auto giveUp = Clock::now() + std::chrono::minutes(1);
  while (Clock::now() < giveUp) {
    try {
      client.connect(login_);
      // The session id of each successful login is kept, whether the request then succeeds or not.
      sessionIds_.push_back(client.sessionName());
      return true;
    } catch (const rpc::ConnectRefused&) {
      ++refused_;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  return false;
}

void BackupRequester::request(BackupRequest& r) {
  try {
    rpc::Client client;
    if (!connect(client)) {
      r.problem = "no login within a minute";
      return;
    }
    if (r.restore) {
      // The newest of the names "db_yyyymmdd[_N].fdb" sorts last by date,
      // then by number.
      std::istringstream list(client.call("ExecGetBackupFiles", {rpc::Arg::boolean(false)}).result.asText());
      std::vector<std::string> names;
      for (std::string line; std::getline(list, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) names.push_back(line);
      }
      if (names.empty()) {
        r.problem = "no backup to restore from";
        return;
      }
      // Shorter names sort first, so a numbered name of one day follows the plain one. _10 follows
      // _9 here, where plain string order would put it before.
      std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
      });
      r.from = names.back();
    }
    // The clock starts after the login and the listing, so seconds covers only the scheduling
    // call.
    const auto start = Clock::now();
    r.result = client
                   .call("ScheduleBackupRestore",
                         {rpc::Arg::integer(r.restore ? 1 : 0), rpc::Arg::text("db.fdb"), rpc::Arg::text(r.from)})
                   .result.asBoolean();
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    r.answered = true;
    // What the server's result log says last (the outcome of a restore:
    // done, or waiting for the sessions to end).
    rpc::StringSink log;
    client.call("ExecDownloadTextFile", {rpc::Arg::text(r.restore ? "last_restore.log" : "last_backup.log")}, &log);
    std::istringstream lines(log.bytes());
    for (std::string line; std::getline(lines, line);) {
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
      if (!line.empty()) r.logEnd = line;
    }
    client.close();
  } catch (const std::exception& e) {
    r.problem = e.what();
  }
}

}  // namespace ostrel::bench
