/*
 * Copies a client dataset into a QTableWidget as text cells and sizes the two session grids by
 * column position. fillGrid saves the current ID, the selected IDs and the scroll offsets before
 * clearing the rows. It then reloads everything from the dataset and restores the saved state by
 * matching the column titled ID, so that column is what carries the user's place across reloads.
 * followGrid works the other way, moving the dataset cursor to the grid's current row so the
 * caller can read that record.
 */
#include "monitor/SessionGrids.h"

#include <QItemSelection>
#include <QItemSelectionModel>
#include <QScrollBar>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTableWidgetItem>

#include <vector>

namespace ostrel::monitor {

namespace {

constexpr const char* kIdField = "ID";

// Finds the first header reading ID in any letter case; -1 when there is none, which turns off
// current-row and selection recovery.
int idColumn(const QTableWidget& grid) {
  for (int c = 0; c < grid.columnCount(); ++c) {
    const QTableWidgetItem* header = grid.horizontalHeaderItem(c);
    if (header != nullptr && header->text().compare(kIdField, Qt::CaseInsensitive) == 0) return c;
  }
  return -1;
}

// Empty when there is no ID column, no current row or no item in that cell.
QString currentId(const QTableWidget& grid) {
  const int column = idColumn(grid);
  const int row = grid.currentRow();
  if (column < 0 || row < 0) return {};
  const QTableWidgetItem* item = grid.item(row, column);
  return item != nullptr ? item->text() : QString();
}

// Out-of-range positions are skipped, so the sizing rules below need no checks for small column
// counts.
void setWidth(QTableWidget& grid, int position, int width) {
  if (position >= 0 && position < grid.columnCount()) grid.setColumnWidth(position, width);
}

void showAllColumns(QTableWidget& grid) {
  for (int c = 0; c < grid.columnCount(); ++c) grid.setColumnHidden(c, false);
}

}  // namespace

// The IDs of the selected rows.
QSet<QString> selectedIds(const QTableWidget& grid) {
  QSet<QString> ids;
  const int column = idColumn(grid);
  if (column < 0) return ids;
  // selectedIndexes lists every selected cell, so a fully selected row yields its ID once per
  // column; the set keeps one copy.
  for (const QModelIndex& index : grid.selectionModel()->selectedIndexes()) {
    if (const QTableWidgetItem* item = grid.item(index.row(), column); item != nullptr) ids.insert(item->text());
  }
  return ids;
}

void fillGrid(QTableWidget& grid, db::ClientDataSet& data) {
  // Read before clearing, because setRowCount(0) drops the items, selection and current cell these
  // come from.
  const QString keep = currentId(grid);
  const QSet<QString> selected = selectedIds(grid);
  const int horizontal = grid.horizontalScrollBar()->value();
  const int vertical = grid.verticalScrollBar()->value();
  grid.clearSelection();
  grid.setRowCount(0);
  // A closed dataset leaves a grid with no rows and no columns.
  if (!data.active()) {
    grid.setColumnCount(0);
    return;
  }
  QStringList titles;
  for (const data::FieldDef& def : data.fieldDefs()) titles << QString::fromStdString(def.name);
  grid.setColumnCount(static_cast<int>(titles.size()));
  grid.setHorizontalHeaderLabels(titles);

  // The caller's cursor goes back where it was once the rows are read.
  const int kept = data.recNo();
  grid.setRowCount(data.recordCount());
  int row = 0;
  for (data.first(); !data.eof(); data.next(), ++row) {
    for (int column = 0; column < data.fieldCount(); ++column) {
      grid.setItem(row, column, new QTableWidgetItem(QString::fromStdString(data.field(column).asText())));
    }
  }
  data.first();
  // Counts recNo from 1: with kept = 3 the loop calls next twice, landing on the third record;
  // kept 0 or 1 stays on the first.
  for (int n = 1; n < kept && !data.eof(); ++n) data.next();
  if (grid.rowCount() == 0) return;

  int current = 0;
  QItemSelection selection;
  const int column = idColumn(grid);
  if (column >= 0) {
    for (int r = 0; r < grid.rowCount(); ++r) {
      const QString id = grid.item(r, column)->text();
      // With duplicate IDs the last matching row becomes current; with no match row 0 stays
      // current.
      if (!keep.isEmpty() && id == keep) current = r;
      if (selected.contains(id)) selection.select(grid.model()->index(r, 0), grid.model()->index(r, grid.columnCount() - 1));
    }
  }
  // With no selection to restore, setCurrentCell also selects that cell; otherwise NoUpdate moves
  // the current index without disturbing the rebuilt row selection.
  if (selection.isEmpty()) {
    grid.setCurrentCell(current, 0);
  } else {
    grid.selectionModel()->setCurrentIndex(grid.model()->index(current, 0), QItemSelectionModel::NoUpdate);
    grid.selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
  }
  // The rows are laid out at once, so the scroll bars have their ranges
  // back before the administrator's place is put back.
  grid.doItemsLayout();
  grid.horizontalScrollBar()->setValue(horizontal);
  grid.verticalScrollBar()->setValue(vertical);
}

void sizeActiveSessionsGrid(QTableWidget& grid) {
  showAllColumns(grid);
  const int n = grid.columnCount();
  // With n = 6, positions 1 to 3 get 120, 0 gets 60, 4 gets 200 and 5 is hidden; with n = 2,
  // position 0 gets 60, then 200, and position 1 is hidden.
  for (int position = 1; position <= n - 3; ++position) setWidth(grid, position, 120);
  setWidth(grid, 0, 60);
  setWidth(grid, n - 2, 200);
  if (n >= 1) grid.setColumnHidden(n - 1, true);
}

void sizeSessionLogGrid(QTableWidget& grid) {
  showAllColumns(grid);
  const int n = grid.columnCount();
  // With n = 1, position 0 first gets 60 and then 200.
  for (int position = 1; position <= n - 2; ++position) setWidth(grid, position, 120);
  setWidth(grid, 0, 60);
  setWidth(grid, n - 1, 200);
}

bool followGrid(db::ClientDataSet& data, const QTableWidget& grid) {
  // A closed or empty dataset has no row to follow, so callers can stop before acting on a record.
  if (!data.active() || data.recordCount() == 0) return false;
  const int target = grid.currentRow() < 0 ? 0 : grid.currentRow();
  data.first();
  // Walks row by row from the first record; when the grid has more rows than the dataset, the walk
  // hits eof and the cursor is put on the last record.
  for (int row = 0; row < target && !data.eof(); ++row) data.next();
  if (data.eof()) data.last();
  return true;
}

}  // namespace ostrel::monitor
