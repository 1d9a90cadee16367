/*
 * Keeps idle Firebird attachments in a map from connect key to a user count and a stack of idle
 * pointers, guarded by one mutex. Connections register with addUser, borrow with take and return
 * with give; removeUser and the hold functions decide when an entry goes. Functions that give up
 * attachments move them out of the map under the lock and detach or release them only after
 * unlocking. Holds match by prefix of a key's database name, the text before its first NUL byte.
 */
#include "platform/db/AttachmentPool.h"

#include <ibase.h>

#include <algorithm>
#include <string_view>
#include <thread>

#include "platform/db/FirebirdClient.h"

namespace ostrel::db {

namespace {

void detachAll(const std::vector<Firebird::IAttachment*>& attachments) {
  for (Firebird::IAttachment* a : attachments) detachAttachment(a);
}

}  // namespace

void detachAttachment(Firebird::IAttachment* attachment) noexcept {
  if (attachment == nullptr) return;
  fb::Status status;
  try {
    // When detach throws, the reference is released in the catch instead, so the caller's
    // reference is given up either way.
    attachment->detach(status.get());  // releases the reference too
  } catch (const Firebird::FbException&) {
    attachment->release();
  }
}

Firebird::IAttachment* attachDatabase(const std::string& database, const std::vector<unsigned char>& dpb) {
  const auto giveUpAt = std::chrono::steady_clock::now() + kShutdownRideOut;
  std::chrono::milliseconds pause{5};
  for (;;) {
    try {
      fb::Status status;
      auto* st = status.get();
      return fb::translate([&] {
        return fb::provider()->attachDatabase(st, database.c_str(), static_cast<unsigned>(dpb.size()), dpb.data());
      });
    } catch (const DbError& e) {
      // Only "shutdown in progress" is retried, and only while the next pause still ends before
      // the deadline; any other error, or running out of time, rethrows the DbError.
      if (e.gdsCode() != isc_shutinprog || std::chrono::steady_clock::now() + pause > giveUpAt) throw;
    }
    std::this_thread::sleep_for(pause);
    // Pauses double from 5 ms up to a cap of 200 ms: 5, 10, 20, 40, 80, 160, 200, 200, and so on.
    pause = std::min(pause * 2, std::chrono::milliseconds{200});
  }
}

AttachmentPool& AttachmentPool::instance() {
  static AttachmentPool pool;
  return pool;
}

void AttachmentPool::addUser(const std::string& key) {
  std::lock_guard lock(mutex_);
  // operator[] creates the entry with zero users on the first open of a key.
  ++entries_[key].users;
}

void AttachmentPool::removeUser(const std::string& key) {
  std::vector<Firebird::IAttachment*> unused;
  {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(key);
    if (it == entries_.end()) return;
    // The entry stays while other connections use it or a hold covers its database, so its idle
    // attachments remain ready for reuse.
    if (--it->second.users > 0 || heldLocked(key)) return;
    unused = std::move(it->second.idle);
    entries_.erase(it);
  }
  detachAll(unused);
}

Firebird::IAttachment* AttachmentPool::take(const std::string& key) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(key);
  // Unknown keys and empty stacks give nullptr; otherwise the most recently given attachment is
  // handed out first.
  if (it == entries_.end() || it->second.idle.empty()) return nullptr;
  Firebird::IAttachment* attachment = it->second.idle.back();
  it->second.idle.pop_back();
  return attachment;
}

void AttachmentPool::give(const std::string& key, Firebird::IAttachment* attachment) {
  if (attachment == nullptr) return;
  {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(key);
    // An attachment for a key with no entry, or whose stack already holds kMaxIdlePerKey, is
    // detached instead of kept.
    if (it != entries_.end() && it->second.idle.size() < kMaxIdlePerKey) {
      it->second.idle.push_back(attachment);
      return;
    }
  }
  detachAttachment(attachment);
}

void AttachmentPool::discard(const std::string& key) {
  std::vector<Firebird::IAttachment*> dead;
  {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(key);
    if (it == entries_.end()) return;
    // The server is gone, so the idle attachments are only released, not detached; the entry and
    // its user count stay.
    dead = std::move(it->second.idle);
    it->second.idle.clear();
  }
  for (Firebird::IAttachment* a : dead) a->release();
}

void AttachmentPool::detachIdle() {
  std::vector<Firebird::IAttachment*> idle;
  {
    std::lock_guard lock(mutex_);
    for (auto& [key, entry] : entries_) {
      idle.insert(idle.end(), entry.idle.begin(), entry.idle.end());
      entry.idle.clear();
    }
  }
  detachAll(idle);
}

namespace {

// The database name of a key: the part before the parameter block.
std::string_view databaseOf(const std::string& key) {
  // Without a NUL in the key, find returns npos and the whole key is the database name.
  return std::string_view(key).substr(0, key.find('\0'));
}

}  // namespace

bool AttachmentPool::heldLocked(const std::string& key) const {
  const std::string_view database = databaseOf(key);
  const auto now = std::chrono::steady_clock::now();
  // A key is held by any counted hold whose prefix starts its database name, or by a timed hold
  // that has not yet ended.
  return std::any_of(holds_.begin(), holds_.end(),
                     [&](const auto& hold) { return database.starts_with(hold.first); }) ||
         std::any_of(timedHolds_.begin(), timedHolds_.end(),
                     [&](const auto& hold) { return hold.second > now && database.starts_with(hold.first); });
}

void AttachmentPool::dropUnheldLocked(const std::string& prefix, std::vector<Firebird::IAttachment*>& unused) {
  for (auto e = entries_.begin(); e != entries_.end();) {
    // Entries that a connection uses or another hold still covers survive, so ending one of
    // several overlapping holds frees nothing they share.
    if (e->second.users == 0 && databaseOf(e->first).starts_with(prefix) && !heldLocked(e->first)) {
      unused.insert(unused.end(), e->second.idle.begin(), e->second.idle.end());
      e = entries_.erase(e);
    } else {
      ++e;
    }
  }
}

template <typename Matches>
std::vector<Firebird::IAttachment*> AttachmentPool::takeIdleLocked(Matches matches) {
  std::vector<Firebird::IAttachment*> taken;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (!matches(databaseOf(it->first))) {
      ++it;
      continue;
    }
    taken.insert(taken.end(), it->second.idle.begin(), it->second.idle.end());
    it->second.idle.clear();
    if (it->second.users == 0 && !heldLocked(it->first))
      it = entries_.erase(it);
    else
      ++it;
  }
  return taken;
}

void AttachmentPool::hold(const std::string& prefix) {
  std::lock_guard lock(mutex_);
  ++holds_[prefix];
}

void AttachmentPool::releaseHold(const std::string& prefix) {
  std::vector<Firebird::IAttachment*> unused;
  {
    std::lock_guard lock(mutex_);
    const auto it = holds_.find(prefix);
    if (it == holds_.end() || --it->second > 0) return;
    holds_.erase(it);
    // Keys that connections still use keep their idle attachments, as
    // without a hold.
    dropUnheldLocked(prefix, unused);
  }
  detachAll(unused);
}

void AttachmentPool::holdFor(const std::string& prefix, std::chrono::milliseconds period) {
  // Called before taking the lock, since endExpiredHolds locks the mutex itself; expired holds are
  // ended and their keys dropped first.
  endExpiredHolds();
  std::lock_guard lock(mutex_);
  auto& end = timedHolds_[prefix];
  // std::max means a shorter period never cuts an existing hold short; for a new prefix the
  // default time point is earlier, so now + period wins.
  end = std::max(end, std::chrono::steady_clock::now() + period);
}

void AttachmentPool::endExpiredHolds() {
  std::vector<Firebird::IAttachment*> unused;
  {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::string> ended;
    for (auto it = timedHolds_.begin(); it != timedHolds_.end();) {
      if (it->second > now) {
        ++it;
        continue;
      }
      ended.push_back(it->first);
      it = timedHolds_.erase(it);
    }
    for (const std::string& prefix : ended) dropUnheldLocked(prefix, unused);
  }
  detachAll(unused);
}

void AttachmentPool::detachIdleUnder(const std::string& prefix) {
  std::vector<Firebird::IAttachment*> idle;
  {
    std::lock_guard lock(mutex_);
    idle = takeIdleLocked([&](std::string_view database) { return database.starts_with(prefix); });
  }
  detachAll(idle);
}

template <typename Matches>
void AttachmentPool::detachUnused(Matches matches) {
  std::vector<Firebird::IAttachment*> idle;
  {
    std::lock_guard lock(mutex_);
    for (auto e = entries_.begin(); e != entries_.end();) {
      // Unlike takeIdleLocked, holds are ignored here: every matching entry without users is
      // erased with its idle attachments, held or not.
      if (e->second.users > 0 || !matches(databaseOf(e->first))) {
        ++e;
        continue;
      }
      idle.insert(idle.end(), e->second.idle.begin(), e->second.idle.end());
      e = entries_.erase(e);
    }
  }
  detachAll(idle);
}

void AttachmentPool::detachIdleOf(const std::string& path) {
  // An empty path returns at once, so the suffix test below never runs with it.
  if (path.empty()) return;
  detachUnused([&](std::string_view database) {
    // Matches the path alone or after a "host:" prefix: "/db/a.fdb" matches "/db/a.fdb" and
    // "srv:/db/a.fdb", but not "/x/db/a.fdb".
    return database == path ||
           (database.ends_with(path) && database[database.size() - path.size() - 1] == ':');
  });
}

void AttachmentPool::detachUnusedUnder(const std::string& prefix) {
  detachUnused([&](std::string_view database) { return database.starts_with(prefix); });
}

std::size_t AttachmentPool::idleCount() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [key, entry] : entries_) n += entry.idle.size();
  return n;
}

}  // namespace ostrel::db
