// The session views of the monitor window: the server's open sessions
// (SESSIONS) and the session history (LOG) of the session log database,
// newest first (the history a page of its newest rows, more on demand),
// reloaded every 10 seconds on the window's own connection,
// which is open only while a view loads or a change is written.
//
// The server reads the marks at its housekeeping tick: a session whose
// CANCEL is "Y" is moved into LOG with the note "cancelled" and closed.

#include <QPushButton>
#include <QTableWidget>
#include <QTimer>

#include <exception>
#include <string>
#include <vector>

#include "monitor/SessionGrids.h"
#include "monitor/srv_unit1.h"
#include "platform/fs/FileNames.h"
#include "platform/ui/MessageBoxes.h"
#include "server/core/ConnectionLoading.h"

namespace ostrel::monitor {

namespace {

constexpr const char* kActiveSessionsSql = "SELECT * FROM SESSIONS ORDER BY ID DESC";
// The newest `rows` of LOG.
std::string sessionLogSql(int rows) { return "SELECT FIRST " + std::to_string(rows) + " * FROM LOG ORDER BY ID DESC"; }
constexpr const char* kMarkForCancelSql = "UPDATE SESSIONS SET CANCEL = ? WHERE ID = ?";
constexpr const char* kDeleteLogRowSql = "DELETE FROM LOG WHERE ID = ?";
constexpr const char* kConfirmTitle = "Confirm";

}  // namespace

void TForm1::SQLConnectionLogBeforeConnect(db::SqlConnection& connection) {
  methods::loadConnectionFile(connection, fs::changeFileExt(LogIniName(), ".fdb"), DataDbDir() + LogIniName(),
                              LogDatabase());
}

void TForm1::loadView(db::ClientDataSet& data, const std::string& sql) {
  data.close();
  SQLDataSetLog.close();
  SQLDataSetLog.setCommandText(sql);
  SQLConnectionLog.open();
  SQLDataSetLog.open();
  data.open();
}

void TForm1::showActiveSessions() {
  fillGrid(*DBGrid1, ClientDataSetLog);
  sizeActiveSessionsGrid(*DBGrid1);
}

void TForm1::showSessionLog() {
  fillGrid(*DBGrid2, ClientDataSetLogOld);
  sizeSessionLogGrid(*DBGrid2);
  Button4->setEnabled(ClientDataSetLogOld.active() && olderSessionLogRows_);
}

void TForm1::loadSessionLog() {
  olderSessionLogRows_ = false;
  loadView(ClientDataSetLogOld, sessionLogSql(sessionLogRows_));
  // A full page may have older rows behind it.
  olderSessionLogRows_ = ClientDataSetLogOld.recordCount() >= sessionLogRows_;
}

void TForm1::Timer1Timer() {
  Timer1->stop();
  try {
    loadView(ClientDataSetLog, kActiveSessionsSql);
    showActiveSessions();
    loadSessionLog();
    showSessionLog();
    viewsFailing_ = false;
  } catch (const std::exception& e) {
    // A view whose load failed shows nothing until a reload succeeds.
    showActiveSessions();
    showSessionLog();
    reportViewFailure(e.what());
  }
  SQLConnectionLog.close();
  Timer1->start();
}

void TForm1::Button3Click() {
  Timer1->stop();
  try {
    loadSessionLog();
    showSessionLog();
    viewsFailing_ = false;
  } catch (const std::exception& e) {
    showSessionLog();
    reportViewFailure(e.what());
  }
  SQLConnectionLog.close();
  Timer1->start();
}

void TForm1::Button4Click() {
  sessionLogRows_ += kSessionLogPageRows;
  Button3Click();
}

void TForm1::reportViewFailure(const std::string& message) {
  if (viewsFailing_) return;  // shown already; a reload that works ends the run
  viewsFailing_ = true;
  showError(message);
}

bool TForm1::changeSessionLog(const std::string& sql, const std::vector<data::Value>& params) {
  try {
    SQLConnectionLog.execute(sql, params);
  } catch (const std::exception& e) {
    SQLConnectionLog.close();
    showError(e.what());
    return false;
  }
  SQLConnectionLog.close();
  return true;
}

void TForm1::Button1Click() {
  if (!followGrid(ClientDataSetLog, *DBGrid1)) return;
  if (!changeSessionLog(kMarkForCancelSql, {std::string("Y"), ClientDataSetLog.value("ID")})) return;
  // The view shows the mark until the next reload shows the server's answer.
  if (ClientDataSetLog.fieldIndex("CANCEL") >= 0) {
    ClientDataSetLog.edit();
    ClientDataSetLog.setFieldValue("CANCEL", std::string("Y"));
    ClientDataSetLog.post();
    showActiveSessions();
  }
  ui::messageBoxes().information(kConfirmTitle, "Session scheduled for disconnecting.");
}

void TForm1::Button2Click() {
  if (!followGrid(ClientDataSetLogOld, *DBGrid2)) return;
  if (!changeSessionLog(kDeleteLogRowSql, {ClientDataSetLogOld.value("ID")})) return;
  ClientDataSetLogOld.deleteRecord();
  showSessionLog();
  ui::messageBoxes().information(kConfirmTitle, "Session deleted.");
}

}  // namespace ostrel::monitor
