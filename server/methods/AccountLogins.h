#pragma once
// The program login pairs of a new hosted account: drawn fresh for each
// account (never the host's, which the account template's libraries carry),
// written into the account's libraries and handed to the host in a file
// that only the server's user can read.

#include <filesystem>
#include <string>

#include "server/core/AccountContext.h"

namespace ostrel::methods {

// Passwords of 20 letters and digits from the system's secure random
// source; the ids are those of `ids` (the template's), or "admin", "io",
// "add" and "search" where `ids` has none.
ProgramLogins DrawProgramLogins(const ProgramLogins& ids);

// Where the host finds the pairs of account `accountId` of program folder
// `appDir`: "program-logins.txt" in the root of the account's database
// engine (AccountEnginesFolder), which lies outside the account's folder;
// the engine may neither write there nor open the file as a database.
std::filesystem::path AccountLoginsFile(const std::string& appDir, const std::string& accountId);

// Gives the libraries in `dbFolder` (a folder below the account's folder,
// every "*.fdb" file with an OPTIONS table) of the account `accountId`
// fresh pairs, through the account's engine and without running any of
// the libraries' database triggers: every OPTIONS row gets them, and a
// table without rows gets one row. Writes them to AccountLoginsFile
// (mode 0600). Throws std::exception when a library cannot be changed or
// the file cannot be written.
ProgramLogins GiveAccountNewLogins(const std::string& appDir, const std::string& accountId,
                                   const std::filesystem::path& dbFolder);

}  // namespace ostrel::methods
