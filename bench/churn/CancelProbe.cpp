/*
 * The thread started by the constructor logs in, retrying refusals until markAt, and sleeps until
 * markAt. It then marks its session through the shared reader and polls the session log every 100
 * ms until its row shows or guard passes. finish() joins the thread and returns seconds_, which
 * stays -1 on every failure.
 */
#include "bench/churn/CancelProbe.h"

#include "platform/rpc/RpcError.h"

namespace ostrel::bench {

using Clock = std::chrono::steady_clock;

CancelProbe::CancelProbe(rpc::ClientOptions login, const SessionLogReader& log, Clock::time_point markAt,
                         std::chrono::seconds guard)
    : log_(log), thread_([this, login, markAt, guard] { run(login, markAt, guard); }) {}

CancelProbe::~CancelProbe() {
  if (thread_.joinable()) thread_.join();
}

double CancelProbe::finish() {
  if (thread_.joinable()) thread_.join();
  return seconds_;
}

void CancelProbe::run(rpc::ClientOptions login, Clock::time_point markAt, std::chrono::seconds guard) {
  try {
    rpc::Client client;
    while (!client.isConnected()) {
      if (Clock::now() > markAt) {
        problem_ = "no login before the mark";
        return;
      }
      try {
        client.connect(login);
      } catch (const rpc::ConnectRefused&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    sessionId_ = client.sessionName();
    std::this_thread::sleep_until(markAt);
    log_.markCancelled(sessionId_);
    const auto marked = Clock::now();
    while (Clock::now() < marked + guard) {
      for (const LogRow& row : log_.loggedSessions()) {
        if (row.sessionId != sessionId_) continue;
        // A row with another note still gives the time, and that note is kept as the problem.
        if (row.note != "cancelled") problem_ = "its LOG row has the note \"" + row.note + "\"";
        seconds_ = std::chrono::duration<double>(Clock::now() - marked).count();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    problem_ = "not closed within " + std::to_string(guard.count()) + " s of the mark";
  } catch (const std::exception& e) {
    problem_ = e.what();
  }
}

}  // namespace ostrel::bench
