#pragma once
// What the client SQL fuzz target calls: the remote methods that take SQL
// text, the provider that hands out each one's rows and the database it
// runs on, and the seed statements of its corpus. An input is one byte
// that picks the method, then the statement text.

#include <string>
#include <vector>

namespace ostrel::fuzz {

enum class SqlDatabase { Library, Blank, Users, Log, Weblog };

struct ClientSqlMethod {
  const char* name;
  bool blankFlag;        // ExecuteDirect's second argument
  const char* provider;  // fetched after the call; empty for execute-only methods
  SqlDatabase database;
};

inline const std::vector<ClientSqlMethod>& clientSqlMethods() {
  static const std::vector<ClientSqlMethod> methods = {
      {"ExecSQLDirect", false, "", SqlDatabase::Library},
      {"ExecSQLBlankDirect", false, "", SqlDatabase::Blank},
      {"ExecuteDirect", false, "", SqlDatabase::Library},
      {"ExecuteDirect", true, "", SqlDatabase::Blank},
      {"ExecDeleteOrUpdateQuery", false, "", SqlDatabase::Library},
      {"ExecSQL", false, "DataSetProvider1", SqlDatabase::Library},
      {"ExecSQLTmp", false, "TmpDataSetProvider", SqlDatabase::Library},
      {"ExecSQLTmp2", false, "TmpDataSetProvider2", SqlDatabase::Library},
      {"ExecSQLBlank", false, "BlankDataSetProvider", SqlDatabase::Blank},
      {"ExecSQLLocal", false, "", SqlDatabase::Library},  // the method reads its rows itself
      {"ExecSQLUsers", false, "DataSetProviderUsers", SqlDatabase::Users},
      {"ExecGetUsers", false, "DataSetProviderUsers", SqlDatabase::Users},
      {"ExecServlog", false, "DataSetProviderLog", SqlDatabase::Log},
      {"ExecWeblog", false, "DataSetProviderWeblog", SqlDatabase::Weblog},
  };
  return methods;
}

// Statements every method of the corpus starts from.
inline const std::vector<std::string>& clientSqlSeeds() {
  static const std::vector<std::string> seeds = {
      "COMMIT",
      "ROLLBACK",
      "COMMIT RETAIN",
      "ROLLBACK RETAIN",
      "SET TRANSACTION READ ONLY NO WAIT",
      "SAVEPOINT S1",
      "RELEASE SAVEPOINT S1",
      "ROLLBACK TO SAVEPOINT S1",
      "SELECT * FROM RDB$DATABASE",
      "INSERT INTO LIBRARY (IDNO, TITLE) VALUES (0, 'x') RETURNING IDNO",
      "UPDATE LIBRARY SET TITLE = 'y' WHERE IDNO = ?",
      "EXECUTE BLOCK RETURNS (N INTEGER) AS BEGIN N = 1; SUSPEND; END",
      "EXECUTE BLOCK AS BEGIN EXECUTE STATEMENT 'COMMIT'; END",
      "EXECUTE BLOCK AS BEGIN IN AUTONOMOUS TRANSACTION DO INSERT INTO LIBRARY (IDNO) VALUES (0); END",
      "CREATE TABLE FUZZ_T (N INTEGER)",
      "SET GENERATOR LIBRARY_GEN TO 5",
      "SET STATISTICS INDEX RDB$INDEX_0",
      "ALTER DATABASE BEGIN BACKUP",
      "ALTER DATABASE END BACKUP",
      "CREATE SHADOW 1 'shadow.fdb'",
      "DECLARE EXTERNAL FUNCTION F INTEGER RETURNS INTEGER BY VALUE ENTRY_POINT 'f' MODULE_NAME 'm'",
      "CREATE TABLE FUZZ_X EXTERNAL FILE 'x.txt' (C CHAR(10))",
      "DELETE FROM MON$STATEMENTS WHERE MON$ATTACHMENT_ID <> CURRENT_CONNECTION",
  };
  return seeds;
}

}  // namespace ostrel::fuzz
