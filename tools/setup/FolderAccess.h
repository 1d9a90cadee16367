#pragma once
// Rights of one other user (a database server's own user) on folders of
// the program folder, kept in POSIX access control lists.
//
// A folder's default entries are inherited by every file and folder made
// in it later, by any process and whatever its umask: a file created with
// mode 0600 gives that user nothing, one created with 0644 or 0666 lets it
// read and write. The owner, group and other rights stay as they are.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tools/setup/ProgramFolderLayout.h"

namespace ostrel::setup {

// Lets `uid` read and write `folder` and everything below it: an entry on
// every folder (read, write, search) and file (read, write, and execute
// where its owner may execute), and the same as a default entry on every
// folder. Symbolic links and the files of `except` are left alone. Returns
// an empty text on success, else the reason.
std::string grantTreeAccess(const std::filesystem::path& folder, uid_t uid,
                            const std::vector<std::filesystem::path>& except = {});

// Lets `uid` pass through `folder` to what lies below it (search right
// only: no listing, no reading of files in it). Returns "" or the reason.
std::string grantPassage(const std::filesystem::path& folder, uid_t uid);

// The rights the user `uid` of a database server needs in a program folder
// whose library databases that server opens (ostrel-setup --db-host):
// passage through the folder; reading and writing in db/ (the library
// databases, new libraries, a restore's working file in db/tmp/), backup/
// (the backups it writes), restore/ and data/ (the backup log it writes in
// a library's data folder), and in everything made there later. The
// program's own databases (session log, accounts, web log) stay out of its
// reach: they are opened embedded only. Returns "" or the reason.
std::string grantDatabaseHostAccess(const ProgramFolderPaths& paths, uid_t uid);

// The rights `uid` holds on `path` by its entry in the access control list
// (after the mask), as "rwx" letters with '-' for a missing right; "---"
// without an entry of its own.
std::string namedUserRights(const std::filesystem::path& path, uid_t uid);

}  // namespace ostrel::setup
