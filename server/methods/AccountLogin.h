#pragma once
// What a login that names a hosted account is checked against: the account
// id itself, and the login pairs of the account's main library. Nothing
// here changes a context or a file, so a refused login leaves no trace.

#include <optional>
#include <string>

#include "server/methods/AccountContext.h"

namespace ostrel::methods {

// Longest account id accepted (bytes).
inline constexpr std::size_t kMaxAccountIdLength = 64;

// The program folder's own sub-folders, which are never accounts:
// "blank_db" (the template new accounts are copied from), "data", "db",
// "backup", "restore" and "firebird"; compared without regard to case.
bool IsReservedAccountName(const std::string& name);

// Whether `name` may name a new account folder: a plain, well-formed UTF-8
// folder name of at most kMaxAccountIdLength bytes without ';' (which the
// database engine's settings take as a list separator), not a reserved
// name.
bool IsAccountFolderName(const std::string& name);

// Why `accountId` cannot name a hosted account of the program folder
// `appDir`; empty when it can. An account id is an account folder name
// (IsAccountFolderName) that names an existing account folder (a real
// folder, not a link, holding "db/").
std::string AccountIdProblem(const std::string& appDir, const std::string& accountId);

// The login pairs of the OPTIONS row of the main library of the account
// whose folders are `f` (see DeriveFolders): its connection file's
// parameters with the database the folders name, so that a stale or
// missing file is neither trusted nor rewritten. nullopt when the table
// has no row; database errors throw.
std::optional<ProgramLogins> ReadLibraryLogins(const Folders& f);

}  // namespace ostrel::methods
