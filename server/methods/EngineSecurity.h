#pragma once
// The security database of an account's engine: who may log in to it.
//
// Building a security database from Firebird's schema takes a while, so one
// template is built per engine folder (the parent of the engines' roots)
// and each engine gets a fresh copy of it, in which SYSDBA then gets a
// freshly drawn password. The password never appears in a command line or
// a script: the Firebird tool gets it through its environment.

#include <filesystem>
#include <string>

namespace ostrel::methods {

// A random password of letters and digits.
std::string RandomEnginePassword();

// Makes `securityDatabase` (in the engine root `root`, whose lock folder
// is `lockFolder`) a copy of the template of `enginesFolder`, built when
// missing, with SYSDBA's password `password`. Returns an empty text on
// success, else the reason (the tool's own messages included).
std::string InstallSecurityDatabase(const std::filesystem::path& enginesFolder, const std::filesystem::path& root,
                                    const std::filesystem::path& lockFolder,
                                    const std::filesystem::path& securityDatabase, const std::string& password);

}  // namespace ostrel::methods
