#pragma once
// The security database of an account's engine: who may log in to it.
//
// Building a security database from Firebird's schema takes seconds, so one
// template is built per engine folder (the parent of the engines' roots;
// copied from the template this process built already, when there is one)
// and each engine starts on a fresh copy of it. Once the engine listens,
// SYSDBA gets a freshly drawn password over the engine's own connection.
// No password appears in a command line or a script.

#include <filesystem>
#include <string>

namespace ostrel::methods {

// A random password of letters and digits.
std::string RandomEnginePassword();

// Makes `securityDatabase` a copy of the template of `enginesFolder`,
// built when missing. Gives SYSDBA's password in the copy through
// `templatePassword`. Returns an empty text on success, else the reason
// (the tool's own messages included).
std::string InstallSecurityDatabase(const std::filesystem::path& enginesFolder,
                                    const std::filesystem::path& securityDatabase, std::string& templatePassword);

// Changes SYSDBA's password from `oldPassword` to `newPassword` on the
// engine at `host` ("127.0.0.1/<port>") whose security database is
// `securityDatabase`. Throws db::DbError when the engine refuses.
void ChangeEnginePassword(const std::string& host, const std::filesystem::path& securityDatabase,
                          const std::string& oldPassword, const std::string& newPassword);

}  // namespace ostrel::methods
