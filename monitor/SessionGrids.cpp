#include "monitor/SessionGrids.h"

#include <QString>
#include <QStringList>
#include <QTableWidgetItem>

#include <vector>

namespace ostrel::monitor {

namespace {

constexpr const char* kIdField = "ID";

int idColumn(const QTableWidget& grid) {
  for (int c = 0; c < grid.columnCount(); ++c) {
    const QTableWidgetItem* header = grid.horizontalHeaderItem(c);
    if (header != nullptr && header->text().compare(kIdField, Qt::CaseInsensitive) == 0) return c;
  }
  return -1;
}

QString currentId(const QTableWidget& grid) {
  const int column = idColumn(grid);
  const int row = grid.currentRow();
  if (column < 0 || row < 0) return {};
  const QTableWidgetItem* item = grid.item(row, column);
  return item != nullptr ? item->text() : QString();
}

void setWidth(QTableWidget& grid, int position, int width) {
  if (position >= 0 && position < grid.columnCount()) grid.setColumnWidth(position, width);
}

void showAllColumns(QTableWidget& grid) {
  for (int c = 0; c < grid.columnCount(); ++c) grid.setColumnHidden(c, false);
}

}  // namespace

void fillGrid(QTableWidget& grid, const db::ClientDataSet& data) {
  const QString keep = currentId(grid);
  grid.clearSelection();
  grid.setRowCount(0);
  if (!data.active()) {
    grid.setColumnCount(0);
    return;
  }
  QStringList titles;
  for (const db::FieldDef& def : data.fieldDefs()) titles << QString::fromStdString(def.name);
  grid.setColumnCount(static_cast<int>(titles.size()));
  grid.setHorizontalHeaderLabels(titles);

  // Read through a copy, so the caller's cursor stays where it was.
  db::ClientDataSet rows = data;
  grid.setRowCount(rows.recordCount());
  int row = 0;
  for (rows.first(); !rows.eof(); rows.next(), ++row) {
    for (int column = 0; column < rows.fieldCount(); ++column) {
      grid.setItem(row, column, new QTableWidgetItem(QString::fromStdString(rows.field(column).asText())));
    }
  }
  if (grid.rowCount() == 0) return;

  int current = 0;
  const int column = idColumn(grid);
  if (!keep.isEmpty() && column >= 0) {
    for (int r = 0; r < grid.rowCount(); ++r) {
      if (grid.item(r, column)->text() == keep) current = r;
    }
  }
  grid.setCurrentCell(current, 0);
}

void sizeActiveSessionsGrid(QTableWidget& grid) {
  showAllColumns(grid);
  const int n = grid.columnCount();
  for (int position = 1; position <= n - 3; ++position) setWidth(grid, position, 120);
  setWidth(grid, 0, 60);
  setWidth(grid, n - 2, 200);
  if (n >= 1) grid.setColumnHidden(n - 1, true);
}

void sizeSessionLogGrid(QTableWidget& grid) {
  showAllColumns(grid);
  const int n = grid.columnCount();
  for (int position = 1; position <= n - 2; ++position) setWidth(grid, position, 120);
  setWidth(grid, 0, 60);
  setWidth(grid, n - 1, 200);
}

bool followGrid(db::ClientDataSet& data, const QTableWidget& grid) {
  if (!data.active() || data.recordCount() == 0) return false;
  const int target = grid.currentRow() < 0 ? 0 : grid.currentRow();
  data.first();
  for (int row = 0; row < target && !data.eof(); ++row) data.next();
  if (data.eof()) data.last();
  return true;
}

}  // namespace ostrel::monitor
