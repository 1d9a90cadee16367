#pragma once
// How every database connection of the server and its window finds its
// database: just before each connect it loads its connection file.
//
// Where a connection attaches and as whom are the server's own: the
// database is derived from the account's folders and the library's name by
// the caller, the login is SYSDBA with the password of the database's
// engine, and no role is taken. A connection file lies in a folder that a
// client (uploads, catalogues) or a database engine (a shadow or a
// difference file laid over it) may be able to write, so it only tunes how
// the driver talks (ConnectionFileKeys); a Database, User_Name, Password,
// RoleName or any other key in it is ignored.

#include <span>
#include <string>
#include <string_view>

#include "platform/db/ParamList.h"
#include "platform/db/SqlConnection.h"
#include "server/core/AccountContext.h"

namespace ostrel::methods {

// The parameters a connection holds until its first connect loads its
// connection file: the Firebird driver's defaults with a placeholder
// database.
db::ParamList designTimeParams();

// The keys a connection file may set: driver name, dialect, character set,
// isolation, lock waits, commit mode, blob size, text trimming and Unicode
// handling. Matched without regard to case.
std::span<const std::string_view> ConnectionFileKeys();

// Sets the connection's name to `section` and its parameters to
// `designTime` with the keys of ConnectionFileKeys() that section `section`
// of the connection file `path` holds written over them (when the file or
// the section cannot be read, the connection keeps the ones it holds: no
// error is reported); then, whatever the file said, Database := `database`,
// User_Name := SYSDBA, Password := the configured one, and no RoleName.
void loadConnectionFile(db::SqlConnection& connection, const std::string& section, const std::string& path,
                        const std::string& database, const db::ParamList& designTime = designTimeParams());

// The same for a connection to a database of the account whose folders are
// `f`: the password is that of the account's engine (DatabasePasswordFor),
// or the configured one for the main library.
void loadConnectionFile(db::SqlConnection& connection, const std::string& section, const std::string& path,
                        const std::string& database, const Folders& f,
                        const db::ParamList& designTime = designTimeParams());

// The library database `fileName` ("db3.fdb") of the account whose folders
// are `f`, as a connection names it: the account's database folder (with
// its engine's host) and the bare name.
std::string LibraryDatabase(const Folders& f, const std::string& fileName);

// The database file of the library whose connection file is `iniPath`
// ("<folder>/db3.ini" gives "db3.fdb").
std::string LibraryFileOfIni(const std::string& iniPath);

// One of the program's own databases ("servlog.fdb", "users.fdb",
// "weblog.fdb"): always in the program folder's db/, whatever an account or
// "datadir.txt" say.
std::string ProgramDatabase(const std::string& appDir, const std::string& fileName);

}  // namespace ostrel::methods
