#pragma once
// The open result sets of the sessions from one client address, a share of
// those of the whole server (openClientQueries()).
//
// Without a share, one client could open sessions until it held every
// place of the server's bound, and every other client's queries would
// fail. Each address may hold a quarter of the places, so three such
// addresses at most fill the server while the queries of the rest wait
// only for theirs to be fetched.

#include <cstddef>
#include <memory>
#include <string>

#include "platform/db/OpenCursorLimit.h"

namespace ostrel::methods {

inline constexpr std::size_t kOpenQueriesPerAddress = 64;

// The share of `address`, the same object for every session of the
// address while any of them holds it.
std::shared_ptr<db::OpenCursorLimit> openQueriesOfAddress(const std::string& address);

}  // namespace ostrel::methods
