#include "platform/db/AttachmentPool.h"

#include <ibase.h>

#include <algorithm>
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
      if (e.gdsCode() != isc_shutinprog || std::chrono::steady_clock::now() + pause > giveUpAt) throw;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds{200});
  }
}

AttachmentPool& AttachmentPool::instance() {
  static AttachmentPool pool;
  return pool;
}

void AttachmentPool::addUser(const std::string& key) {
  std::lock_guard lock(mutex_);
  ++entries_[key].users;
}

void AttachmentPool::removeUser(const std::string& key) {
  std::vector<Firebird::IAttachment*> unused;
  {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(key);
    if (it == entries_.end()) return;
    if (--it->second.users > 0) return;
    unused = std::move(it->second.idle);
    entries_.erase(it);
  }
  detachAll(unused);
}

Firebird::IAttachment* AttachmentPool::take(const std::string& key) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(key);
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

std::size_t AttachmentPool::idleCount() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [key, entry] : entries_) n += entry.idle.size();
  return n;
}

}  // namespace ostrel::db
