#include "server/methods/OpenQueryShares.h"

#include <map>
#include <mutex>
#include <set>

#include "platform/rpc/Session.h"
#include "server/methods/ServerMethodsUnit1.h"

namespace ostrel::methods {

namespace {

// One share per key, while any session holds it.
std::shared_ptr<db::OpenCursorLimit> shareOf(std::map<std::string, std::weak_ptr<db::OpenCursorLimit>>& shares,
                                             const std::string& key, std::size_t limit, const char* holder,
                                             db::OpenCursorLimit* wider) {
  if (auto share = shares[key].lock()) return share;
  // The shares whose sessions all ended go, so that the table holds no
  // more entries than there are sessions.
  for (auto it = shares.begin(); it != shares.end();) {
    it = it->second.expired() && it->first != key ? shares.erase(it) : std::next(it);
  }
  auto share = std::make_shared<db::OpenCursorLimit>(limit, holder, wider);
  shares[key] = share;
  return share;
}

}  // namespace

std::shared_ptr<db::OpenCursorLimit> openQueriesOfAddress(const std::string& address) {
  static std::mutex mutex;
  static std::map<std::string, std::weak_ptr<db::OpenCursorLimit>> shares;
  std::lock_guard lock(mutex);
  return shareOf(shares, address, kOpenQueriesPerAddress, "This address", &openClientQueries());
}

std::shared_ptr<db::OpenCursorLimit> openQueriesOfAccount(const std::string& accountId) {
  static std::mutex mutex;
  static std::map<std::string, std::weak_ptr<db::OpenCursorLimit>> shares;
  std::lock_guard lock(mutex);
  return shareOf(shares, accountId, kOpenQueriesPerAccount, "This account", nullptr);
}

std::string queryClosedForRoomText(std::chrono::milliseconds idle) {
  return "The server closed this query, which had waited " + std::to_string(idle.count() / 1000) +
         " s or more without a fetch, to make room for other clients' queries: run it again.";
}

// The sessions whose places may be taken back. The lock is held while a
// session's queries close, so that a session being destroyed waits for
// it (a destructor takes it to leave the table).
struct QueryHolders {
  std::mutex mutex;
  std::set<SessionQueries*> holders;

  static QueryHolders& instance() {
    static QueryHolders table;
    return table;
  }

  // Takes back the places of the idlest session that holds some in
  // `full`; true when one was freed.
  bool takeBack(const SessionQueries& asking, const db::OpenCursorLimit& full) {
    std::lock_guard lock(mutex);
    SessionQueries* idlest = nullptr;
    std::chrono::milliseconds longest{-1};
    for (SessionQueries* h : holders) {
      if (h == &asking || h->session_ == nullptr || h->places_.inUse() == 0 || !h->places_.countsIn(full)) continue;
      const auto idle = h->session_->idleFor();
      if (idle >= h->reclaimAfter_ && idle > longest) {
        idlest = h;
        longest = idle;
      }
    }
    if (idlest == nullptr || !idlest->closeOpenQueries_) return false;
    std::size_t closed = 0;
    idlest->session_->whileIdle(idlest->reclaimAfter_, [&] {
      closed = idlest->closeOpenQueries_(queryClosedForRoomText(idlest->reclaimAfter_));
    });
    return closed > 0;
  }
};

SessionQueries::SessionQueries(rpc::Session* session, const std::string& address, const std::string& accountId,
                               std::chrono::milliseconds reclaimAfter)
    : session_(session),
      reclaimAfter_(reclaimAfter),
      address_(openQueriesOfAddress(address)),
      account_(openQueriesOfAccount(accountId)),
      places_(db::OpenCursorLimit::kUnlimited, "This session", {address_.get(), account_.get()}) {
  places_.setOnFull([this](const db::OpenCursorLimit& full) { return QueryHolders::instance().takeBack(*this, full); });
  QueryHolders& table = QueryHolders::instance();
  std::lock_guard lock(table.mutex);
  table.holders.insert(this);
}

SessionQueries::~SessionQueries() {
  QueryHolders& table = QueryHolders::instance();
  std::lock_guard lock(table.mutex);
  table.holders.erase(this);
}

void SessionQueries::setCloser(std::function<std::size_t(const std::string& reason)> closeOpenQueries) {
  QueryHolders& table = QueryHolders::instance();
  std::lock_guard lock(table.mutex);
  closeOpenQueries_ = std::move(closeOpenQueries);
}

}  // namespace ostrel::methods
