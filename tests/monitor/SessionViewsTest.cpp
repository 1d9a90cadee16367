// The session views over a real session log: order, column widths, the
// disconnect mark and the history delete, each on the current row only,
// and a session log that goes away and comes back.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QItemSelectionModel>
#include <QPushButton>
#include <QLineEdit>
#include <QScrollBar>
#include <QTableWidget>
#include <QTableWidgetItem>
#include <QTimer>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "monitor/SessionGrids.h"
#include "tests/monitor/MonitorFixture.h"

namespace ostrel::monitor {
namespace {

namespace fs = std::filesystem;
using test::MonitorTest;
using Kind = ui::RecordingMessageBoxes::Kind;

// Expects a header item for every column it is asked about.
std::string header(const QTableWidget& grid, int column) {
  return grid.horizontalHeaderItem(column)->text().toStdString();
}

// Finds the column by its header text, so checks don't depend on column order; the first match
// wins. It returns marker strings instead of failing hard, so a missing item or column shows up in
// the assertion message.
std::string cell(const QTableWidget& grid, int row, const std::string& column) {
  for (int c = 0; c < grid.columnCount(); ++c) {
    if (header(grid, c) == column) {
      const QTableWidgetItem* item = grid.item(row, c);
      return item != nullptr ? item->text().toStdString() : "<no item>";
    }
  }
  return "<no column " + column + ">";
}

// Reads the ID column from top to bottom, as text.
std::vector<std::string> ids(const QTableWidget& grid) {
  std::vector<std::string> values;
  for (int row = 0; row < grid.rowCount(); ++row) values.push_back(cell(grid, row, "ID"));
  return values;
}

class SessionViewsTest : public MonitorTest {
 protected:
  SessionViewsTest() {
    placeServerProgram();
    // The server adds these at its start.
    servlogExecute("ALTER TABLE SESSIONS ADD ACCOUNTID VARCHAR(100)");
    servlogExecute("ALTER TABLE LOG ADD ACCOUNTID VARCHAR(100)");
  }
  // The name is pasted into the SQL as is, so it must contain no quote. The tests rely on IDs
  // counting up from 1 in insert order.
  void addSession(const std::string& name) {
    servlogExecute("INSERT INTO SESSIONS (SESSIONID, USERID, PROGRAM) VALUES ('" + name + "', 'u', 'Admin Program')");
  }
  void addHistory(const std::string& name) {
    servlogExecute("INSERT INTO LOG (SESSIONID, USERID, NOTE) VALUES ('" + name + "', 'u', '')");
  }
  // Returns the first column of each result row as text, through valueToText.
  std::vector<std::string> column(const std::string& sql) const {
    std::vector<std::string> values;
    for (const data::Row& row : servlog(sql)) values.push_back(data::valueToText(row[0]));
    return values;
  }
};

// Sessions a, b and c get IDs 1 to 3 and are listed as 3, 2, 1, with "c" in row 0. Widths go by
// position: column 0 is 60 wide, the middle columns 120, the second to last 200. In the sessions
// grid the last column is hidden.
TEST_F(SessionViewsTest, ViewsListNewestFirstWithWidthsByPosition) {
  for (const char* name : {"a", "b", "c"}) addSession(name);
  for (const char* name : {"x", "y"}) addHistory(name);
  TForm1& w = makeWindow();

  EXPECT_EQ(ids(*w.DBGrid1), (std::vector<std::string>{"3", "2", "1"}));
  EXPECT_EQ(cell(*w.DBGrid1, 0, "SESSIONID"), "c");
  ASSERT_EQ(w.DBGrid1->columnCount(), 9);
  EXPECT_EQ(header(*w.DBGrid1, 0), "ID");
  EXPECT_EQ(w.DBGrid1->columnWidth(0), 60);
  for (int c = 1; c <= 6; ++c) EXPECT_EQ(w.DBGrid1->columnWidth(c), 120) << c;
  EXPECT_EQ(w.DBGrid1->columnWidth(7), 200);
  EXPECT_TRUE(w.DBGrid1->isColumnHidden(8));
  for (int c = 0; c < 8; ++c) EXPECT_FALSE(w.DBGrid1->isColumnHidden(c)) << c;

  EXPECT_EQ(ids(*w.DBGrid2), (std::vector<std::string>{"2", "1"}));
  ASSERT_EQ(w.DBGrid2->columnCount(), 11);
  EXPECT_EQ(w.DBGrid2->columnWidth(0), 60);
  for (int c = 1; c <= 9; ++c) EXPECT_EQ(w.DBGrid2->columnWidth(c), 120) << c;
  EXPECT_EQ(w.DBGrid2->columnWidth(10), 200);

  // The next reload shows what changed meanwhile.
  addSession("d");
  // Emptying LOG between reloads shows the history grid emptying on the next timer tick.
  servlogExecute("DELETE FROM LOG");
  w.Timer1Timer();
  EXPECT_EQ(ids(*w.DBGrid1), (std::vector<std::string>{"4", "3", "2", "1"}));
  EXPECT_EQ(w.DBGrid2->rowCount(), 0);
  EXPECT_TRUE(w.Timer1->isActive());
  // The log connection is open only while a view loads, so it is closed after the reload.
  EXPECT_FALSE(w.SQLConnectionLog.connected()) << "connected only while a view loads";
  EXPECT_TRUE(boxes.shown().empty());
}

// With fewer columns the rules overlap and the later one wins. For example, in the active grid
// with 2 columns, column 0 gets 200 rather than 60 and column 1 is hidden. In the log grid with 1
// column, that column gets 200.
TEST(SessionGridSizeTest, WithFewColumnsLaterRulesWin) {
  struct Case {
    int columns;
    bool activeSessions;
    std::vector<int> widths;  // -1: hidden
  };
  const std::vector<Case> cases = {
      {2, true, {200, -1}}, {1, true, {-1}}, {3, true, {60, 200, -1}},
      {2, false, {60, 200}}, {1, false, {200}}, {3, false, {60, 120, 200}},
  };
  for (const Case& c : cases) {
    QTableWidget grid(0, c.columns);
    // Presetting every width to 33 makes a rule that was not applied show up as 33.
    for (int i = 0; i < c.columns; ++i) grid.setColumnWidth(i, 33);
    // Column 0 starts hidden, so the test also checks that sizing shows again the columns it does
    // not hide.
    grid.setColumnHidden(0, true);  // from an earlier load
    c.activeSessions ? sizeActiveSessionsGrid(grid) : sizeSessionLogGrid(grid);
    for (int i = 0; i < c.columns; ++i) {
      SCOPED_TRACE(std::to_string(c.columns) + (c.activeSessions ? " active, column " : " log, column ") +
                   std::to_string(i));
      if (c.widths[i] < 0) {
        EXPECT_TRUE(grid.isColumnHidden(i));
      } else {
        EXPECT_FALSE(grid.isColumnHidden(i));
        EXPECT_EQ(grid.columnWidth(i), c.widths[i]);
      }
    }
  }
}

TEST_F(SessionViewsTest, DisconnectMarksTheCurrentSessionOnly) {
  TForm1& w = makeWindow();
  // With no sessions the click does nothing and shows no box.
  w.Button1Click();
  EXPECT_TRUE(boxes.shown().empty()) << "no session, nothing to do";

  for (const char* name : {"a", "b", "c"}) addSession(name);
  w.Timer1Timer();
  // Since the grid is newest first, row 1 of c, b, a is session "b".
  w.DBGrid1->setCurrentCell(1, 0);  // session "b", ID 2
  w.Button1Click();
  // COALESCE turns NULL into "-", so it is visible that only ID 2 received CANCEL 'Y'.
  EXPECT_EQ(column("SELECT COALESCE(CANCEL, '-') FROM SESSIONS ORDER BY ID"),
            (std::vector<std::string>{"-", "Y", "-"}));
  ASSERT_EQ(boxes.shown().size(), 1u);
  EXPECT_EQ(boxes.shown()[0], (ui::RecordingMessageBoxes::Shown{Kind::Information, "Confirm",
                                                                  "Session scheduled for disconnecting."}));
  // The click reloads the grid, which then shows the mark.
  EXPECT_EQ(cell(*w.DBGrid1, 1, "CANCEL"), "Y");
  EXPECT_EQ(cell(*w.DBGrid1, 0, "CANCEL"), "");
  EXPECT_FALSE(w.SQLConnectionLog.connected());

  // A reload keeps the chosen session current though rows came before it.
  addSession("d");
  w.Timer1Timer();
  EXPECT_EQ(w.DBGrid1->currentRow(), 2);
  EXPECT_EQ(cell(*w.DBGrid1, 2, "SESSIONID"), "b");
}

TEST_F(SessionViewsTest, DeleteRemovesTheCurrentHistoryRowOnly) {
  TForm1& w = makeWindow();
  w.Button2Click();
  EXPECT_TRUE(boxes.shown().empty()) << "no history, nothing to do";

  for (const char* name : {"x", "y", "z"}) addHistory(name);
  w.Timer1Timer();
  // Rows 0 and 2 selected as well; row 1 (ID 2) is the current one.
  w.DBGrid2->setCurrentCell(1, 0);
  QItemSelectionModel* selection = w.DBGrid2->selectionModel();
  for (int row : {0, 2}) {
    selection->select(w.DBGrid2->model()->index(row, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
  }
  // Three rows are selected, but the delete below removes only the current one.
  ASSERT_EQ(selection->selectedRows().size(), 3);
  w.Button2Click();
  EXPECT_EQ(column("SELECT ID FROM LOG ORDER BY ID"), (std::vector<std::string>{"1", "3"}));
  // After the click the grid is reloaded, newest first, without ID 2.
  EXPECT_EQ(ids(*w.DBGrid2), (std::vector<std::string>{"3", "1"}));
  ASSERT_EQ(boxes.shown().size(), 1u);
  EXPECT_EQ(boxes.shown()[0], (ui::RecordingMessageBoxes::Shown{Kind::Information, "Confirm", "Session deleted."}));
}

TEST_F(SessionViewsTest, AReloadKeepsTheScrollPlaceAndTheSelectedRows) {
  TForm1& w = makeWindow();
  for (int i = 0; i < 60; ++i) addHistory("h" + std::to_string(i));
  w.Timer1Timer();
  QTableWidget& grid = *w.DBGrid2;
  // A small viewport gives both scrollbars a range, and doItemsLayout computes that range right
  // away.
  grid.resize(300, 200);
  grid.doItemsLayout();
  ASSERT_GT(grid.verticalScrollBar()->maximum(), 0);
  ASSERT_GT(grid.horizontalScrollBar()->maximum(), 0) << "the later columns are off-screen";

  // Rows with IDs 50, 48 and 45 selected, 48 current; scrolled down and right.
  grid.setCurrentCell(12, 0);
  // Row r holds ID 60 − r, so row 12 is 48, row 10 is 50 and row 15 is 45.
  for (int row : {10, 15}) {
    grid.selectionModel()->select(grid.model()->index(row, 0),
                                  QItemSelectionModel::Select | QItemSelectionModel::Rows);
  }
  grid.verticalScrollBar()->setValue(grid.verticalScrollBar()->maximum() / 2);
  grid.horizontalScrollBar()->setValue(grid.horizontalScrollBar()->maximum());
  const int vertical = grid.verticalScrollBar()->value();
  const int horizontal = grid.horizontalScrollBar()->value();

  // A set is used, so the selection's order does not matter.
  const auto selectedIds = [&grid] {
    std::set<std::string> found;
    for (const QModelIndex& index : grid.selectionModel()->selectedRows()) found.insert(cell(grid, index.row(), "ID"));
    return found;
  };
  ASSERT_EQ(selectedIds(), (std::set<std::string>{"50", "48", "45"}));
  w.Timer1Timer();
  EXPECT_EQ(selectedIds(), (std::set<std::string>{"50", "48", "45"}));
  EXPECT_EQ(cell(grid, grid.currentRow(), "ID"), "48");
  EXPECT_EQ(grid.verticalScrollBar()->value(), vertical);
  EXPECT_EQ(grid.horizontalScrollBar()->value(), horizontal);

  // A row that went away leaves the others selected.
  servlogExecute("DELETE FROM LOG WHERE ID = 50");
  // After ID 50 is deleted, the rows shift, yet 48 and 45 stay selected because selection follows
  // the IDs.
  w.Timer1Timer();
  EXPECT_EQ(selectedIds(), (std::set<std::string>{"48", "45"}));
}

TEST_F(SessionViewsTest, TheSessionLogLoadsTheNewestPageAndOlderPagesOnDemand) {
  // Two full pages plus 10 rows, so the last load is a partial page.
  const int total = 2 * kSessionLogPageRows + 10;
  // EXECUTE BLOCK inserts all the rows in one statement.
  servlogExecute("EXECUTE BLOCK AS DECLARE i INTEGER = 0; BEGIN WHILE (i < " + std::to_string(total) +
                 ") DO BEGIN INSERT INTO LOG (SESSIONID, USERID, NOTE) VALUES ('s', 'u', ''); i = i + 1; END END");
  TForm1& w = makeWindow();
  w.Timer1Timer();
  QTableWidget& grid = *w.DBGrid2;
  // The first load holds one page, from ID total down to total − page + 1. Older pages remain, so
  // Button4 stays enabled.
  ASSERT_EQ(grid.rowCount(), kSessionLogPageRows);
  EXPECT_EQ(cell(grid, 0, "ID"), std::to_string(total));
  EXPECT_EQ(cell(grid, kSessionLogPageRows - 1, "ID"), std::to_string(total - kSessionLogPageRows + 1));
  EXPECT_TRUE(w.Button4->isEnabled());

  // The button: one page more, the place kept.
  grid.setCurrentCell(7, 0);
  // This adds one page. Row 7 held ID total − 7, and that row stays current.
  w.Button4Click();
  EXPECT_EQ(grid.rowCount(), 2 * kSessionLogPageRows);
  EXPECT_EQ(cell(grid, grid.currentRow(), "ID"), std::to_string(total - 7));
  EXPECT_TRUE(w.Button4->isEnabled());

  // Scrolling to the end: the rest, and nothing older is left.
  grid.resize(300, 200);
  grid.doItemsLayout();
  // Scrolling to the bottom loads the rest. processEvents lets the queued scroll handling run
  // before the checks.
  grid.verticalScrollBar()->triggerAction(QAbstractSlider::SliderToMaximum);
  QCoreApplication::processEvents();
  // All rows are loaded and nothing older remains, so Button4 is disabled.
  EXPECT_EQ(grid.rowCount(), total);
  EXPECT_FALSE(w.Button4->isEnabled());

  // Reloads keep what was asked for.
  w.Timer1Timer();
  EXPECT_EQ(grid.rowCount(), total);
}

TEST_F(SessionViewsTest, AnUnreachableSessionLogIsReportedOnceAndTheViewsRecover) {
  addSession("a");
  // Renaming the database file makes the session log unreachable.
  const fs::path database = folder.servlogDb();
  const fs::path away = database.string() + ".away";
  fs::rename(database, away);
  // The options file is still read while the log is down, as PortEd shows.
  test::writeFile(folder.path() / "ostrel.ini", "Port=4711\r\n");
  TForm1& w = makeWindow();
  // Opening the window runs both loads, and they share one error box.
  ASSERT_EQ(boxes.shown().size(), 1u) << "both loads of the show failed; one message";
  EXPECT_EQ(boxes.shown()[0].kind, Kind::Error);
  EXPECT_EQ(w.DBGrid1->rowCount(), 0);
  EXPECT_EQ(w.DBGrid2->rowCount(), 0);
  EXPECT_TRUE(w.Timer1->isActive());
  EXPECT_TRUE(w.Timer2->isActive()) << "the show went on";
  EXPECT_EQ(w.PortEd->text().toStdString(), "4711") << "the options were loaded";
  // Neither a further failed reload nor the disconnect click adds a box.
  w.Timer1Timer();
  w.Button1Click();
  EXPECT_EQ(boxes.shown().size(), 1u);

  fs::rename(away, database);
  // With the file back, the views fill again and no box is added.
  w.Timer1Timer();
  EXPECT_EQ(w.DBGrid1->rowCount(), 1);
  EXPECT_EQ(boxes.shown().size(), 1u);
  EXPECT_FALSE(w.SQLConnectionLog.connected());

  // A new failure after a success is shown again.
  fs::rename(database, away);
  w.Timer1Timer();
  // After a success the next failure is reported again.
  EXPECT_EQ(boxes.shown().size(), 2u);
  EXPECT_EQ(w.DBGrid1->rowCount(), 0);
  // Puts the database file back before the test ends.
  fs::rename(away, database);
}

}  // namespace
}  // namespace ostrel::monitor
