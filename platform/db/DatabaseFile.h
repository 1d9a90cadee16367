#pragma once
// Creating and dropping whole database files through the client library.

#include <string>

#include "platform/db/ParamList.h"

namespace ostrel::db {

struct NewDatabase {
  std::string database;          // path, or "host:/path" for a server
  std::string charSet = "UTF8";  // default character set of the database
  int pageSize = 8192;
  std::string user = "SYSDBA";
  std::string password;          // needed only on a server
};

// Creates an empty dialect 3 database; throws DbError (e.g. when the file
// exists already).
void createDatabase(const NewDatabase& spec);

// Drops the database named by `params` (Database, User_Name, Password; as
// SYSDBA or the owner), without running its database triggers. Fails when
// another attachment holds it.
void dropDatabase(const ParamList& params);

}  // namespace ostrel::db
