#pragma once
// The desktop window of the server: the listening port and the open
// sessions of the session log, refreshed once a second.
//
// The window reads SESSIONS on a connection of its own, connected only
// while a refresh runs. While a refresh runs it holds the container's busy
// mark, so no housekeeping tick works meanwhile. A refresh that fails shows
// its error once (until a refresh succeeds again), writes it to stderr,
// releases the busy mark, and the refreshes go on.

#include <string>

#include <QWidget>

#include "platform/db/ClientDataSet.h"
#include "platform/db/DataSetProvider.h"
#include "platform/db/SqlConnection.h"
#include "platform/db/SqlDataSet.h"

class QLabel;
class QLineEdit;
class QShowEvent;
class QTableWidget;
class QTimer;

namespace ostrel::container {
class TLibServer;
}

namespace ostrel::desktop {

inline constexpr const char* kWindowCaption = "Vantry Server";
inline constexpr int kRefreshIntervalMs = 1000;

class TForm1 : public QWidget {
 public:
  explicit TForm1(QWidget* parent = nullptr);
  ~TForm1() override;

  // The container whose port the window shows and whose busy mark the
  // refresh holds; may be null (no server). Not owned.
  void setContainer(container::TLibServer* server) { server_ = server; }

  // Shows the transport's port (OnShow).
  void FormShow();
  // One refresh of the session grid (OnTimer of Timer1).
  void Timer1Timer();
  // Loads the session log's connection file before every connect.
  void SQLConnectionLogBeforeConnect(db::SqlConnection& connection);

  // Refreshes that failed since the window was created.
  int failedRefreshes() const { return failedRefreshes_; }

  // ---- Components ---------------------------------------------------------
  QLabel* Label1;        // "Sessions:"
  QLabel* Label2;        // "Port :"
  QLineEdit* Edit1;      // the port, read-only
  QTableWidget* DBGrid1;  // SESSIONS, read-only
  QTimer* Timer1;        // the refresh, every second

  db::SqlConnection SQLConnectionLog{"servlog.fdb"};
  db::SqlDataSet SQLDataSetLog{&SQLConnectionLog};
  db::DataSetProvider DataSetProviderLog{&SQLDataSetLog, "DataSetProviderLog"};
  db::ClientDataSet ClientDataSetLog{&DataSetProviderLog};

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void refresh();
  void fillGrid();
  void reportRefreshFailure(const std::string& message);

  container::TLibServer* server_ = nullptr;
  bool failing_ = false;  // the last refresh failed and its error was shown
  int failedRefreshes_ = 0;
};

}  // namespace ostrel::desktop
