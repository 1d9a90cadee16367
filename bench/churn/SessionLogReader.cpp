/*
 * Each call opens its own SYSDBA connection to the session log database and closes it again.
 * openSessions and loggedSessions both go through query(), while markCancelled runs one
 * parameterised UPDATE.
 */
#include "bench/churn/SessionLogReader.h"

#include "platform/db/SqlConnection.h"
#include "platform/db/SqlDataSet.h"

namespace ostrel::bench {

namespace {

std::vector<data::Row> query(const std::string& database, const std::string& sql) {
  db::SqlConnection connection;
  connection.setParams({{"Database", database}, {"User_Name", "SYSDBA"}});
  db::SqlDataSet rows{&connection};
  rows.setCommandText(sql);
  rows.open();
  // The rows are taken out of the data set before the connection closes, so the returned vector
  // outlives both.
  std::vector<data::Row> all = rows.takeRows();
  connection.close();
  return all;
}

}  // namespace

std::vector<std::string> SessionLogReader::openSessions() const {
  std::vector<std::string> ids;
  for (const data::Row& row : query(database_, "SELECT SESSIONID FROM SESSIONS"))
    ids.push_back(data::valueToText(row[0]));
  return ids;
}

std::vector<LogRow> SessionLogReader::loggedSessions() const {
  std::vector<LogRow> log;
  for (const data::Row& row : query(database_, "SELECT SESSIONID, NOTE FROM LOG"))
    log.push_back({data::valueToText(row[0]), data::valueToText(row[1])});
  return log;
}

void SessionLogReader::markCancelled(const std::string& sessionId) const {
  db::SqlConnection connection;
  connection.setParams({{"Database", database_}, {"User_Name", "SYSDBA"}});
  // When no row has this id, the UPDATE changes nothing and nothing throws here.
  connection.execute("UPDATE SESSIONS SET CANCEL = 'Y' WHERE SESSIONID = ?", {sessionId});
  connection.close();
}

}  // namespace ostrel::bench
