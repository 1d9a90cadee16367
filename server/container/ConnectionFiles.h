#pragma once
// How the container's connections load their connection files: just before
// each connect, the section named after the database file replaces the
// parameters it names, then the database login is set from the settings.

#include <string>

#include "platform/db/ParamList.h"
#include "platform/db/SqlConnection.h"

namespace ostrel::container {

// The parameters a connection starts with, until its first connect loads
// its connection file over them.
db::ParamList designTimeConnectionParams();

// Loads section `section` of the connection file `path` over the
// connection's parameters and sets user SYSDBA with the configured
// password. Errors are ignored: the connection then opens with the
// parameters it already holds.
void loadConnectionFile(db::SqlConnection& connection, const std::string& section,
                        const std::string& path);

}  // namespace ostrel::container
