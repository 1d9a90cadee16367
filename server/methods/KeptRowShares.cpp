/*
 * Hands out one row-memory share per account, held weakly in a process-wide map, so a share lives
 * only while some session holds it. A new share, a part of the process budget, is made only when
 * none is alive.
 */
#include "server/methods/KeptRowShares.h"

#include <map>
#include <mutex>

namespace ostrel::methods {

std::shared_ptr<db::RowMemoryBudget> keptRowsOfAccount(const std::string& accountId) {
  static std::mutex mutex;
  static std::map<std::string, std::weak_ptr<db::RowMemoryBudget>> shares;
  std::lock_guard lock(mutex);
  if (auto share = shares[accountId].lock()) return share;
  // The shares whose sessions all ended go.
  for (auto it = shares.begin(); it != shares.end();) {
    // The caller's own entry stays, because it is reassigned just below.
    it = it->second.expired() && it->first != accountId ? shares.erase(it) : std::next(it);
  }
  auto share = std::make_shared<db::RowMemoryBudget>(db::RowMemoryBudget::process(), kKeptRowSharesPerProcess);
  shares[accountId] = share;
  return share;
}

}  // namespace ostrel::methods
