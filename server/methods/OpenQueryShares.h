#pragma once
// The open result sets of the sessions: shares of those of the whole
// server (openClientQueries()) per client address and per account, and
// the taking back of idle sessions' places.
//
// Without shares, one client could open sessions until it held every
// place of the server's bound, and every other client's queries would
// fail. Each address may hold a quarter of the places and each account
// half of them: four addresses, or two accounts, fill the server.
//
// A query that finds no place free (in the server, its address's share or
// its account's) does not fail at once while another session holds places
// there without using them: the session that has been idle longest, for
// at least the idle time given, loses its open queries (their cursors
// close, and its next fetch of each says why), and the query takes the
// place. Only when no such session holds one is the query refused.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/db/OpenCursorLimit.h"

namespace ostrel::rpc {
class Session;
}

namespace ostrel::methods {

inline constexpr std::size_t kOpenQueriesPerAddress = 64;
inline constexpr std::size_t kOpenQueriesPerAccount = 128;

// The share of `address`, the same object for every session of the
// address while any of them holds it.
std::shared_ptr<db::OpenCursorLimit> openQueriesOfAddress(const std::string& address);
// The share of the account `accountId` ("" for the main library), alike.
std::shared_ptr<db::OpenCursorLimit> openQueriesOfAccount(const std::string& accountId);

// What a client learns at the fetch of a query whose place was taken back.
std::string queryClosedForRoomText(std::chrono::milliseconds idle);

// The open queries of one session, as its address's and its account's
// share: each cursor takes a place of `places()`, which counts in both
// shares and in the server's bound. While it lives, other sessions may
// take back its places once it has been idle for `reclaimAfter`:
// `closeOpenQueries` runs then (on the taking session's thread, while
// this session starts no request) and closes every open cursor of the
// session, returning how many it closed.
class SessionQueries {
 public:
  SessionQueries(rpc::Session* session, const std::string& address, const std::string& accountId,
                 std::chrono::milliseconds reclaimAfter);
  ~SessionQueries();
  SessionQueries(const SessionQueries&) = delete;
  SessionQueries& operator=(const SessionQueries&) = delete;

  db::OpenCursorLimit& places() { return places_; }
  // Set once, before the first cursor opens.
  void setCloser(std::function<std::size_t(const std::string& reason)> closeOpenQueries);

 private:
  friend struct QueryHolders;

  rpc::Session* const session_;  // null: a module made outside a connection, never taken from
  const std::chrono::milliseconds reclaimAfter_;
  const std::shared_ptr<db::OpenCursorLimit> address_;
  const std::shared_ptr<db::OpenCursorLimit> account_;
  db::OpenCursorLimit places_;
  std::function<std::size_t(const std::string&)> closeOpenQueries_;
};

}  // namespace ostrel::methods
