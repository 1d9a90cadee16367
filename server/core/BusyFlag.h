#pragma once
// The busy flag: the file "backup.$$$" (one line "stop") in an account's
// database folder that exists while a backup or restore of that account's
// databases runs. While it exists the connect handler refuses the
// account's new sessions and the sessions' library connections wait.
//
// It lies where the database files lie on disk. When the database folder
// names a database host ("host:/path/", "//host/path/"), that is the
// host-side path: the server then expects the database host's folder at
// the same path (the host is this machine, or shares the folder there).

#include <string>

namespace ostrel::methods {

// The database folder `dbFilesDir` as a folder of this machine.
std::string LocalDbFolder(const std::string& dbFilesDir);

std::string BusyFlagPath(const std::string& dbFilesDir);
bool BusyFlagExists(const std::string& dbFilesDir);
// Creates or overwrites the flag; throws std::runtime_error on failure.
void WriteBusyFlag(const std::string& dbFilesDir);
// Removes the flag; a missing flag is no error.
void RemoveBusyFlag(const std::string& dbFilesDir);

}  // namespace ostrel::methods
