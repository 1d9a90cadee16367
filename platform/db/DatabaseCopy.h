#pragma once
// A consistent copy of a database that other attachments may be writing to.
//
// Copying the file of an attached database is not safe: pages that other
// attachments are writing can be caught half old, half new. The copy is
// therefore a backup and restore ("gbak round trip") run by the Firebird
// service manager: the backup reads one snapshot of the source, and the
// restore builds a fresh database from it.
//
// Depends on the Firebird client library only, and reports errors as
// values, so that the external function module of the database server can
// use it as well.

#include <string>

namespace ostrel::db {

// Which service manager runs the work and how to log in to it.
struct ServiceLogin {
  std::string host;  // "" for this process's own engine; else "host" or "host/port"
  std::string user = "SYSDBA";
  std::string password;  // checked only by a server reached over TCP
  // The backup of the source runs none of its database triggers (ON
  // CONNECT and the transaction triggers), as the backup tool's
  // -nodbtriggers.
  bool noDbTriggers = false;
};

// An errno-style outcome: 0 on success, else EEXIST (the target exists),
// ENOENT (the source is missing), EINVAL (a path that is not absolute) or
// EIO (the service failed; `message` says why).
struct CopyResult {
  int error = 0;
  std::string message;
  bool ok() const { return error == 0; }
};

// Makes the new database `target` a consistent copy of the database
// `source`. Both are absolute paths as the service's host sees them, and
// the target's folder must also be reachable by this process under the
// same path: the copy is restored under a hidden name beside the target and
// then renamed to the target's name in a way that never replaces an
// existing file.
// The backup and the partial restore are removed on every way out.
CopyResult copyDatabase(const ServiceLogin& login, const std::string& source, const std::string& target);

}  // namespace ostrel::db
