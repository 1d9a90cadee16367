// The housekeeping tick: the session timeout test, session ends that
// waited for the log, cancelled sessions, idle account engines, scheduled
// backups and restores, and restored databases to swap in.

#include <iostream>
#include <mutex>
#include <shared_mutex>

#include "platform/db/AttachmentPool.h"
#include "platform/service/AllocatorTuning.h"
#include "server/container/ServerContainerUnit1.h"
#include "server/core/AccountEngines.h"
#include "server/core/ServerGlobals.h"

namespace ostrel::container {

// A failed step ends the tick, is reported on stderr, and the timer is
// switched on again: one bad tick does not stop housekeeping.
// The busy mark is tested while the tick holds the timer, so a window
// refresh that takes the mark either stops this tick before its work or
// waits until the work is done.
// A tick starts only while no disconnect handler works (each holds the
// gate shared), but does not keep the gate for its work: a disconnect stops
// ticks from starting and never waits for one that runs, so sessions that
// end while a tick runs a long backup or restore are logged at once. A
// disconnect's own backup run meanwhile returns at once (the runner is
// taken), or waits only for the tick's short steps (the busy mark).
void TLibServer::Timer1Timer() {
  if (shuttingDown_) return;
  { std::unique_lock gate(housekeepingGate_); }
  const HousekeepingTimer::TickHold hold(Timer1);
  if (Timer1.tag() != 0 || shuttingDown_) return;
  Timer1.disable();
  try {
    sessions().forEachSession([this](rpc::Session& session) { SessionTimeoutVisitor(session); });
    LogUnloggedSessionEnds();
    CloseCancelledSession();
    db::AttachmentPool::instance().endExpiredHolds();
    methods::StopIdleAccountEngines();
    RunScheduledBackupRestore();
    SwapInRestoredDatabases();
    // Ended connections hold their buffers and compression state until
    // reaped; with no session open, the idle database attachments and the
    // memory all of them freed go back too.
    DSServer1.reapFinishedWorkers();
    if (sessions().count() == 0) {
      db::AttachmentPool::instance().detachIdle();
      service::releaseFreedMemory();
    }
  } catch (const std::exception& e) {
    std::cerr << "ostrel: housekeeping failed: " << e.what() << std::endl;
  }
  if (!shuttingDown_) Timer1.enable();
}

// SessionTimeout is the number of minutes a session may stay idle; 0 or
// less means no limit. A session whose request is running is not idle.
void TLibServer::SessionTimeoutVisitor(rpc::Session& session) {
  const int minutes = methods::SessionTimeout();
  if (minutes <= 0) return;
  if (session.idleFor() > settings_.sessionTimeoutUnit * minutes)
    sessions().terminateSession(session.sessionName());
}

}  // namespace ostrel::container
