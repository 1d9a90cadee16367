#pragma once
// The server's secrets, read from settings so that no password or key
// is built into the program. Neither value may ever be logged, shown or
// written to a script or command line.
//
// Each is looked up, first hit wins, in: an environment variable; a key of
// the file AppDir + "secrets.conf" (lines of key=value), which is used only
// when no one but its owner may read or write it (mode 0600 or 0400; a wider
// mode is ignored with a line on stderr); the default.

#include <string>

namespace ostrel::methods {

// Name of the settings file in the program folder.
inline constexpr const char* kSecretsFileName = "secrets.conf";

// The SYSDBA password: OSTREL_SYSDBA_PASSWORD, key SysdbaPassword, else
// "masterkey".
std::string DatabasePassword();

// The PC1 transport key, 16 printable ASCII characters: OSTREL_PC1_KEY, key
// Pc1Key, else the built-in default. A value of another form is skipped with
// a line on stderr.
std::string TransportKey();

// The key the external function module "tavenor" asks of its callers
// (the Key of its tavenor.conf): OSTREL_LIBRARY_KEY, key LibraryKey; empty
// when neither is set, and then no library is made or removed through the
// module.
std::string LibraryFunctionKey();

}  // namespace ostrel::methods
