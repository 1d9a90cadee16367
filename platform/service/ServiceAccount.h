#pragma once
// The system user the service runs as, and what installing the service
// does to the program folder so that user can work there.
//
// The service never runs as root: installing makes a system user (and its
// group) of its own when it is missing and gives it the parts of the
// program folder it writes. The programs, the scripts, the engine's
// configuration and the external function module stay with their owner,
// so the service cannot change what an administrator runs.

#include <string>
#include <string_view>

namespace ostrel::service {

inline constexpr const char* kDefaultServiceUser = "ostrel";
// Environment variable that names another service user (an existing one,
// for tests and packagers).
inline constexpr const char* kServiceUserVariable = "OSTREL_SERVICE_USER";

// The service user in force: $OSTREL_SERVICE_USER when set and not empty,
// else "ostrel".
std::string serviceUser();

// Commands for /bin/sh, run as root before the unit is written, for the
// program folder `appDir` (ending in "/") whose engine keeps its lock files
// in `sharedLockFolder` (in /dev/shm; empty for none):
// - `user` is created as a system user with a group of its own and no
//   login when it does not exist, a member of the group firebird when
//   there is one (Firebird run as root gives the lock files it creates to
//   that group);
// - the folder itself gets the user's group, group write and the sticky
//   bit: the service adds hosted accounts' folders and its own files, but
//   cannot remove or replace what others own in it;
// - every sub-folder but firebird/ and udf/ (databases, data folders,
//   backups, restores, the account template, hosted accounts), the engine's
//   lock folder firebird/lock/, the hosted accounts' engines' roots
//   firebird/accounts/ (made when missing), its log firebird/firebird.log (made when
//   missing) and the files ostrel_br.ini, scripts.zip and secrets.conf
//   (with the request file's lock files ostrel_br.lock and
//   ostrel_runner.lock)
//   go to the user and its group, group-writable, sub-folders
//   set-group-ID so that what the monitor and the engine create there stays
//   in the group; a folder of the group firebird (shared with a Firebird
//   server, a database host) keeps that group;
// - the group's rights are set in access lists too where there are some
//   (ostrel-setup --db-host makes them; setfacl, from the package acl, is
//   needed then), default entries included, so the group really writes;
// - `sharedLockFolder`, when it is a real folder of root or of `user`,
//   goes to the user and its group with everything in it (ostrel-setup run
//   as root made it).
// The commands end with a non-zero exit code at the first failure.
std::string serviceAccountCommands(const std::string& appDir, const std::string& user,
                                   const std::string& sharedLockFolder);

// `text` as one shell word in single quotes, taken literally by /bin/sh
// whatever it holds.
std::string shellWord(std::string_view text);

}  // namespace ostrel::service
