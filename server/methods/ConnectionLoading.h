#pragma once
// How every database connection of the server and its window finds its
// database: just before each connect it loads its connection file.

#include <string>

#include "platform/db/ParamList.h"
#include "platform/db/SqlConnection.h"
#include "server/methods/AccountContext.h"

namespace ostrel::methods {

// The parameters a connection holds until its first connect loads its
// connection file: the Firebird driver's defaults with a placeholder
// database.
db::ParamList designTimeParams();

// Sets the connection's name to `section`, replaces its parameters by
// `designTime` with the keys of section `section` of the connection file
// `path` written over them, and sets the database login (SYSDBA and the
// configured password). When the file or the section cannot be read, the
// connection keeps the parameters it already holds; no error is reported:
// a wrong file shows as the failure of the connect that follows.
void loadConnectionFile(db::SqlConnection& connection, const std::string& section,
                        const std::string& path, const db::ParamList& designTime = designTimeParams());

// The same for a connection to a database of the account whose folders are
// `f`: the password is that of the account's engine (DatabasePasswordFor),
// or the configured one for the main library.
void loadConnectionFile(db::SqlConnection& connection, const std::string& section, const std::string& path,
                        const Folders& f, const db::ParamList& designTime = designTimeParams());

}  // namespace ostrel::methods
