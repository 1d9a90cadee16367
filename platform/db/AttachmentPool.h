#pragma once
// Idle Firebird attachments kept for reuse, shared by the connections of
// the process.
//
// In SuperClassic every attachment has its own page cache and its own copy
// of the metadata it has read, about 2 MB once a statement has run. A
// connection holds an attachment only while it needs one (a statement runs,
// a cursor is open, a transaction lives) and then gives it back here, so a
// process with hundreds of idle sessions holds about as many attachments as
// it runs statements at once.
//
// Attachments are kept per key: the database and every connect parameter,
// so an attachment is reused only with the same database, user, role,
// character set and dialect. A key is kept only while some connection is
// open on it: when the last one closes, its idle attachments are detached,
// so a database that nobody uses is not held open (a restore can replace
// its file). A hold on a database name prefix (a remote engine's
// "host/port:") keeps the keys below it after their last close, so that
// the next connection to the same database with the same parameters finds
// an attachment ready; when the last hold on the prefix ends, their idle
// attachments are detached. Code that needs a database free (a restore's
// swap, a drop) detaches its idle attachments first (detachIdleOf).

#include <firebird/Interface.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace ostrel::db {

class AttachmentPool {
 public:
  // Idle attachments kept per key at most; more are detached.
  static constexpr std::size_t kMaxIdlePerKey = 8;

  static AttachmentPool& instance();

  // A connection is open on `key` / has closed. After the last close the
  // key's idle attachments are detached.
  void addUser(const std::string& key);
  void removeUser(const std::string& key);

  // An idle attachment of `key` (the caller owns its reference), or nullptr.
  Firebird::IAttachment* take(const std::string& key);
  // Takes over `attachment`: kept for the next take(key) while the key is
  // in use and has room, detached otherwise.
  void give(const std::string& key, Firebird::IAttachment* attachment);
  // The attachments of `key` are gone (server lost): the idle ones are
  // dropped without detaching.
  void discard(const std::string& key);
  // Detaches every idle attachment, e.g. when the process is idle.
  void detachIdle();

  // Keys whose database name starts with `prefix` keep their idle
  // attachments after their last connection closed, while the prefix has
  // holds (counted). When its last hold ends they are detached.
  void hold(const std::string& prefix);
  void releaseHold(const std::string& prefix);
  // A hold that ends by itself after `period` (a later holdFor of the
  // same prefix extends it). What it kept is detached at the next
  // endExpiredHolds or holdFor once no other hold keeps it.
  void holdFor(const std::string& prefix, std::chrono::milliseconds period);
  void endExpiredHolds();
  // Detaches the idle attachments of the keys whose database name starts
  // with `prefix` (their engine ended, or is not the one the name names
  // any more).
  void detachIdleUnder(const std::string& prefix);
  // Detaches the idle attachments that holds keep of the database file
  // `path`, named with or without a host ("host:path"), so that the file
  // can be replaced or dropped; those of keys that connections use stay
  // (the database is in use).
  void detachIdleOf(const std::string& path);
  // Detaches the idle attachments that holds keep of the keys whose
  // database name starts with `prefix` (an engine about to stop).
  void detachUnusedUnder(const std::string& prefix);

  std::size_t idleCount() const;

 private:
  struct Entry {
    int users = 0;
    std::vector<Firebird::IAttachment*> idle;
  };

  bool heldLocked(const std::string& key) const;
  // Detaches (into `unused`) and forgets the idle attachments of the keys
  // below `prefix` that no connection uses and no hold keeps.
  void dropUnheldLocked(const std::string& prefix, std::vector<Firebird::IAttachment*>& unused);
  // Takes the idle attachments of the keys `matches` accepts out of the
  // map; entries that no connection uses go unless held.
  template <typename Matches>
  std::vector<Firebird::IAttachment*> takeIdleLocked(Matches matches);
  // Detaches the idle attachments of the keys `matches` accepts that no
  // connection uses.
  template <typename Matches>
  void detachUnused(Matches matches);

  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
  std::map<std::string, int> holds_;  // prefix -> holds
  std::map<std::string, std::chrono::steady_clock::time_point> timedHolds_;  // prefix -> end
};

// Detaches the attachment and releases its reference; errors are ignored
// (the attachment is released all the same).
void detachAttachment(Firebird::IAttachment* attachment) noexcept;

// How long an attach waits out a database that the engine reports as
// "shutdown in progress", at most.
inline constexpr std::chrono::milliseconds kShutdownRideOut{8000};

// A new attachment to `database` with the parameter block `dpb` (the
// caller owns its reference). The engine answers "shutdown in progress"
// for a short moment when a database is being closed or brought online at
// the same time, e.g. while the last attachment elsewhere ends or a
// restore finishes: such an attach is tried again after a short wait,
// for kShutdownRideOut at most. Every other error, and that one after the
// wait, is thrown as DbError.
Firebird::IAttachment* attachDatabase(const std::string& database, const std::vector<unsigned char>& dpb);

}  // namespace ostrel::db
