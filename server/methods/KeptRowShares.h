#pragma once
// The rows that the sessions of one account keep in memory (their
// client datasets), as a share of the process's row memory budget.
//
// Without shares, one account's sessions could keep rows until the
// process's budget was spent, and every other account's work that keeps
// rows (its logins' checks among them) would fail. Each account (the main
// library's sessions being one) may take a quarter of the budget.

#include <cstddef>
#include <memory>
#include <string>

#include "platform/db/RowMemory.h"

namespace ostrel::methods {

inline constexpr std::size_t kKeptRowSharesPerProcess = 4;

// The share of the account `accountId` ("" for the main library), the same
// object for every session of the account while any of them holds it.
std::shared_ptr<db::RowMemoryBudget> keptRowsOfAccount(const std::string& accountId);

}  // namespace ostrel::methods
