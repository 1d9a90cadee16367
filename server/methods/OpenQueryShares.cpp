#include "server/methods/OpenQueryShares.h"

#include <map>
#include <mutex>

#include "server/methods/ServerMethodsUnit1.h"

namespace ostrel::methods {

std::shared_ptr<db::OpenCursorLimit> openQueriesOfAddress(const std::string& address) {
  static std::mutex mutex;
  static std::map<std::string, std::weak_ptr<db::OpenCursorLimit>> shares;
  std::lock_guard lock(mutex);
  if (auto share = shares[address].lock()) return share;
  // The shares of addresses whose sessions all ended go, so that the table
  // holds no more entries than there are sessions.
  for (auto it = shares.begin(); it != shares.end();) {
    it = it->second.expired() && it->first != address ? shares.erase(it) : std::next(it);
  }
  auto share = std::make_shared<db::OpenCursorLimit>(kOpenQueriesPerAddress, "This address", &openClientQueries());
  shares[address] = share;
  return share;
}

}  // namespace ostrel::methods
