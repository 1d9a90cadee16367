#pragma once
// The two session grids of the monitor: rows of a client dataset shown in
// a read-only table, and the column widths each grid gets by position.

#include <QTableWidget>

#include "platform/db/ClientDataSet.h"

namespace ostrel::monitor {

// Shows the fields and rows of `data` (a closed dataset shows nothing).
// The administrator's place is kept: the row whose "ID" was current stays
// current when it is still there (otherwise the first row is), the rows
// selected stay selected by their "ID", and the scroll position stays.
// The dataset's cursor is left where it was.
void fillGrid(QTableWidget& grid, db::ClientDataSet& data);

// Active Sessions, n columns: positions 1 to n-3 120 pixels, then position
// 0 60, position n-2 200, and position n-1 hidden, in that order, so with
// few columns a later rule wins.
void sizeActiveSessionsGrid(QTableWidget& grid);

// Session Log, n columns: positions 1 to n-2 120 pixels, then position 0
// 60 and position n-1 200.
void sizeSessionLogGrid(QTableWidget& grid);

// Moves the dataset's cursor to the grid's current row (the first row when
// the grid has none current). False when the dataset holds no row.
bool followGrid(db::ClientDataSet& data, const QTableWidget& grid);

}  // namespace ostrel::monitor
