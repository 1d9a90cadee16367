#pragma once
// What a login that names a hosted account is checked against: the account
// id itself, and the login pairs of the account's main library. Nothing
// here changes a context or a file, so a refused login leaves no trace.

#include <optional>
#include <string>

#include "server/core/AccountContext.h"

namespace ostrel::methods {

// Longest account id accepted (bytes).
inline constexpr std::size_t kMaxAccountIdLength = 64;

// The program folder's own sub-folders, which are never accounts:
// "blank_db" (the template new accounts are copied from), "data", "db",
// "backup", "restore", "firebird" and "udf"; compared without regard to
// case.
bool IsReservedAccountName(const std::string& name);

// Why `name` can never be an account id, whatever folders exist; empty when
// it can be one. An account id is 1 to kMaxAccountIdLength ASCII letters,
// digits, '_' and '-', beginning with a letter or a digit, and not a
// reserved name. So an id is a plain folder name and a plain word in its
// engine's settings (no blank, '#', ';' or '=' that the settings' parser
// would trim, cut or split at), and every name the server keeps beside the
// accounts' folders, such as the engines' security template ".security",
// lies outside the ids. The text says what is wrong and names no account.
std::string AccountIdFormProblem(const std::string& name);

// Whether `name` may name an account folder: AccountIdFormProblem finds
// nothing against it.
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
