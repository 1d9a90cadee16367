// The session log: the ACCOUNTID columns, moving a session's row into the
// history, emptying SESSIONS at start-up and closing cancelled sessions.
//
// Every operation holds logMutex, so the one log query and connection are
// never used by two threads at once, and every value is a bound parameter.

#include <iostream>
#include <mutex>

#include "server/container/ServerContainerUnit1.h"
#include "server/core/TextRoutines.h"

namespace ostrel::container {

namespace {

constexpr const char* kAddSessionsAccountId =
    "ALTER TABLE SESSIONS ADD ACCOUNTID VARCHAR(    80) CHARACTER SET UTF8  COLLATE UTF8";
constexpr const char* kAddLogAccountId =
    "ALTER TABLE LOG ADD ACCOUNTID VARCHAR(    80) CHARACTER SET UTF8  COLLATE UTF8";

const data::Value& column(const db::SqlDataSet& dataSet, const data::Row& row, const char* name) {
  static const data::Value null;
  const int index = dataSet.fieldIndex(name);
  return index < 0 ? null : row[static_cast<std::size_t>(index)];
}

std::string columnText(const db::SqlDataSet& dataSet, const data::Row& row, const char* name) {
  return data::valueToText(column(dataSet, row, name));
}

}  // namespace

void TLibServer::prepareLogStatement(const std::string& sql, std::vector<data::Value> params) {
  SQLQueryLog.close();
  SQLQueryLog.setCommandText(sql);
  SQLQueryLog.setParams(std::move(params));
  SQLConnectionQLog.open();
}

// Only LOG is examined: when it has the column, SESSIONS is taken to have
// it too. The check counts as done only once it succeeded.
void TLibServer::EnsureAccountIdColumns() {
  std::lock_guard lock(logMutex);
  if (IsAccountid) return;
  prepareLogStatement("SELECT * FROM LOG ROWS 0");
  SQLQueryLog.open();
  const bool hasColumn = SQLQueryLog.fieldIndex("ACCOUNTID") >= 0;
  SQLQueryLog.close();
  if (!hasColumn) {
    SQLConnectionQLog.executeDirect(kAddSessionsAccountId);
    SQLConnectionQLog.executeDirect(kAddLogAccountId);
  }
  IsAccountid = true;
}

// The SESSIONS rows that `where` selects, copied into LOG as ended now with
// `note` and removed from SESSIONS, as one unit: a session is in SESSIONS
// or in LOG, never in both or neither.
SessionLogWriter::Unit TLibServer::moveSessionsToLog(const std::string& where, const std::vector<data::Value>& params,
                                                     const std::string& note) const {
  const data::Timestamp now = methods::NowLocal();
  std::vector<data::Value> copyParams{now.date, data::Time{now.time.hour, now.time.minute, 0, 0}, note};
  copyParams.insert(copyParams.end(), params.begin(), params.end());
  return {{"INSERT INTO LOG (SESSIONID, IPADDR, USERID, PROGRAM, STARTDATE, STARTTIME, ENDDATE, ENDTIME, NOTE, "
           "ACCOUNTID) "
           "SELECT SESSIONID, IPADDR, USERID, PROGRAM, STARTDATE, STARTTIME, CAST(? AS DATE), CAST(? AS TIME), "
           "CAST(? AS VARCHAR(100)), " +
               sessionsAccountId_ + " FROM SESSIONS WHERE " + where + " ORDER BY ID",
           std::move(copyParams)},
          {"DELETE FROM SESSIONS WHERE " + where, params}};
}

// A session's end is written with the time it happened, even when that
// is later: while the log cannot be written at all (neither the move nor
// removing the row works) the move waits, and a housekeeping tick writes
// it once the log is back, so every session that got a SESSIONS row gets
// its LOG row. When only the copy fails (the log takes writes, but not
// this row) the row still leaves SESSIONS, and the history misses that
// session.
void TLibServer::LogSessionEnd(const std::string& sessionId, const std::string& note) {
  if (sessionId.empty()) return;
  UnloggedEnd end{sessionId, moveSessionsToLog("SESSIONID = ?", {sessionId}, note)};
  if (writeSessionEnd(end)) return;
  std::lock_guard lock(unloggedEndsMutex_);
  unloggedEnds_.push_back(std::move(end));
}

bool TLibServer::writeSessionEnd(const UnloggedEnd& end) {
  std::string moveError;
  try {
    logWriter_->write(end.move);
    logOutage_.succeeded();
    return true;
  } catch (const std::exception& e) {
    moveError = e.what();
  }
  try {
    logWriter_->write({{"DELETE FROM SESSIONS WHERE SESSIONID = ?", {end.sessionId}}});
  } catch (const std::exception& e) {
    logOutage_.failed(e.what());
    return false;
  }
  logOutage_.succeeded();
  std::cerr << "ostrel: session " << end.sessionId << " could not be added to LOG: " << moveError << std::endl;
  return true;
}

// Once one fails the log is still down: the rest wait without trying.
void TLibServer::LogUnloggedSessionEnds() {
  std::vector<UnloggedEnd> waiting;
  {
    std::lock_guard lock(unloggedEndsMutex_);
    waiting.swap(unloggedEnds_);
  }
  std::vector<UnloggedEnd> still;
  for (UnloggedEnd& end : waiting)
    if (!still.empty() || !writeSessionEnd(end)) still.push_back(std::move(end));
  if (still.empty()) return;
  std::lock_guard lock(unloggedEndsMutex_);
  // Ends that came in meanwhile happened later: they stay behind these.
  unloggedEnds_.insert(unloggedEnds_.begin(), std::make_move_iterator(still.begin()),
                       std::make_move_iterator(still.end()));
}

// Rows of sessions that were open when their server ended (a crash, a
// kill) move into LOG with the note kServerEndedNote and today's date as
// their end, so their history is kept; a row without a session id stays,
// and so do the rows of the folder's running server processes, each named
// by its process's token.
// One unit does it, so a failure keeps or moves every row, never half of
// them.
void TLibServer::ClearSessions() {
  {
    // SESSIONS may lack ACCOUNTID where LOG has it (a column dropped by hand).
    std::lock_guard lock(logMutex);
    prepareLogStatement("SELECT * FROM SESSIONS ROWS 0");
    SQLQueryLog.open();
    sessionsAccountId_ = SQLQueryLog.fieldIndex("ACCOUNTID") >= 0 ? "ACCOUNTID" : "CAST(NULL AS VARCHAR(80))";
    SQLQueryLog.close();
    SQLConnectionQLog.close();
  }
  if (!folderProcesses_) {
    logWriter_->write(moveSessionsToLog("SESSIONID IS NOT NULL", {}, kServerEndedNote));
    return;
  }
  // The rows of the folder's other running processes are theirs to move;
  // none can start (and open sessions) while the list is held.
  folderProcesses_->whileListed([&](const std::vector<std::string>& running) {
    std::string where = "SESSIONID IS NOT NULL";
    std::vector<data::Value> params;
    for (const std::string& token : running) {
      where += " AND SESSIONID NOT STARTING WITH ?";
      params.emplace_back(token + kSessionOwnerSeparator);
    }
    logWriter_->write(moveSessionsToLog(where, params, kServerEndedNote));
  });
}

// One marked session per call, so marked sessions go one per tick.
void TLibServer::CloseCancelledSession() {
  std::lock_guard lock(logMutex);
  std::string sessionId;
  try {
    // A marked row without a session name names nothing to close; skipping
    // it keeps it from standing in front of real sessions on every tick.
    // Only this process can close its sessions: another's marks wait for it.
    prepareLogStatement("SELECT * FROM SESSIONS WHERE CANCEL = 'Y' AND SESSIONID <> '' AND SESSIONID STARTING WITH ?",
                        {processToken_ + kSessionOwnerSeparator});
    SQLQueryLog.open();
    if (SQLQueryLog.recordCount() > 0)
      sessionId = columnText(SQLQueryLog, SQLQueryLog.rows().front(), "SESSIONID");
    SQLQueryLog.close();
    SQLConnectionQLog.close();
  } catch (const std::exception& e) {
    // The log cannot be read: marks wait for a tick that can read them.
    SQLQueryLog.close();
    SQLConnectionQLog.close();
    logOutage_.failed(e.what());
    return;
  }
  logOutage_.succeeded();
  if (sessionId.empty()) return;
  LogSessionEnd(sessionId, "cancelled");
  sessions().closeSession(sessionId);
}

}  // namespace ostrel::container
