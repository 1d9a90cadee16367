// The methods through which clients run SQL text of their own. Running the
// client's statement as sent is the job of these methods; the statements
// run as the database account of the server.
//
// The methods return no status. A result-set method whose read fails leaves
// its dataset closed, and the provider then runs the read again when the
// client fetches, so the database's error reaches the client there. A
// statement without a result set runs once, at the call; the fetch after it
// reports that it returned no rows. A failed execute-only statement is
// never reported.

#include <exception>

#include "platform/db/DbError.h"
#include "server/methods/ServerMethodsUnit1.h"

namespace ostrel::methods {

void TServerMethods1::openStatement(db::SqlDataSet& dataSet, const std::string& sql,
                                    bool hostedClose) {
  try {
    if (hostedClose && IsTavenorHosted) dataSet.connection()->close();
    dataSet.close();
    dataSet.setCommandText(sql);
    dataSet.open();
  } catch (const std::exception&) {
    // Dropped: the fetch through the provider reports it.
  }
}

void TServerMethods1::ExecSQL(const std::string& sql) { openStatement(SQLDataSet1, sql, true); }

void TServerMethods1::ExecSQLTmp(const std::string& sql) { openStatement(TmpSQLDataSet, sql, true); }

void TServerMethods1::ExecSQLTmp2(const std::string& sql) {
  try {
    if (IsTavenorHosted) SQLConnection1.close();
    TmpSQLDataSet2.close();
    TmpSQLDataSet2.setCommandText(sql);
    TmpSQLDataSet2.open();
    TmpClientDataSet2.close();
    TmpClientDataSet2.open();
  } catch (const std::exception&) {
  }
}

void TServerMethods1::ExecSQLBlank(const std::string& sql) { openStatement(BlankSQLDataSet, sql, true); }

void TServerMethods1::ExecSQLLocal(const std::string& sql) {
  try {
    if (IsTavenorHosted) SQLConnectionLocal.close();
    SQLDataSetLocal.close();
    SQLDataSetLocal.setCommandText(sql);
    SQLDataSetLocal.open();
    ClientDataSetLocal.close();
    ClientDataSetLocal.open();
  } catch (const std::exception&) {
  }
}

void TServerMethods1::requireHostSession(const char* what) const {
  if (isAccountSession())
    throw db::DbError(std::string("The ") + what +
                      " belongs to the host: a hosted account's session cannot use it.");
}

bool TServerMethods1::isHostOnlyProvider(const db::DataSetProvider* provider) const {
  return provider == &DataSetProviderUsers || provider == &DataSetProviderLog ||
         provider == &DataSetProviderWeblog;
}

void TServerMethods1::ExecSQLUsers(const std::string& sql) {
  requireHostSession("accounts database");
  openStatement(SQLDataSetUsers, sql, false);
}

void TServerMethods1::ExecGetUsers(const std::string& q) {
  requireHostSession("accounts database");
  openStatement(SQLDataSetUsers, q, false);
}

void TServerMethods1::ExecServlog(const std::string& q) {
  requireHostSession("session log");
  openStatement(SQLDataSetLog, q, false);
}

void TServerMethods1::ExecWeblog(const std::string& q) {
  requireHostSession("web log");
  openStatement(SQLDataSetWeblog, q, false);
}

void TServerMethods1::ExecSQLDirect(const std::string& sql) {
  try {
    SQLConnection1.executeDirect(sql);
  } catch (const std::exception&) {
  }
}

void TServerMethods1::ExecSQLBlankDirect(const std::string& sql) {
  try {
    BlankSQLConnection.executeDirect(sql);
  } catch (const std::exception&) {
  }
}

void TServerMethods1::ExecuteDirect(const std::string& q, bool isBlank) {
  try {
    db::SqlConnection& connection = isBlank ? BlankSQLConnection : SQLConnection1;
    if (IsTavenorHosted) connection.close();
    connection.executeDirect(q);
  } catch (const std::exception&) {
  }
}

void TServerMethods1::ExecDeleteOrUpdateQuery(const std::string& sql) {
  try {
    if (IsTavenorHosted) SQLQueryConnection1.close();
    SQLQuery1.close();
    SQLQuery1.setCommandText(sql);
    SQLQueryConnection1.open();
    SQLQuery1.execSql();
  } catch (const std::exception&) {
  }
}

void TServerMethods1::SetSchemaToTables() {
  SQLDataSet1.close();
  SQLDataSet1.setSchemaTables(true);
}

void TServerMethods1::ResetSchemaToNormal() {
  SQLDataSet1.close();
  SQLDataSet1.setSchemaTables(false);
}

std::string TServerMethods1::EchoString(const std::string& Value) { return Value; }

}  // namespace ostrel::methods
