#pragma once
// How long a remote-method module waits for work of others: given by the
// program that makes the modules (the container, from its settings), so
// that tests shorten the waits of their own modules only.

#include <chrono>
#include <memory>

#include "server/methods/ServerStop.h"

namespace ostrel::methods {

// How long the library connection waits for a running backup or restore:
// it sleeps `period` and tests the busy flag again, at most `maxSleeps`
// times, and then opens with the parameters it already holds.
struct BusyWaitPolicy {
  std::chrono::milliseconds period{1000};
  int maxSleeps = 300;
};

// How long ScheduleBackupRestore waits for the result log: it tests for the
// log and sleeps `period`, at most `maxPasses` times.
struct ResultLogWaitPolicy {
  std::chrono::milliseconds period{1000};
  int maxPasses = 100;
};

// How DeleteLibrary waits for a database that is still in use: up to
// `rounds` times it sleeps `period` and tries to drop the database again.
struct LibraryDeletePolicy {
  std::chrono::milliseconds period{1000};
  int rounds = 10;
};

struct ModuleSettings {
  // Shared by every module of one server: the waits above end when it is
  // requested.
  std::shared_ptr<ServerStop> stop = std::make_shared<ServerStop>();
  BusyWaitPolicy busyWait;
  ResultLogWaitPolicy resultLogWait;
  LibraryDeletePolicy libraryDelete;
  // How long a session must have been idle before another session's query
  // that finds no free place takes its open queries' places.
  std::chrono::milliseconds idleQueryReclaim{60000};
};

}  // namespace ostrel::methods
