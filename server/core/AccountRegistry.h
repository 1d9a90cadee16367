#pragma once
// The account contexts of the server process: the main library's, made at
// start-up, and one per hosted account, made when the account's first login
// is accepted and kept for the life of the process. Sessions of one account
// share its context.

#include <memory>
#include <string>

#include "server/core/AccountContext.h"

namespace ostrel::methods {

// The main library's context. Always there; its folders are empty until
// InitDataFolders has run.
std::shared_ptr<AccountContext> MainAccount();

// The context of hosted account `accountId` (a checked account folder
// name), made on first use: its folders are derived and its connection
// files rewritten then. An empty id gives the main context.
std::shared_ptr<AccountContext> OpenAccount(const std::string& accountId);

// The context of `accountId` when it was made already, else null.
std::shared_ptr<AccountContext> FindAccount(const std::string& accountId);

// The program's start-up: derives the main library's folders from the
// program folder and rewrites its connection files.
void InitDataFolders();

// Drops every context; the main context starts anew with empty folders.
void resetAccounts();

}  // namespace ostrel::methods
